#pragma once
// Immutable bytes shared by every reader. A relayed body is decoded once and then handed to
// the forwarder, the log line and the inspector by reference count, never copied per consumer.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarn {

class Bytes {
public:
  Bytes() noexcept = default;
  /// Takes the string's storage; no copy.
  Bytes(std::string s) // NOLINT(google-explicit-constructor): a body is assigned from strings
      : p_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  Bytes(const char* s) : Bytes(std::string(s)) {} // NOLINT(google-explicit-constructor)
  explicit Bytes(std::shared_ptr<const std::string> p) noexcept : p_(std::move(p)) {}

  std::string_view view() const noexcept { return p_ ? std::string_view(*p_) : std::string_view(); }
  operator std::string_view() const noexcept { return view(); } // NOLINT
  /// For APIs that insist on a std::string; the reference lives as long as this value.
  const std::string& str() const noexcept { return p_ ? *p_ : empty_(); }
  const std::shared_ptr<const std::string>& shared() const noexcept { return p_; }

  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return p_ ? p_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  auto begin() const noexcept { return view().begin(); }
  auto end() const noexcept { return view().end(); }
  char operator[](std::size_t i) const noexcept { return view()[i]; }

  // One overload per kind of right-hand side, so none of them needs a conversion that
  // another could also take.
  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Bytes& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Bytes& a, const char* b) noexcept { return a.view() == b; }

private:
  static const std::string& empty_() noexcept;
  std::shared_ptr<const std::string> p_;
};

/// Prints the bytes as they are (for test failure messages).
std::ostream& operator<<(std::ostream& os, const Bytes& b);

} // namespace tarn
