// Error values. An Error is a nullable, cheap-to-copy handle to an immutable error; no error is the null handle.
// ResponseError is the error every client-facing failure travels as.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/errors/printf.h"

namespace dms {

class ErrorValue;

// Marked [[nodiscard]]: a returned error is handled, or dropped with `(void)` and a comment saying why.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: lets functions `return nullptr;` for no error
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  explicit operator bool() const { return v_ != nullptr; }
  bool operator==(std::nullptr_t) const { return v_ == nullptr; }
  // The error's text; empty for no error.
  std::string Text() const;
  // The text with call stacks of wrapped causes, one frame per line (for logs).
  std::string FullText() const;
  const ErrorValue* get() const { return v_.get(); }
  const std::shared_ptr<const ErrorValue>& ptr() const { return v_; }
  // The error this one wraps, or no error.
  Error Unwrap() const;
  // The first error in the chain of type T, or nullptr.
  template <class T>
  const T* As() const;

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// Base of all error kinds. Immutable after construction.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  virtual Error Unwrap() const { return {}; }
  // Extra text for logs (a call stack); empty by default.
  virtual std::string StackText() const { return {}; }
};

template <class T>
const T* Error::As() const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e.get())) return t;
  }
  return nullptr;
}

// Reports a read of the value of a result that holds an error, and aborts.
[[noreturn]] void AbortOnValueOfError(const Error& err, const char* file, int line);

// A value with an error beside it: check `err` before reading `value()`. Reading the value of a result that holds
// an error is a fault, which every build reports and aborts on. A result that carries a value beside an error on
// purpose (a partial result) is read with `unchecked_value()`, or unpacked with `auto [value, err] = ...`.
template <class T>
class [[nodiscard]] Result {
 public:
  Error err;

  Result() = default;
  Result(T v) : value_(std::move(v)) {}   // NOLINT
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : err(std::move(e)), value_(std::move(v)) {}
  bool ok() const { return !err; }

  // The default arguments name the caller in the debug report.
  const T& value(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const& {
    Check(file, line);
    return value_;
  }
  T& value(const char* file = __builtin_FILE(), int line = __builtin_LINE()) & {
    Check(file, line);
    return value_;
  }
  T&& value(const char* file = __builtin_FILE(), int line = __builtin_LINE()) && {
    Check(file, line);
    return std::move(value_);
  }
  // The value whether or not there is an error, for results whose value is meant to be read beside an error.
  const T& unchecked_value() const& { return value_; }
  T& unchecked_value() & { return value_; }
  T&& unchecked_value() && { return std::move(value_); }

  // Structured bindings: `auto [value, err] = f();`. The binding reads every element before the caller can test
  // `err`, so element 0 is the unchecked value.
  template <std::size_t I>
  auto& get() & {
    if constexpr (I == 0)
      return value_;
    else
      return err;
  }
  template <std::size_t I>
  const auto& get() const& {
    if constexpr (I == 0)
      return value_;
    else
      return err;
  }
  template <std::size_t I>
  auto&& get() && {
    if constexpr (I == 0)
      return std::move(value_);
    else
      return std::move(err);
  }

 private:
  void Check(const char* file, int line) const {
    if (err) [[unlikely]]
      AbortOnValueOfError(err, file, line);
  }

  T value_{};
};

namespace errors {

// A plain error with the given text and the call stack at its creation.
Error New(std::string text);
// A plain error without a stack (for hot paths and peers' texts).
Error Plain(std::string text);
// Wraps `cause` with the current call stack; the text stays the cause's. No cause gives no error.
Error WithStack(Error cause);
// `msg: cause`, keeping the chain.
Error Wrap(Error cause, std::string msg);
// Whether `err` or anything it wraps is `target` (identity).
bool Is(const Error& err, const Error& target);

// The platform's error value.
class ResponseError final : public ErrorValue {
 public:
  ResponseError(int64_t code, std::string message, int status_code, Error err, std::string field, std::any data)
      : Code(code),
        Message(std::move(message)),
        StatusCode(status_code),
        ERR(std::move(err)),
        Field(std::move(field)),
        Data(std::move(data)) {}

  // The cause's text when there is a cause, else Message.
  std::string Text() const override { return ERR ? ERR.Text() : Message; }
  Error Unwrap() const override { return ERR; }

  const int64_t Code;
  const std::string Message;
  const int StatusCode;
  const Error ERR;
  const std::string Field;
  const std::any Data;  // empty std::any is "none"; an empty map is EmptyData()
};

// The "empty map" template data of the predefined errors and New400Response.
using TemplateData = std::vector<std::pair<std::string, std::string>>;
std::any EmptyData();
// Whether `data` holds a value (not none).
inline bool HasData(const std::any& data) { return data.has_value(); }

// The ResponseError in the chain of `err`, or nullptr.
inline const ResponseError* AsResponse(const Error& err) { return err.As<ResponseError>(); }

// printf-style formatting that never fails: a format that does not fit its arguments (a stray "%", a missing
// argument) gives the format text unchanged, so outside text in a message cannot make a constructor throw.
// The verbs "%v" and "%+v" (a value in readable text form, which many message texts use) read as "%s", for the
// text arguments they are given.
std::string PrintfFormat(std::string_view msg);
inline bool HasValueVerb(std::string_view msg) {
  return msg.find("%v") != std::string_view::npos || msg.find("%+v") != std::string_view::npos;
}

template <class... Args>
std::string Sprintf(std::string_view msg, const Args&... args) {
  try {
    if (HasValueVerb(msg)) return fmt::sprintf(PrintfFormat(msg), args...);
    return fmt::sprintf(msg, args...);
  } catch (const std::exception&) {
    return std::string(msg);
  }
}

Error NewResponseText(int status_code, int64_t code, std::any data, std::string message);
Error NewResponseWithFieldText(int status_code, std::string field, int64_t code, std::any data, std::string message);
Error WrapResponseWithFieldText(Error err, int status_code, std::string field, int64_t code, std::any data,
                                std::string message);

// msg is a printf-style format; Message is the formatted text.
template <class... Args>
Error NewResponse(int status_code, int64_t code, std::any data, std::string_view msg, const Args&... args) {
  return NewResponseText(status_code, code, std::move(data), Sprintf(msg, args...));
}
template <class... Args>
Error NewResponseWithField(int status_code, std::string field, int64_t code, std::any data, std::string_view msg,
                           const Args&... args) {
  return NewResponseWithFieldText(status_code, std::move(field), code, std::move(data), Sprintf(msg, args...));
}
template <class... Args>
Error WrapResponseWithField(Error err, int status_code, std::string field, int64_t code, std::any data,
                            std::string_view msg, const Args&... args) {
  return WrapResponseWithFieldText(std::move(err), status_code, std::move(field), code, std::move(data),
                                   Sprintf(msg, args...));
}
template <class... Args>
Error New400Response(int64_t code, std::string_view msg, const Args&... args) {
  return NewResponseText(400, code, EmptyData(), Sprintf(msg, args...));
}

// Predefined errors: shared, never changed. Compare with Is.
extern const Error ErrBadRequest;
extern const Error ErrInvalidParent;
extern const Error ErrNotAllowDeleteWithChild;
extern const Error ErrNotAllowDelete;
extern const Error ErrInvalidUserName;
extern const Error ErrInvalidPassword;
extern const Error ErrInvalidUser;
extern const Error ErrUserDisable;
extern const Error ErrNoPerm;
extern const Error ErrInvalidToken;
extern const Error ErrNotToken;
extern const Error ErrNotFound;
extern const Error ErrMethodNotAllow;
extern const Error ErrTooManyRequests;
extern const Error ErrInternalServer;

}  // namespace errors
}  // namespace dms

template <class T>
struct std::tuple_size<dms::Result<T>> : std::integral_constant<std::size_t, 2> {};
template <class T>
struct std::tuple_element<0, dms::Result<T>> {
  using type = T;
};
template <class T>
struct std::tuple_element<1, dms::Result<T>> {
  using type = dms::Error;
};
