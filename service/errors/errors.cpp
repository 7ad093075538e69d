/*
 * Builds errors as chains of immutable values behind the shared Error handle: a leaf holds the
 * text, and wrappers add a call stack, a prefix or the response's status and code. Text is asked
 * of the outermost value and passed down to its cause, while FullText and Is walk the chain
 * through Unwrap until they meet the null handle. The predefined errors are built during static
 * initialisation, so static initialisers in other units cannot count on them being ready.
 * PrintfFormat prepares message formats for the Sprintf template in the header.
 */
#include "service/errors/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "service/errors/codes.h"

// The one copy of fmt's printf formatter that service/errors/printf.h points every unit at.
template void fmt::detail::vprintf<char, fmt::printf_context>(fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
                                                              fmt::basic_format_args<fmt::printf_context>);

namespace dms {

std::string Error::Text() const { return v_ ? v_->Text() : std::string(); }

Error Error::Unwrap() const { return v_ ? v_->Unwrap() : Error(); }

// The text is taken once, from the outermost error, and then each link adds its own stack,
// outermost first. For WithStack(New("x")) that gives "x", the frames of the WithStack call, then
// the frames of the New call. Links without a stack add nothing.
std::string Error::FullText() const {
  if (!v_) return {};
  std::string out = Text();
  for (Error e = *this; e; e = e.Unwrap()) {
    std::string st = e.get()->StackText();
    if (!st.empty()) {
      out += "\n";
      out += st;
    }
  }
  return out;
}

// The report goes out before the abort, since the process ends here and no caller gets to log the
// error.
void AbortOnValueOfError(const Error& err, const char* file, int line) {
  std::string text = err.FullText();
  std::fprintf(stderr, "%s:%d: value() read from a Result that holds an error: %s\n", file, line, text.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace errors {
namespace {

// Frames captured as raw addresses; symbolised only when a log asks for them.
class Stack {
 public:
  // Keeps at most kMax frames, counted from the innermost; the outer frames of a deeper stack are
  // lost.
  Stack() { n_ = ::backtrace(frames_, kMax); }
  std::string Format() const {
    std::string out;
    char** syms = ::backtrace_symbols(frames_, n_);
    // Skip the frames of the error helpers themselves.
    for (int i = 2; i < n_; ++i) {
      // backtrace_symbols returns null when it cannot allocate; each frame then reads "?" instead
      // of failing the log.
      std::string line = syms ? syms[i] : "?";
      // "binary(mangled+off) [addr]" -> demangle the middle part when possible.
      auto l = line.find('('), p = line.find('+', l == std::string::npos ? 0 : l);
      // For "app(_Z3foov+0x1c) [0x55]", l is 3 and p is 11, so the name is the 7 characters
      // between them and the line becomes "app(foo()+0x1c) [0x55]". A frame without a name,
      // "app(+0x1c)", has p equal to l + 1 and is left as it is.
      if (l != std::string::npos && p != std::string::npos && p > l + 1) {
        std::string mangled = line.substr(l + 1, p - l - 1);
        int status = 0;
        // The result is allocated with malloc and must go to free, which also accepts the null of
        // a failed call. On failure the raw name stays in the line.
        char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        if (status == 0 && dem) line = line.substr(0, l + 1) + dem + line.substr(p);
        std::free(dem);
      }
      if (!out.empty()) out += "\n";
      out += line;
    }
    // The array and its strings are one allocation, so only the array is freed.
    std::free(syms);
    return out;
  }

 private:
  static constexpr int kMax = 32;
  void* frames_[kMax];
  int n_ = 0;
};

class PlainError final : public ErrorValue {
 public:
  // The stack sits behind a pointer so that an error without one does not carry the whole frame
  // array.
  explicit PlainError(std::string t, bool stack) : text_(std::move(t)) {
    if (stack) stack_ = std::make_unique<Stack>();
  }
  std::string Text() const override { return text_; }
  std::string StackText() const override { return stack_ ? stack_->Format() : std::string(); }

 private:
  std::string text_;
  std::unique_ptr<Stack> stack_;
};

// Leaves the text alone and only adds a stack, which is captured as the member is constructed.
class StackError final : public ErrorValue {
 public:
  explicit StackError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  Error Unwrap() const override { return cause_; }
  std::string StackText() const override { return stack_.Format(); }

 private:
  Error cause_;
  Stack stack_;
};

// The prefix is joined on each call of Text, so nested wraps read from the outside in: "load:
// read: eof".
class WrapError final : public ErrorValue {
 public:
  WrapError(Error cause, std::string msg) : cause_(std::move(cause)), msg_(std::move(msg)) {}
  std::string Text() const override { return msg_ + ": " + cause_.Text(); }
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
  std::string msg_;
};

// With cause_with_stack the cause records the stack of the moment the constant is built, not of
// the place that later returns it.
Error Predefined(int status, int64_t code, const char* msg, bool with_data, bool cause_with_stack = false) {
  Error cause = cause_with_stack ? New(msg) : Plain(msg);
  return Error(std::make_shared<ResponseError>(code, msg, status, std::move(cause), std::string(),
                                               with_data ? EmptyData() : std::any()));
}

}  // namespace

Error New(std::string text) { return Error(std::make_shared<PlainError>(std::move(text), true)); }
Error Plain(std::string text) { return Error(std::make_shared<PlainError>(std::move(text), false)); }

// No error stays no error, so a caller can wrap a result without testing it first.
Error WithStack(Error cause) {
  if (!cause) return {};
  return Error(std::make_shared<StackError>(std::move(cause)));
}

Error Wrap(Error cause, std::string msg) {
  if (!cause) return {};
  return Error(std::make_shared<WrapError>(std::move(cause), std::move(msg)));
}

// Compares addresses, not codes or texts: another error with the same message does not match. A
// null target matches only a null err.
bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.get() == target.get()) return true;
  }
  return false;
}

std::any EmptyData() { return TemplateData{}; }

Error NewResponseText(int status_code, int64_t code, std::any data, std::string message) {
  // The cause takes its copy before message is moved away below, so Text and Message are the same.
  Error cause = Plain(message);
  return Error(std::make_shared<ResponseError>(code, std::move(message), status_code, std::move(cause), std::string(),
                                               std::move(data)));
}

Error NewResponseWithFieldText(int status_code, std::string field, int64_t code, std::any data, std::string message) {
  Error cause = Plain(message);
  return Error(std::make_shared<ResponseError>(code, std::move(message), status_code, std::move(cause),
                                               std::move(field), std::move(data)));
}

// The result is an error even when err is null. With a cause, Text gives the cause's text and the
// message is found only in Message; without one, Text falls back to Message.
Error WrapResponseWithFieldText(Error err, int status_code, std::string field, int64_t code, std::any data,
                                std::string message) {
  return Error(std::make_shared<ResponseError>(code, std::move(message), status_code, WithStack(std::move(err)),
                                               std::move(field), std::move(data)));
}

// Several of these share status and code 400, so the code alone does not tell them apart; Is does.
const Error ErrBadRequest = Predefined(400, 400, "请求发生错误", true);
const Error ErrInvalidParent = Predefined(400, 400, "无效的父级节点", true);
const Error ErrNotAllowDeleteWithChild = Predefined(400, 400, "含有子级，不能删除", true);
const Error ErrNotAllowDelete = Predefined(400, 400, "资源不允许删除", true);
const Error ErrInvalidUserName = Predefined(400, 400, "无效的用户名", true);
const Error ErrInvalidPassword = Predefined(400, 400, "无效的密码", true);
const Error ErrInvalidUser = Predefined(400, 400, "无效的用户", true);
const Error ErrUserDisable = Predefined(400, 400, "用户被禁用，请联系管理员", true);
const Error ErrNoPerm = Predefined(401, 401, "无访问权限", false);
const Error ErrInvalidToken = Predefined(401, 401, "令牌失效", false);
const Error ErrNotToken = Predefined(401, 401, "未找到令牌", false);
// Answers with status 400, not 404; the code is what marks it as not found.
const Error ErrNotFound = Predefined(400, codes::kNotFound, "资源不存在", false, true);
const Error ErrMethodNotAllow = Predefined(405, 405, "方法不被允许", false);
const Error ErrTooManyRequests = Predefined(429, 429, "请求过于频繁", false);
const Error ErrInternalServer = Predefined(500, 500, "服务器发生错误", false);

// Turns "%v of %+v" into "%s of %s" and copies other verbs unchanged. The output is never longer
// than the input, so one reserve is enough.
std::string PrintfFormat(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  for (size_t i = 0; i < msg.size(); ++i) {
    out.push_back(msg[i]);
    if (msg[i] != '%' || i + 1 >= msg.size()) continue;
    // Both signs of "%%" are consumed together; otherwise the second one in "%%v" would be taken
    // for the start of a verb.
    if (msg[i + 1] == '%') {
      out.push_back(msg[++i]);
    } else if (msg[i + 1] == 'v') {
      out.push_back('s');
      ++i;
    } else if (msg[i + 1] == '+' && i + 2 < msg.size() && msg[i + 2] == 'v') {
      out.push_back('s');
      i += 2;
    }
  }
  return out;
}

}  // namespace errors
}  // namespace dms
