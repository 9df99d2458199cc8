#pragma once
// Text that holds a password, token or key: wiped when released, compared in
// constant time, never printed by accident (no stream operator).

#include <string>
#include <string_view>

namespace corvane::core {

// Overwrites all of a string's storage, spare capacity included, then
// empties it.
void wipe_string(std::string& s) noexcept;

// Wipes a string that held a secret when the scope ends, on every path.
class WipeOnExit {
public:
  explicit WipeOnExit(std::string& s) noexcept : s_(s) {}
  ~WipeOnExit() { wipe_string(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
  std::string& s_;
};

class SecretString {
public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  const std::string& expose() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  std::size_t size() const noexcept { return value_.size(); }
  void wipe() noexcept;

  // Constant-time for equal lengths; the length itself is not secret.
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return constant_time_equal(a.value_, b.value_);
  }

private:
  static bool constant_time_equal(std::string_view a, std::string_view b) noexcept;
  std::string value_;
};

bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace corvane::core
