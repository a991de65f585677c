// Result<T>: a value or the one human-readable text that says why there is none.
//
// Failures cross module borders as values, never as exceptions. Each layer adds its own
// fixed wording in front of the text it got from below ("Download failed: " + ...), and the
// final text is what the history and the management page show, so it is kept exact.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quireline {

// The failure side of a Result: one text.
struct Err {
  std::string text;
  explicit Err(std::string t) : text(std::move(t)) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Err err) : v_(std::in_place_index<1>, std::move(err)) {}    // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // The failure text; only meaningful when !ok().
  const std::string& error() const { assert(!ok()); return std::get<1>(v_).text; }

  // The same failure with a layer's wording in front, as another Result type.
  Err prefixed(std::string_view prefix) const { return Err(std::string(prefix) + error()); }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err err) : err_(std::move(err.text)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(!ok()); return err_; }
  Err prefixed(std::string_view prefix) const { return Err(std::string(prefix) + error()); }

 private:
  std::string err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace quireline
