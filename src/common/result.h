// A Result holds either a value or an Error with the message that describes the failure.
// Failures are values in this program, and only the edge (console, HTTP, JSON-RPC) turns an
// Error into what its user sees, choosing by its kind. Nothing throws across a module
// boundary but std::bad_alloc: memory can run out anywhere. When it runs out inside a
// change of the vault, the engine marks itself damaged on the way out (every later change
// fails with ErrorKind::kDamaged) and lets the exception go on. Each edge catches
// std::bad_alloc alone, answers what its protocol has for a failure of the server, and lets
// anything else surface: a throw of anything else is a fault of the program.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarnwick {

/// What kind of failure an Error reports, for the edges that answer differently (an HTTP
/// status, say): an edge chooses by the kind, never by the message. Most errors are
/// kInvalid: the request itself was wrong.
enum class ErrorKind {
  kInvalid,    // Bad input, an ambiguous id prefix, a refused request.
  kNotFound,   // No snippet has the id named.
  kConflict,   // Refused in the vault's present state: nothing to undo, a snippet changed
               // since, one that exists already.
  kDamaged,    // The engine is damaged: a change failed inside it, and it changes nothing more.
  kSystem,     // The operating system failed an operation (EIO, EACCES, ENOSPC, EROFS ...).
  kExhausted,  // Out of a resource that may come back: descriptors, memory, the vault lock.
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kInvalid;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design.
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  /// REQUIRES: ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  /// REQUIRES: !ok().
  const Error& error() const { return std::get<1>(state_); }
  Error& error() { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design.

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  /// REQUIRES: !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace tarnwick
