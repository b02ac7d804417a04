// SPDX-License-Identifier: MIT
#include "lib/start_slot.h"

#include <utility>

#include "lib/jobs.h"
#include "lib/state.h"

namespace lib {

// Refuses at once whenever any start holds the slot, even one for the same job id, and then leaves
// the holder untouched; otherwise it records the job and whether an assistant asked, which
// reserve_start reads back to choose its busy text.
bool StartSlot::try_take(std::string_view job_id, bool assistant) {
  std::lock_guard lock(mutex_);
  if (holder_) return false;
  holder_ = Holder{std::string(job_id), assistant};
  return true;
}

// A reservation dropped after its slot passed to a later start's job id gives back nothing, so the
// stale release cannot free that start's hold.
void StartSlot::release(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (holder_ && holder_->job_id == job_id) holder_.reset();
}

std::optional<StartSlot::Holder> StartSlot::holder() const {
  std::lock_guard lock(mutex_);
  return holder_;
}

// The moved-from reservation ends up holding no slot, so its destructor releases nothing.
StartReservation::StartReservation(StartReservation&& other) noexcept
    : slot_(std::move(other.slot_)), job_id_(std::move(other.job_id_)) {
  other.slot_ = nullptr;
}

StartReservation& StartReservation::operator=(StartReservation&& other) noexcept {
  if (this != &other) {
    // This reservation's own hold is given back before it takes over the other's, so no hold is
    // lost.
    reset();
    slot_ = std::move(other.slot_);
    other.slot_ = nullptr;
    job_id_ = std::move(other.job_id_);
  }
  return *this;
}

StartReservation::~StartReservation() { reset(); }

// Safe to call again: a second call finds no slot and releases nothing.
void StartReservation::reset() {
  if (slot_) slot_->release(job_id_);
  slot_ = nullptr;
}

util::Result<StartReservation> reserve_start(const AppState& state, std::string_view job_id, bool assistant) {
  auto busy = [](std::string text) { return util::Error{util::ErrorCode::unavailable, std::move(text)}; };
  // On refusal the holder decides the text: an assistant's start gets kBusyAssistant, any other
  // gets the job queue's busy answer for this job.
  if (!state.start_slot->try_take(job_id, assistant)) {
    const auto holder = state.start_slot->holder();
    if (holder && holder->assistant) return busy(std::string(kBusyAssistant));
    return busy(ensure_not_busy(*state.job_queue, job_id));
  }
  // The reservation is built before the worker check, so returning busy below drops it and its
  // destructor hands the slot back.
  StartReservation reservation;
  reservation.slot_ = state.start_slot;
  reservation.job_id_ = std::string(job_id);
  // A worker still running means a separation is under way even though the slot was free; checked
  // only after the slot is held, so no launch can slip in between.
  const bool running = state.worker_pid->with([](std::optional<std::uint32_t>& pid) { return pid.has_value(); });
  if (running) return busy(ensure_not_busy(*state.job_queue, job_id));  // the reservation gives the slot back
  return reservation;
}

}  // namespace lib
