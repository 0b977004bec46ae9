/*
 * Result<T> holds either a T, as variant index 0, or an Error, as index 1; has_value tests that
 * index. The accessors assert that the side they read is present. Result<void>, also called
 * Status, keeps only an optional Error, and an empty one means success. QOR_TRY and
 * QOR_ASSIGN_OR_RETURN return the error from the enclosing function early, so that function must
 * itself return a type that an Error converts to.
 */
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace qor {

// Either a value of T or an Error. Result<void> carries only the error or success.
template <typename T>
class [[nodiscard]] Result {
 public:
  // These constructors are implicit so that a function can return a T or an Error directly.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Builds T from anything it is constructible from. T itself, Error and Condition-derived types
  // are excluded so that they reach their own constructors. For example, a Result<std::string>
  // made from a const char* holds the text as its value.
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_base_of_v<Condition, std::decay_t<U>>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
  // A Condition is turned into an Error and held on the error side.
  Result(const Condition& c) : v_(std::in_place_index<1>, Error(c)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  // Moves the value out of a temporary Result, which is how QOR_ASSIGN_OR_RETURN takes it.
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  // Moves the error out so that the macros can return it without a copy.
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // A default-constructed Status means success.
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  Result(const Condition& c) : error_(Error(c)) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const& { assert(!has_value()); return *error_; }
  Error&& error() && { assert(!has_value()); return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace qor

#define QOR_CONCAT_INNER_(a, b) a##b
// The extra level of macro lets __LINE__ expand to its number before ## pastes it, giving names
// such as qor_result_42.
#define QOR_CONCAT_(a, b) QOR_CONCAT_INNER_(a, b)

// Returns the error of a Result/Status expression from the enclosing function.
#define QOR_TRY(expr)                                   \
  do {                                                  \
    auto qor_try_result_ = (expr);                      \
    if (!qor_try_result_.has_value())                   \
      return std::move(qor_try_result_).error();        \
  } while (0)

// `QOR_ASSIGN_OR_RETURN(auto x, Foo());` declares x from a Result's value or returns its error.
#define QOR_ASSIGN_OR_RETURN(lhs, expr) \
  QOR_ASSIGN_OR_RETURN_IMPL_(QOR_CONCAT_(qor_result_, __LINE__), lhs, expr)
// The temporary is named after the line so that several uses in one scope do not clash. The body
// is not wrapped in do/while because lhs may declare a variable that must stay visible after the
// macro.
#define QOR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
