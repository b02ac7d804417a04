// SPDX-License-Identifier: MIT
// The one separation slot. A start takes it before its busy check and keeps
// it until its worker runs (the worker's process id then holds the slot) or
// the start fails, so that two starts never overlap, whoever asks: the page,
// an assistant or a retry. Taking it never waits: a start that finds it
// taken is refused at once, and changes nothing, also while the holder
// downloads model packages (rather than waiting behind it for the busy
// answer, or being told later, by then as a failed job, that it lost).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lib {

struct AppState;

class StartSlot {
 public:
  struct Holder {
    std::string job_id;
    bool assistant = false;
  };

  // False when a start holds it already.
  bool try_take(std::string_view job_id, bool assistant);
  // Gives it back only when `job_id` holds it: a later start's hold stays.
  void release(std::string_view job_id);
  std::optional<Holder> holder() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Holder> holder_;
};

// A start's hold on the slot, given back when it is dropped (on every
// failure of the start; after a launch the worker's id holds the slot and
// the launch has given this back already).
class StartReservation {
 public:
  StartReservation() = default;
  StartReservation(StartReservation&& other) noexcept;
  StartReservation& operator=(StartReservation&& other) noexcept;
  StartReservation(const StartReservation&) = delete;
  StartReservation& operator=(const StartReservation&) = delete;
  ~StartReservation();

  bool held() const { return slot_ != nullptr; }
  const std::string& job_id() const { return job_id_; }

 private:
  friend util::Result<StartReservation> reserve_start(const AppState& state, std::string_view job_id,
                                                      bool assistant);
  void reset();

  std::shared_ptr<StartSlot> slot_;
  std::string job_id_;
};

// Takes the slot for `job_id`, or fails with the busy text of the start
// (the assistant variant when the start or job in the way is an
// assistant's). Takes the slot's lock and then the worker's, never both at
// once: no worker can be launched while the slot is held, so the two checks
// agree.
util::Result<StartReservation> reserve_start(const AppState& state, std::string_view job_id, bool assistant);

}  // namespace lib
