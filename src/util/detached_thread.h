// SPDX-License-Identifier: MIT
// A thread that nobody joins, started so that it cannot end while it is
// being detached.
#pragma once

#include <future>
#include <string_view>
#include <thread>
#include <utility>

namespace util {

namespace detail {
void name_and_detach(std::thread& thread, std::string_view name);
}  // namespace detail

// Runs `fn` on a new thread that is never joined, named `name` (at most 15
// bytes are kept; empty keeps the creator's name) before `fn` runs. Throws
// std::system_error when no thread can be started; `fn` is then destroyed
// before the call returns.
//
// glibc's pthread_detach marks a thread detached and then reads its
// descriptor; a thread that ends in between has already freed it, which
// crashed a process starting thousands of short threads a second. The new
// thread waits until it is named and detached, so it cannot end meanwhile.
template <class F>
void start_detached(std::string_view name, F fn) {
  std::promise<void> released;
  std::thread thread([go = released.get_future(), fn = std::move(fn)]() mutable {
    go.wait();
    fn();
  });
  detail::name_and_detach(thread, name);
  released.set_value();
}

}  // namespace util
