// Text that holds a secret (a token, a resolved secret value): its memory is
// overwritten with zeros before it is released, also the buffer a move
// leaves behind.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace cloud::text {

// Wipes the whole capacity of a text, then empties it.
void wipe(std::string& s) noexcept;

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view v) { assign(v); }
  SecretText(const SecretText& o) { assign(o.value_); }
  SecretText(SecretText&& o) noexcept : value_(std::move(o.value_)) { wipe(o.value_); }
  SecretText& operator=(const SecretText& o) {
    if (this != &o) assign(o.value_);
    return *this;
  }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe(value_);
      value_ = std::move(o.value_);
      wipe(o.value_);
    }
    return *this;
  }
  ~SecretText() { wipe(value_); }

  // Replaces the value; the new buffer is sized once, so no grown copy is left.
  void assign(std::string_view v);
  // Takes the text's own buffer over: no copy is made, none is left behind.
  static SecretText adopt(std::string&& v) noexcept;
  // Adds to the value; a buffer it outgrows is wiped before it is released.
  void append(std::string_view v);
  std::string_view view() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  std::size_t size() const noexcept { return value_.size(); }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
};

}  // namespace cloud::text
