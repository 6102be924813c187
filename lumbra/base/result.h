// The engine's result type: a value or an error value. Programming errors (violated bounds on a
// byte view) are thrown as InternalFault instead; bytes read from disk are checked and reported
// as error values.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumbra {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
  Result(Unexpected<E2>&& u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}
  template <class E2, std::enable_if_t<std::is_constructible_v<E, const E2&>, int> = 0>
  Result(const Unexpected<E2>& u) : v_(std::in_place_index<1>, E(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  // Converts the error with f, keeping the value.
  template <class F>
  auto map_error(F&& f) && -> Result<T, std::decay_t<decltype(f(std::declval<E&&>()))>> {
    if (ok()) return std::move(*this).value();
    return fail(f(std::move(*this).error()));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Provided, not defaulted: `return {}` would otherwise zero the whole error's storage first, on
  // every success of a hot call (a merge's per-document position reads).
  constexpr Result() noexcept {}
  template <class E2, std::enable_if_t<std::is_constructible_v<E, E2&&>, int> = 0>
  Result(Unexpected<E2>&& u) : e_(E(std::move(u.error))) {}
  template <class E2, std::enable_if_t<std::is_constructible_v<E, const E2&>, int> = 0>
  Result(const Unexpected<E2>& u) : e_(E(u.error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

  template <class F>
  auto map_error(F&& f) && -> Result<void, std::decay_t<decltype(f(std::declval<E&&>()))>> {
    if (ok()) return {};
    return fail(f(std::move(*e_)));
  }

 private:
  std::optional<E> e_;
};

}  // namespace lumbra

// Returns the error of a failed result from the enclosing function (the error type must convert).
#define LUMBRA_TRY(expr)                                           \
  do {                                                             \
    auto&& lumbra_try_r_ = (expr);                                 \
    if (!lumbra_try_r_.ok())                                       \
      return ::lumbra::fail(std::move(lumbra_try_r_).error());     \
  } while (0)

#define LUMBRA_CONCAT_INNER_(a, b) a##b
#define LUMBRA_CONCAT_(a, b) LUMBRA_CONCAT_INNER_(a, b)

// LUMBRA_TRY_ASSIGN(auto x, expr) or LUMBRA_TRY_ASSIGN(x, expr): binds the value or returns the error.
#define LUMBRA_TRY_ASSIGN(lhs, expr) LUMBRA_TRY_ASSIGN_IMPL_(LUMBRA_CONCAT_(lumbra_try_v_, __LINE__), lhs, expr)
#define LUMBRA_TRY_ASSIGN_IMPL_(tmp, lhs, expr)                    \
  auto tmp = (expr);                                               \
  if (!tmp.ok()) return ::lumbra::fail(std::move(tmp).error());    \
  lhs = std::move(tmp).value()
