// Errors are values: a Result holds either a value or an error text in the system's code form
// ("CODE|k=v" or "CODE: message"). Exceptions only cross the crash boundary.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaro_lib::support {

// What kind of database failure an error is; None for every error that did not come from the
// database layer.
enum class DbKind : unsigned char {
  None,
  Sqlite,               // SQLite reported a failure (primary/extended are set)
  ParameterCount,       // given vs declared parameters differ
  ExecuteReturnedRows,  // an execute helper met a row
  NoRows,               // a single-row query met no row
  ColumnType,           // the column is not of the requested type
  OutOfRange,           // an integer does not fit the requested width
  Utf8,                 // text column is not valid UTF-8
  InvalidColumnIndex,   // index at or beyond the column count
  Conversion,           // a value could not be converted (e.g. a manifest that does not parse)
};

struct Error {
  std::string text;
  // Database failures keep their kind and SQLite's codes so callers can still tell a busy
  // database or a constraint from other errors once the error has travelled up.
  DbKind kind = DbKind::None;
  int primary = 0;   // SQLite primary code (kind Sqlite), else 0
  int extended = 0;  // SQLite extended code
  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  Error(std::string t, DbKind k, int extended_code)
      : text(std::move(t)), kind(k), primary(extended_code & 0xff), extended(extended_code) {}

  bool is_db() const { return kind != DbKind::None; }
  bool is_sqlite() const { return kind == DbKind::Sqlite; }
  bool is_no_rows() const { return kind == DbKind::NoRows; }
  // A stored value that does not read as its column's type (of another type, too large, not UTF-8).
  bool is_unreadable_value() const {
    return kind == DbKind::ColumnType || kind == DbKind::OutOfRange || kind == DbKind::Utf8;
  }
  // SQLITE_BUSY (5) or SQLITE_LOCKED (6) by code.
  bool is_busy() const { return kind == DbKind::Sqlite && (primary == 5 || primary == 6); }
  // SQLITE_FULL (13): the disk is full, or the database reached its size limit.
  bool is_full() const { return kind == DbKind::Sqlite && primary == 13; }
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
  // The whole error, database codes included.
  const Error& error_info() const { return std::get<1>(v_); }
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
  const Error& error_info() const { return e_; }
  Error take_error() && { return std::move(e_); }

 private:
  bool ok_ = true;
  Error e_;
};

using Status = Result<void>;
inline Status ok_status() { return Status(); }

}  // namespace tessaro_lib::support

// Propagate an error out of the enclosing function returning a Result.
// Variadic so that template argument lists with commas need no extra parentheses.
#define VX_TRY(...)                                                    \
  do {                                                                 \
    auto vx_try_r_ = (__VA_ARGS__);                                    \
    if (!vx_try_r_.ok()) return std::move(vx_try_r_).take_error();     \
  } while (0)

#define VX_CONCAT_INNER(a, b) a##b
#define VX_CONCAT(a, b) VX_CONCAT_INNER(a, b)
#define VX_TRY_ASSIGN(lhs, ...) VX_TRY_ASSIGN_IMPL(VX_CONCAT(vx_try_v_, __LINE__), lhs, __VA_ARGS__)
#define VX_TRY_ASSIGN_IMPL(tmp, lhs, ...)                   \
  auto tmp = (__VA_ARGS__);                                 \
  if (!tmp.ok()) return std::move(tmp).take_error();        \
  lhs = std::move(tmp).value()
