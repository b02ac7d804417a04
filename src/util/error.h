// SPDX-License-Identifier: MIT
// The one error type of the application core and the result that carries it.
// Nothing is thrown across a subsystem: functions that can fail return a
// Result, and the caller decides what the failure means.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace util {

enum class ErrorCode {
  invalid_input,  // a value from outside (file, argument, request) is malformed
  not_found,      // a file, folder or program is missing
  io,             // the system refused a file or stream operation
  process,        // a child process could not be started or waited for
  unavailable,    // a facility of the system is missing (entropy, executable path)
  network,        // a peer could not be reached or gave no complete reply
};

struct Error {
  ErrorCode code;
  std::string message;
  // The system's errno behind the failure, where one is known; 0 otherwise.
  int errnum = 0;
  // The system's own words, kept for problem reports where `message` is a
  // sentence for the user that leaves them out.
  std::string detail = {};
};

// What a problem report keeps of an error: its message, and its detail in
// brackets when there is one.
inline std::string report_text(const Error& error) {
  return error.detail.empty() ? error.message : error.message + " (" + error.detail + ")";
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace util
