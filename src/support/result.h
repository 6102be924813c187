// Errors are values: a Result holds either a value or an error text in the system's code form
// ("CODE|k=v" or "CODE: message"). Exceptions only cross the crash boundary.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaro_lib::support {

struct Error {
  std::string text;
  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
};

inline Error err(std::string text) { return Error(std::move(text)); }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                          !std::is_same_v<std::decay_t<U>, Result>,
                                      int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  const std::string& error() const { return std::get<1>(v_).text; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : ok_(false), e_(std::move(e)) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return e_.text; }
  Error take_error() && { return std::move(e_); }

 private:
  bool ok_ = true;
  Error e_;
};

using Status = Result<void>;
inline Status ok_status() { return Status(); }

}  // namespace tessaro_lib::support

// Propagate an error out of the enclosing function returning a Result.
#define VX_TRY(expr)                                                   \
  do {                                                                 \
    auto vx_try_r_ = (expr);                                           \
    if (!vx_try_r_.ok()) return std::move(vx_try_r_).take_error();     \
  } while (0)

#define VX_CONCAT_INNER(a, b) a##b
#define VX_CONCAT(a, b) VX_CONCAT_INNER(a, b)
#define VX_TRY_ASSIGN(lhs, expr) VX_TRY_ASSIGN_IMPL(VX_CONCAT(vx_try_v_, __LINE__), lhs, expr)
#define VX_TRY_ASSIGN_IMPL(tmp, lhs, expr)                  \
  auto tmp = (expr);                                        \
  if (!tmp.ok()) return std::move(tmp).take_error();        \
  lhs = std::move(tmp).value()
