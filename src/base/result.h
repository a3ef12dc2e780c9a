#pragma once
// Errors are values: a message text, passed up unchanged and printed by the
// command that meets it.

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarn {

struct Error {
  std::string text;
  /// The peer's own words within `text` when the failure is its answer (a relay's refusal
  /// message or error body); empty for the client's own failures (DNS, connect, TLS).
  std::string relaySaid;
  /// Errors are told apart by their text.
  bool operator==(const Error& o) const { return text == o.text; }
};

/// A value or an Error. Small stand-in for std::expected (not in our compiler's C++20).
template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

private:
  std::variant<T, Error> v_;
};

/// Success or an Error, for operations without a value.
class [[nodiscard]] Status {
public:
  Status() = default;
  Status(Error err) : err_(std::move(err)) {}
  static Status success() { return {}; }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *err_;
  }

private:
  std::optional<Error> err_;
};

} // namespace tarn
