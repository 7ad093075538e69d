#include "jsrun/mozjs.h"

#include <fmt/format.h>
#include <js/AllocPolicy.h>
#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GCVector.h>
#include <js/HelperThreadAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>
#include <js/Proxy.h>
#include <js/Realm.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/UniquePtr.h>
#include <js/experimental/JSStencil.h>
#include <js/experimental/TypedData.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "jsrun/mapview.h"
#include "service/exec/exec.h"

extern const char* const kJsrunPrelude;  // prelude.js, generated into the build

namespace dms::jsrun {
namespace {

constexpr JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr,
                                  nullptr};
constexpr const char* kHandlerMissing = "脚本函数handler未找到";

// Why a run was stopped from outside.
enum StopReason : int { kNotStopped = 0, kTimeout, kCanceled, kDeadlineExceeded, kMemory };

std::string StopText(int reason) {
  switch (reason) {
    case kTimeout:
    case kDeadlineExceeded:
      return "timeout";
    case kCanceled:
      return "context canceled";
    case kMemory:
      return "out of memory";
    default:
      return "script stopped";
  }
}

StopCause CauseOf(int reason) {
  switch (reason) {
    case kTimeout:
    case kDeadlineExceeded:
      return StopCause::kTime;
    case kCanceled:
      return StopCause::kCanceled;
    case kMemory:
      return StopCause::kMemory;
    default:
      return StopCause::kNone;
  }
}

// When a run that starts at `now` must end.
Clock::time_point DeadlineOf(const CallLimits& limits, Clock::time_point now) {
  if (limits.deadline <= now || limits.budget >= limits.deadline - now) return limits.deadline;
  return now + limits.budget;
}

// One piece of work on a JS thread, with what its waiter and its stoppers share.
struct Job {
  std::function<void()> fn;
  CallLimits limits;
  // Set on the JS thread when the job starts (the wait for the thread is not its own time), before the watchdog
  // learns of it.
  Clock::time_point deadline = Clock::time_point::max();
  std::atomic<int> stop{kNotStopped};
  bool waited = false;  // a caller waits for done
  bool watched = true;  // the watchdog stops it at its deadline and has its memory looked at
  std::mutex mu;
  std::condition_variable done_cv;  // done
  std::condition_variable wake;     // stop, for a script asleep in SleepMill
  bool done = false;                // guarded by mu
  bool ran = false;                 // set on the JS thread before done
  // Console output of the run, on the JS thread: what it wrote, and what it dropped past its budget.
  size_t console_lines = 0;
  size_t console_bytes = 0;
  size_t dropped_lines = 0;
  size_t dropped_chars = 0;
};
using JobPtr = std::shared_ptr<Job>;

// A line on standard error behind the local date and time, in one write, so that lines of JS threads writing at
// once never share a lock nor interleave (up to the pipe's atomic size).
void WriteDated(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(prefix, n).append(text).push_back('\n');
  for (size_t done = 0; done < line.size();) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // standard error is gone: script output is dropped
    done += static_cast<size_t>(w);
  }
}

std::atomic<int> g_live_hosts{0};

// JS_Init once per process; the engine is shut down at exit unless a host is still up (its threads would be
// using it).
// SpiderMonkey's background work (off-thread compilation, parallel GC) runs on this pool instead of threads of its
// own, which it would start per core. Made at its first task, and stopped only after JS_ShutDown, which waits for
// the tasks handed to it.
std::atomic<exec::WorkerPool*> g_helpers{nullptr};
std::once_flag g_helpers_once;

size_t HelperThreads() { return std::clamp<size_t>(exec::Cores(), 2, exec::kMaxJsHelperThreads); }

// Called by SpiderMonkey, which may hold its own lock: queues one task and returns.
void DispatchHelperTask(JS::DispatchReason) {
  std::call_once(g_helpers_once, [] {
    g_helpers.store(new exec::WorkerPool(exec::kJsHelperThread, 1, HelperThreads(), exec::kNeverRefused));
  });
  // Refused only once stopped, after JS_ShutDown: nothing is handed to it then.
  (void)g_helpers.load()->TrySubmit([] { JS::RunHelperThreadTask(); });
}

// What SpiderMonkey is told a helper thread's stack is: its own default, below what a pool thread has.
constexpr size_t kHelperStackBytes = size_t{2} << 20;

void JSInitOnce() {
  static const bool ok = [] {
    if (!JS_Init()) return false;
    // Before the first context, which would start SpiderMonkey's own helper threads.
    JS::SetHelperThreadTaskCallback(DispatchHelperTask, HelperThreads(), kHelperStackBytes);
    std::atexit([] {
      if (g_live_hosts.load() == 0) {
        JS_ShutDown();
        if (exec::WorkerPool* helpers = g_helpers.load()) {
          helpers->Stop();
          delete helpers;
        }
      }
    });
    return true;
  }();
  if (!ok) {
    std::fputs("JS_Init failed\n", stderr);
    std::abort();
  }
}

// ---- text helpers ----

// Error texts longer than this (in UTF-8 bytes) are cut before they leave the engine.
constexpr size_t kErrorTextBytes = 4096;

// Up to `max` bytes of the string as UTF-8, cut at a whole character; NUL is kept and a lone surrogate becomes
// U+FFFD. Ropes are read as they are, never flattened, so a long string costs the host only what it keeps. False
// when the string does not fit (out then holds what did).
bool Utf8Prefix(JSContext* cx, JSString* s, size_t max, std::string* out) {
  const size_t len = JS_GetStringLength(s);
  // Each unit takes at most three bytes; a pair, four for two units.
  const size_t room = std::min(max, len > SIZE_MAX / 3 ? SIZE_MAX : len * 3);
  out->resize(room);
  auto done = JS_EncodeStringToUTF8BufferPartial(cx, s, mozilla::Span<char>(out->data(), room));
  if (!done) {
    out->clear();
    return false;
  }
  out->resize(mozilla::Get<1>(*done));
  return mozilla::Get<0>(*done) == len;
}

// The whole string as UTF-8, in the same form as Utf8Prefix.
std::string ToUtf8(JSContext* cx, JSString* s) {
  std::string out;
  Utf8Prefix(cx, s, SIZE_MAX, &out);
  return out;
}

void AppendUtf16(std::string& out, const char16_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = p[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

JSString* NewString(JSContext* cx, std::string_view s) {
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
}

// The pending exception as text ("TypeError: x is not a function at <eval>:3:5"); clears it.
// A long text is cut to its first kErrorTextBytes, marked with its whole length in characters (UTF-16 units), before
// any of it is copied out of the engine.
std::string TakeExceptionText(JSContext* cx) {
  JS::ExceptionStack es(cx);
  if (!JS::StealPendingExceptionStack(cx, &es)) return "uncaught exception";
  JS::RootedString whole(cx, JS::ToString(cx, es.exception()));
  if (!whole) JS_ClearPendingException(cx);  // a toString that throws: the report says so
  if (whole && JS_GetStringLength(whole) > kErrorTextBytes / 3) {
    std::string text;
    if (Utf8Prefix(cx, whole, kErrorTextBytes, &text) && text.size() <= kErrorTextBytes) {
      // Short after all (a multi-byte text below the bound): the report form below.
    } else {
      text += fmt::format("…(cut, {} characters)", JS_GetStringLength(whole));
      JS::RootedObject frame(cx, es.stack());
      uint32_t line = 0;
      uint32_t col = 0;
      JS::RootedString file(cx);
      if (frame && JS::GetSavedFrameLine(cx, nullptr, frame, &line) == JS::SavedFrameResult::Ok && line > 0 &&
          JS::GetSavedFrameColumn(cx, nullptr, frame, &col) == JS::SavedFrameResult::Ok &&
          JS::GetSavedFrameSource(cx, nullptr, frame, &file) == JS::SavedFrameResult::Ok) {
        std::string name;
        if (file) Utf8Prefix(cx, file, 256, &name);
        text += fmt::format(" at {}:{}:{}", name.empty() ? "<eval>" : name, line, col);
      }
      return text;
    }
  }
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, es, JS::ErrorReportBuilder::WithSideEffects)) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  std::string text = report.toStringResult() ? report.toStringResult().c_str() : "uncaught exception";
  const JSErrorReport* r = report.report();
  if (r != nullptr && r->lineno > 0) {
    const char* file = r->filename != nullptr && r->filename[0] != '\0' ? r->filename : "<eval>";
    text += fmt::format(" at {}:{}:{}", file, r->lineno, r->column + 1);
  }
  return text;
}

// ---- live views of host maps ----

using view::Ref;
using view::Root;

json::Value* Resolve(const Ref& ref) {
  json::Value* v = ref.root->target;
  for (const auto& key : ref.path) {
    if (v == nullptr || !v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v != nullptr && v->is_object() ? v : nullptr;
}

bool IdToKey(JSContext* cx, JS::HandleId id, std::string* out) {
  if (id.isString()) {
    *out = ToUtf8(cx, id.toString());
    return true;
  }
  if (id.isInt()) {
    *out = std::to_string(id.toInt());
    return true;
  }
  return false;  // symbols are not map keys
}

bool ToJs(JSContext* cx, const json::Value& v, JS::MutableHandleValue out, const Ref* parent, const std::string* key);
// A host map grew by `bytes` in the current run; false when that stopped the run.
bool HostMapGrew(JSContext* cx, int64_t bytes);
// What a conversion may still add to the plain form it makes, counted as the JSON text that form takes.
struct JsonBudget {
  size_t limit;
  size_t left;
  const char* what;   // names the bound in the error
  bool over = false;  // the value did not fit: the error pending is this bound's
};

[[nodiscard]] bool FromJs(JSContext* cx, JS::HandleValue v, json::Value* out, JsonBudget* budget);
// The budget of a value stored in a host map by the current run.
JsonBudget HostMapBudget(JSContext* cx);

// About what a map entry costs the host, to charge it to the engine whose script stored it. Values come from the
// codec, whose depth is bounded.
int64_t Footprint(const std::string& key, const json::Value& v) {
  constexpr auto kNode = static_cast<int64_t>(sizeof(json::Value));
  int64_t n = kNode + static_cast<int64_t>(key.capacity());
  switch (v.type()) {
    case json::Value::value_t::string:
      return n + static_cast<int64_t>(v.get_ref<const std::string&>().capacity());
    case json::Value::value_t::array:
      for (const auto& item : v) n += Footprint(std::string(), item);
      return n;
    case json::Value::value_t::object:
      for (const auto& [k, item] : v.items()) n += Footprint(k, item);
      return n;
    default:
      return n;
  }
}

}  // namespace

namespace view {

bool GetOwn(JSContext* cx, const Ref& ref, JS::HandleId id,
            JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) {
  std::string key;
  json::Value* map = Resolve(ref);
  desc.set(mozilla::Nothing());
  if (map == nullptr || !IdToKey(cx, id, &key)) return true;
  auto it = map->find(key);
  if (it == map->end()) return true;
  JS::RootedValue v(cx);
  if (!ToJs(cx, *it, &v, &ref, &key)) return false;
  desc.set(mozilla::Some(JS::PropertyDescriptor::Data(
      v, {JS::PropertyAttribute::Configurable, JS::PropertyAttribute::Enumerable, JS::PropertyAttribute::Writable})));
  return true;
}

bool Define(JSContext* cx, const Ref& ref, JS::HandleId id, JS::Handle<JS::PropertyDescriptor> desc) {
  std::string key;
  if (!IdToKey(cx, id, &key)) {
    JS_ReportErrorASCII(cx, "a host map takes text keys only");
    return false;
  }
  if (desc.isAccessorDescriptor()) {
    JS_ReportErrorASCII(cx, "a host map takes plain values only");
    return false;
  }
  json::Value value;
  if (desc.hasValue()) {
    JsonBudget budget = HostMapBudget(cx);
    if (!FromJs(cx, desc.value(), &value, &budget)) return false;
  } else if (json::Value* map = Resolve(ref); map != nullptr && map->contains(key)) {
    return true;  // attributes only: nothing to store
  }
  // Looked up after the conversion, which may run script code that changes the map.
  json::Value* map = Resolve(ref);
  if (map == nullptr) {
    JS_ReportErrorASCII(cx, "the host map is no longer available");
    return false;
  }
  int64_t delta = Footprint(key, value);
  if (auto it = map->find(key); it != map->end()) delta -= Footprint(key, *it);
  (*map)[key] = std::move(value);
  ref.root->bytes += delta;
  return delta <= 0 || HostMapGrew(cx, delta);
}

bool Keys(JSContext* cx, const Ref& ref, JS::MutableHandleIdVector props) {
  json::Value* map = Resolve(ref);
  if (map == nullptr) return true;
  std::vector<std::string> keys;
  keys.reserve(map->size());
  for (const auto& [k, unused] : map->items()) keys.push_back(k);
  for (const auto& k : keys) {
    JS::RootedString s(cx, NewString(cx, k));
    if (!s) return false;
    JS::RootedId id(cx);
    if (!JS_StringToId(cx, s, &id) || !props.append(id)) return false;
  }
  return true;
}

void Delete(JSContext* cx, const Ref& ref, JS::HandleId id) {
  std::string key;
  json::Value* map = Resolve(ref);
  if (map == nullptr || !IdToKey(cx, id, &key)) return;
  if (auto it = map->find(key); it != map->end()) {
    ref.root->bytes -= Footprint(key, *it);
    map->erase(it);
  }
}

}  // namespace view

namespace {

// A copy of a JSON value as a script value; maps become live views when a parent view is given.
bool ToJs(JSContext* cx, const json::Value& v, JS::MutableHandleValue out, const Ref* parent, const std::string* key) {
  switch (v.type()) {
    case json::Value::value_t::boolean:
      out.setBoolean(v.get<bool>());
      return true;
    case json::Value::value_t::number_integer:
      out.setNumber(static_cast<double>(v.get<int64_t>()));
      return true;
    case json::Value::value_t::number_unsigned:
      out.setNumber(static_cast<double>(v.get<uint64_t>()));
      return true;
    case json::Value::value_t::number_float:
      out.setNumber(v.get<double>());
      return true;
    case json::Value::value_t::string: {
      JSString* s = NewString(cx, v.get_ref<const std::string&>());
      if (s == nullptr) return false;
      out.setString(s);
      return true;
    }
    case json::Value::value_t::array: {
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, v.size()));
      if (!arr) return false;
      JS::RootedValue e(cx);
      uint32_t i = 0;
      for (const auto& item : v) {
        if (!ToJs(cx, item, &e, nullptr, nullptr) || !JS_SetElement(cx, arr, i++, e)) return false;
      }
      out.setObject(*arr);
      return true;
    }
    case json::Value::value_t::object: {
      if (parent != nullptr) {
        Ref ref{parent->root, parent->path};
        ref.path.push_back(*key);
        JSObject* view = view::New(cx, std::move(ref));
        if (view == nullptr) return false;
        out.setObject(*view);
        return true;
      }
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue e(cx);
      for (const auto& [k, item] : v.items()) {
        JS::RootedString s(cx, NewString(cx, k));
        JS::RootedId id(cx);
        if (!s || !JS_StringToId(cx, s, &id) || !ToJs(cx, item, &e, nullptr, nullptr) ||
            !JS_DefinePropertyById(cx, obj, id, e, JSPROP_ENUMERATE)) {
          return false;
        }
      }
      out.setObject(*obj);
      return true;
    }
    default:
      out.setNull();
      return true;
  }
}

bool OverBudget(JSContext* cx, JsonBudget* b) {
  b->over = true;
  JS_ReportErrorUTF8(cx, "%s: more than %zu bytes", b->what, b->limit);
  return false;
}

// Bytes the string takes as JSON text, as JSON.stringify writes it (quotes, escapes, UTF-8), or more than `max`
// when it takes more; the string is read only when its length could fit.
bool JsonStringBytes(JSContext* cx, JSString* str, size_t max, size_t* out) {
  const size_t len = JS_GetStringLength(str);
  if (len + 2 > max) {
    *out = len + 2;
    return true;
  }
  JS::RootedString rooted(cx, str);
  JSLinearString* lin = JS_EnsureLinearString(cx, rooted);
  if (lin == nullptr) return false;
  JS::AutoCheckCannotGC nogc;
  size_t n = 2;
  auto control = [](char16_t c) -> size_t {
    return c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' ? 2 : 6;
  };
  if (JS::LinearStringHasLatin1Chars(lin)) {
    const JS::Latin1Char* p = JS::GetLatin1LinearStringChars(nogc, lin);
    for (size_t i = 0; i < len; ++i) {
      const unsigned c = p[i];
      n += c < 0x20 ? control(static_cast<char16_t>(c)) : c == '"' || c == '\\' ? 2 : c < 0x80 ? 1 : 2;
    }
  } else {
    const char16_t* p = JS::GetTwoByteLinearStringChars(nogc, lin);
    for (size_t i = 0; i < len; ++i) {
      const char16_t c = p[i];
      if (c < 0x20) {
        n += control(c);
      } else if (c == '"' || c == '\\') {
        n += 2;
      } else if (c < 0x80) {
        n += 1;
      } else if (c < 0x800) {
        n += 2;
      } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
        n += 4;
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        n += 6;  // a lone surrogate is written as an escape
      } else {
        n += 3;
      }
    }
  }
  *out = n;
  return true;
}

// The replacer of a bounded JSON.stringify: counts what each value adds before the engine writes it, so the text
// never grows past the budget (a long string is refused by its length alone, unread).
bool NativeJsonBudget(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* b = static_cast<JsonBudget*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  JS::RootedValue v(cx, args.get(1));
  if (v.isObject()) {
    // A wrapped text or number is unwrapped here as JSON.stringify would, so that what is counted is what it writes.
    JS::RootedObject obj(cx, &v.toObject());
    js::ESClass cls;
    if (!JS::GetBuiltinClass(cx, obj, &cls)) return false;
    if (cls == js::ESClass::String) {
      JSString* str = JS::ToString(cx, v);
      if (str == nullptr) return false;
      v.setString(str);
    } else if (cls == js::ESClass::Number) {
      double d = 0;
      if (!JS::ToNumber(cx, v, &d)) return false;
      v.setNumber(d);
    }
  }
  size_t cost = 1;  // a separator
  bool in_array = false;
  if (args.thisv().isObject()) {
    JS::RootedObject holder(cx, &args.thisv().toObject());
    if (!JS::IsArrayObject(cx, holder, &in_array)) return false;
  }
  if (!in_array && args.get(0).isString()) {
    size_t key = 0;
    if (!JsonStringBytes(cx, args.get(0).toString(), b->left, &key)) return false;
    cost += key + 1;
  }
  if (v.isString()) {
    size_t n = 0;
    if (!JsonStringBytes(cx, v.toString(), b->left, &n)) return false;
    cost += n;
  } else if (v.isNumber()) {
    cost += std::isfinite(v.toNumber()) ? fmt::formatted_size("{}", v.toNumber()) : 4;
  } else if (v.isObject()) {
    cost += 2;
  } else {
    cost += 5;
  }
  if (cost > b->left) return OverBudget(cx, b);
  b->left -= cost;
  args.rval().set(v);
  return true;
}

struct JsonText {
  std::string text;
  JsonBudget* budget;
};

bool CollectJson(const char16_t* buf, uint32_t len, void* data) {
  auto* t = static_cast<JsonText*>(data);
  AppendUtf16(t->text, buf, len);
  return t->text.size() <= t->budget->left;
}

// JSON.stringify writes a lone surrogate as an escape, which the codec refuses: it becomes U+FFFD, as a lone
// surrogate does in a text converted on its own. The escape and its replacement are of one length.
void MendLoneSurrogates(std::string& text) {
  auto unit = [&text](size_t at, unsigned* u) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    unsigned v = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      const char c = text[i];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    *u = v;
    return true;
  };
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    unsigned u = 0;
    if (!unit(i, &u)) {
      ++i;  // an escaped character: never the start of another escape
      continue;
    }
    unsigned low = 0;
    if (u >= 0xD800 && u <= 0xDBFF && unit(i + 6, &low) && low >= 0xDC00 && low <= 0xDFFF) {
      i += 11;
    } else {
      if (u >= 0xD800 && u <= 0xDFFF) text.replace(i + 2, 4, "fffd");
      i += 5;
    }
  }
}

// The plain (JSON) form of a script value: what JSON.stringify gives, decoded; null where it gives nothing. Its
// text, and what the host copies on the way, stays within the budget; past it the conversion fails with
// budget->over set, having copied nothing large.
bool FromJs(JSContext* cx, JS::HandleValue v, json::Value* out, JsonBudget* budget) {
  if (v.isNullOrUndefined()) {
    *out = nullptr;
  } else if (v.isBoolean()) {
    *out = v.toBoolean();
  } else if (v.isNumber()) {
    double d = v.toNumber();
    if (std::isfinite(d)) {
      *out = d;
    } else {
      *out = nullptr;
    }
  } else if (v.isString()) {
    std::string text;
    if (JS_GetStringLength(v.toString()) > budget->left || !Utf8Prefix(cx, v.toString(), budget->left, &text)) {
      return OverBudget(cx, budget);
    }
    budget->left -= text.size();
    *out = std::move(text);
  } else if (const Ref* ref = v.isObject() ? view::Of(&v.toObject()) : nullptr) {
    json::Value* map = Resolve(*ref);
    if (map == nullptr) {
      *out = nullptr;
    } else {
      auto bytes = static_cast<size_t>(Footprint(std::string(), *map));
      if (bytes > budget->left) return OverBudget(cx, budget);
      budget->left -= bytes;
      *out = *map;
    }
  } else if (v.isObject()) {
    JsonText text{std::string(), budget};
    JS::RootedValue value(cx, v);
    JS::RootedObject replacer(cx, JS_GetFunctionObject(js::NewFunctionWithReserved(cx, NativeJsonBudget, 2, 0, "")));
    if (!replacer) return false;
    js::SetFunctionNativeReserved(replacer, 0, JS::PrivateValue(budget));
    if (!JS_Stringify(cx, &value, replacer, JS::NullHandleValue, CollectJson, &text)) {
      if (!JS_IsExceptionPending(cx)) return OverBudget(cx, budget);  // the text itself went past it
      return false;
    }
    budget->left = text.text.size() < budget->left ? budget->left - text.text.size() : 0;
    MendLoneSurrogates(text.text);
    json::Limits limits;
    // The decoded tree costs per element, whatever the text spent on it.
    limits.max_elements = std::max<size_t>(budget->limit / 16, 1024);
    if (text.text.empty()) {
      *out = nullptr;
    } else if (Error err = json::Unmarshal(text.text, *out, limits)) {
      JS_ReportErrorUTF8(cx, "%s", err.Text().c_str());
      return false;
    }
  } else {
    *out = nullptr;  // symbols and big integers have no plain form
  }
  return true;
}

// ---- natives ----

bool NativeWrite(JSContext* cx, unsigned argc, JS::Value* vp);

// crypto.getRandomValues: fills an integer typed array from the OS random source.
bool NativeGetRandomValues(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 1 || !args[0].isObject() || !JS_IsArrayBufferViewObject(&args[0].toObject())) {
    JS_ReportErrorASCII(cx, "getRandomValues: argument is not an integer typed array");
    return false;
  }
  JSObject* view = &args[0].toObject();
  switch (JS_GetArrayBufferViewType(view)) {
    case js::Scalar::Float32:
    case js::Scalar::Float64:
    case js::Scalar::MaxTypedArrayViewType:
    case js::Scalar::Int64:
    case js::Scalar::Simd128:
      JS_ReportErrorASCII(cx, "getRandomValues: argument is not an integer typed array");
      return false;
    default:
      break;
  }
  size_t n = JS_GetArrayBufferViewByteLength(view);
  if (n > 65536) {
    JS_ReportErrorASCII(cx, "getRandomValues: more than 65536 bytes asked for");
    return false;
  }
  std::vector<unsigned char> bytes(n);
  for (size_t got = 0; got < n;) {
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      JS_ReportErrorASCII(cx, "getRandomValues: no random source");
      return false;
    }
    got += static_cast<size_t>(r);
  }
  {
    JS::AutoCheckCannotGC nogc;
    bool shared = false;
    void* data = JS_GetArrayBufferViewData(view, &shared, nogc);
    if (n > 0) std::memcpy(data, bytes.data(), n);
  }
  args.rval().set(args[0]);
  return true;
}

bool NativeSleepMill(JSContext* cx, unsigned argc, JS::Value* vp);

// The context's promise jobs. SpiderMonkey queues them while a run's code goes on; the run drains them itself,
// one at a time within its own limits, and whatever a run leaves (it failed or was stopped) is dropped before the
// thread takes its next work, so no job of one engine ever runs in another engine's call.
class PromiseJobs final : public JS::JobQueue {
 public:
  using Queue = JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>;

  explicit PromiseJobs(JSContext* cx) : queue_(std::make_unique<JS::PersistentRooted<Queue>>(cx)) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (!queue_->get().append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }
  // Only a debugger asks for this, and there is none; runs drain the queue themselves.
  void runJobs(JSContext*) override {}
  bool empty() const override { return queue_ == nullptr || head_ == queue_->get().length(); }

  // The next job in order, or null; the caller roots it before anything can collect.
  JSObject* Next() {
    Queue& q = queue_->get();
    if (head_ == q.length()) return nullptr;
    JSObject* job = q[head_++];
    if (head_ >= 1024 && head_ * 2 >= q.length()) {  // a long chain of jobs does not keep the ones that ran
      q.erase(q.begin(), q.begin() + head_);
      head_ = 0;
    }
    return job;
  }
  void Clear() {
    queue_->get().clear();
    head_ = 0;
  }
  // Lets go of the roots; before the context goes (the queue itself outlives it).
  void Release() { queue_.reset(); }

 private:
  class Saved final : public SavedJobQueue {
   public:
    Saved(JSContext* cx, PromiseJobs* owner) : owner_(owner), jobs_(cx), head_(owner->head_) {
      std::swap(jobs_.get(), owner->queue_->get());
      owner->head_ = 0;
    }
    ~Saved() override {
      std::swap(jobs_.get(), owner_->queue_->get());
      owner_->head_ = head_;
    }

   private:
    PromiseJobs* owner_;
    JS::PersistentRooted<Queue> jobs_;
    size_t head_;
  };
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override {
    auto saved = js::MakeUnique<Saved>(cx, this);
    if (!saved) JS_ReportOutOfMemory(cx);
    return saved;
  }

  std::unique_ptr<JS::PersistentRooted<Queue>> queue_;
  size_t head_ = 0;  // jobs before it have run
};

class MozHost;
struct EngineState;

// One JS thread with its context and its compiled programs.
class Worker {
 public:
  Worker(MozHost* host, size_t index, const MozOptions& opts) : host_(host), index_(index), opts_(opts) {}
  ~Worker() { Stop(); }

  // Starts the thread, which compiles the prelude and the bundles; the future tells how that went. `bundles`
  // must stay until then.
  std::future<Error> Start(const std::vector<Bundle>& bundles);
  void Stop();

  // Runs fn on the thread and waits for it, once its project has a free share of the threads. It may run for
  // limits.budget from when it starts; when ctx ends first, a run that has started is stopped and still waited for
  // (what fn touches stays the caller's until it returns), and one still queued is taken out of the queue and never
  // runs. False when it never started.
  bool Run(const Context& ctx, CallLimits limits, std::function<void()> fn, bool watched = true);
  // Queues fn without waiting (freeing an engine's script objects).
  void Post(std::function<void()> fn);

  JSContext* cx() const { return cx_; }
  Job* job() const { return job_; }
  const MozOptions& opts() const { return opts_; }
  MozHost* host() const { return host_; }
  // When the work running now began (steady clock, ns), 0 when the thread is idle.
  int64_t BusySince() const { return busy_since_.load(); }
  // On the thread: an engine's objects were let go; a full collection follows once the work queued now is done,
  // which frees their zones (nothing else would, until some later full collection).
  void CollectSoon();
  const std::vector<RefPtr<JS::Stencil>>& programs() const { return programs_; }
  JS::Stencil* prelude() const { return prelude_.get(); }

  // The thread could not set its context up: it runs none of its work.
  bool Broken() const { return broken_.load(); }
  // Work queued or running, and engines living on this thread: how busy it is.
  size_t Load() const { return load_.load(); }
  size_t Engines() const { return engines_.load(); }
  void EngineMade() { engines_.fetch_add(1); }
  void EngineGone() { engines_.fetch_sub(1); }

  // On the thread, during a run: the engine whose code runs, and the caller's maps the run may write.
  void Enter(EngineState* engine, const std::vector<std::shared_ptr<Root>>* call_roots = nullptr) {
    engine_ = engine;
    call_roots_ = call_roots;
  }
  // On the thread: whether the current run may go on; when not, the job's stop says why.
  bool InTime();
  bool MayGoOn();
  // On the thread: runs the promise jobs the current run queued, then checks the run's memory. False when one
  // failed or the run was stopped.
  bool Drain();
  // On the thread: a host map of the current run grew by `bytes`. False when that took the run past its memory.
  bool HostGrew(int64_t bytes);
  // On the thread: an engine was made or freed here; the context's heap limit follows.
  void EngineBuilt();
  void EngineFreed();

  // Stops the job (if it is still the one asked for) and wakes it.
  static void StopJob(Worker* w, Job* job, int reason);
  // On the thread, during a run of the engine: what it holds now.
  int64_t BytesOf(EngineState* engine) {
    // The caller's maps are the caller's: not counted, and gone by the end of a call.
    EngineState* was = engine_;
    const auto* roots = call_roots_;
    engine_ = engine;
    call_roots_ = nullptr;
    int64_t n = engineBytes();
    engine_ = was;
    call_roots_ = roots;
    return n;
  }

 private:
  void loop(const std::vector<Bundle>* bundles, std::promise<Error>* started);
  Error setUp(const std::vector<Bundle>& bundles);
  void tearDown();
  bool overMemory();
  int64_t engineBytes();
  // Stops the current run for its memory when it is past it.
  bool stopIfOverMemory();
  void sizeHeap();
  static void OnGC(JSContext* cx, JSGCStatus status, JS::GCReason reason, void* data);

  MozHost* host_;
  size_t index_;
  MozOptions opts_;
  std::promise<Error> started_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<JobPtr> queue_;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::atomic<size_t> load_{0};
  std::atomic<size_t> engines_{0};
  std::atomic<int64_t> busy_since_{0};
  std::atomic<bool> broken_{false};

  // Owned by the thread.
  JSContext* cx_ = nullptr;
  Job* job_ = nullptr;
  EngineState* engine_ = nullptr;
  size_t built_ = 0;              // engines living on the thread
  bool collect_queued_ = false;   // a collection is queued
  bool memory_suspect_ = false;   // a collection left the current engine past its memory: look again
  bool counting_memory_ = false;  // a memory check runs (and may collect)
  int64_t host_growth_ = 0;       // what host maps grew by since the last check
  const std::vector<std::shared_ptr<Root>>* call_roots_ = nullptr;
  std::unique_ptr<PromiseJobs> jobs_;
  std::vector<RefPtr<JS::Stencil>> programs_;
  RefPtr<JS::Stencil> prelude_;
};

class MozHost final : public EngineHost {
 public:
  explicit MozHost(const MozOptions& opts) : opts_(opts) {
    if (opts_.threads == 0) opts_.threads = DefaultThreads();
    if (opts_.project_threads == 0) opts_.project_threads = DefaultProjectThreads(opts_.threads);
    g_live_hosts.fetch_add(1);
  }
  ~MozHost() override;

  Error Start(const std::vector<Bundle>& bundles);
  Result<EnginePtr> NewEngine(const Context& ctx, CallLimits limits) override;
  size_t Running() const override;
  size_t Waiting() const override;

  // Takes one of the project's share of the threads, waiting behind the project's earlier work for it. False when
  // ctx ended first.
  bool TakeShare(const Context& ctx, const std::string& project);
  void GiveShare(const std::string& project);

  // The watchdog learns which job each thread runs.
  void Running(Worker* w, const JobPtr& job);
  // Whether a thread other than `besides` has nothing to do, or one more may start.
  bool IdleThread(const Worker* besides) const {
    const size_t n = started_.load(std::memory_order_acquire);
    if (n < workers_.size()) return true;
    for (size_t i = 0; i < n; ++i) {
      const Worker* w = workers_[i].get();
      if (w != besides && !w->Broken() && w->Load() == 0) return true;
    }
    return false;
  }

 private:
  void watch();
  // Where a new engine goes: a started thread that runs and holds nothing, else a thread started for it while
  // the bound allows, else the least busy. Null when no thread could start.
  Worker* leastBusy();
  // Starts the next thread unless another caller has just started one since `seen` were started; that one then.
  Worker* startNext(size_t seen);

  MozOptions opts_;
  // The bound's threads, started in order when needed: those below started_ run; their set is fixed.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> started_{0};
  std::mutex start_mu_;          // one start at a time
  std::vector<Bundle> bundles_;  // what each thread compiles as it starts
  std::atomic<size_t> next_{0};
  // How often a stopped run is asked again to stop.
  static constexpr Clock::duration kTick = std::chrono::milliseconds(10);

  // A project's work on the threads: what runs or is queued, and who waits for a share, first come first served.
  struct Turn {
    std::condition_variable cv;
    bool given = false;
  };
  struct Share {
    size_t taken = 0;
    std::deque<Turn*> waiting;
  };
  mutable std::mutex share_mu_;
  std::map<std::string, Share, std::less<>> shares_;  // guarded by share_mu_; projects with work only
  size_t waiting_ = 0;                                // guarded by share_mu_

  mutable std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::vector<std::pair<Worker*, JobPtr>> running_;  // guarded by watch_mu_
  bool watch_stop_ = false;                          // guarded by watch_mu_
  std::thread watchdog_;                             // guarded by watch_mu_ until the threads are gone
};

bool OnInterrupt(JSContext* cx) {
  auto* w = static_cast<Worker*>(JS_GetContextPrivate(cx));
  if (w == nullptr || w->job() == nullptr) return true;
  return w->MayGoOn();
}

bool HostMapGrew(JSContext* cx, int64_t bytes) {
  auto* w = static_cast<Worker*>(JS_GetContextPrivate(cx));
  return w == nullptr || w->HostGrew(bytes);
}

JsonBudget HostMapBudget(JSContext* cx) {
  auto* w = static_cast<Worker*>(JS_GetContextPrivate(cx));
  size_t limit = w != nullptr && w->opts().memory_limit_bytes != 0 ? w->opts().memory_limit_bytes : SIZE_MAX;
  return JsonBudget{limit, limit, "value too large for a host map"};
}

// console output: one dated line on standard error, within the run's budget of lines and bytes; what goes past it
// is counted and told in one line when the run ends. A line longer than what is left is cut.
bool NativeWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  JS::RootedString s(cx, args.length() > 0 ? JS::ToString(cx, args[0]) : JS_GetEmptyString(cx));
  if (!s) return false;
  auto* w = static_cast<Worker*>(JS_GetContextPrivate(cx));
  Job* job = w->job();
  const MozOptions& o = w->opts();
  const size_t len = JS_GetStringLength(s);
  if (job == nullptr) return true;
  if (job->console_lines >= o.console_lines || job->console_bytes >= o.console_bytes) {
    ++job->dropped_lines;
    job->dropped_chars += len;
    return true;
  }
  std::string line;
  const bool whole = Utf8Prefix(cx, s, o.console_bytes - job->console_bytes, &line);
  ++job->console_lines;
  job->console_bytes += line.size();
  if (!whole) {
    line += "…(cut)";
    job->console_bytes = o.console_bytes;  // the budget is spent: later lines are only counted
  }
  WriteDated(line);
  return true;
}

// The line that tells what a run's console dropped.
void TellDropped(const Job& job, const MozOptions& o) {
  if (job.dropped_lines == 0 && job.dropped_chars == 0) return;
  WriteDated(fmt::format("console: {} more lines dropped ({} characters) past one call's {} lines or {} bytes",
                         job.dropped_lines, job.dropped_chars, o.console_lines, o.console_bytes));
}

// apilib.SleepMill(ms): sleeps at most until the run's deadline; a run stopped meanwhile ends here.
bool NativeSleepMill(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  double ms = 0;
  if (args.length() > 0 && !JS::ToNumber(cx, args[0], &ms)) return false;
  args.rval().setUndefined();
  if (!(ms > 0)) return true;
  auto* w = static_cast<Worker*>(JS_GetContextPrivate(cx));
  Job* job = w->job();
  Clock::time_point now = Clock::now();
  Clock::time_point until = job->deadline;
  double left_ms = std::chrono::duration<double, std::milli>(job->deadline - now).count();
  if (ms < left_ms) until = now + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
  {
    std::unique_lock<std::mutex> lock(job->mu);
    job->wake.wait_until(lock, until, [job] { return job->stop.load() != kNotStopped; });
  }
  return w->InTime();
}

// ---- engines ----

// What an engine keeps on its JS thread; created and destroyed there.
struct EngineState {
  explicit EngineState(JSContext* cx) : global(cx), handler(cx), memory(cx) {}
  JS::PersistentRooted<JSObject*> global;
  JS::PersistentRooted<JS::Value> handler;
  // The engine's zone as its garbage collector counts it ("gcBytes", "mallocBytes"); of the engine's realm.
  JS::PersistentRooted<JSObject*> memory;
  json::Value state = json::Value::object();
  bool stopped = false;  // a run on it was stopped: collect at once when it goes, its heap may be large
  std::shared_ptr<Root> state_root = std::make_shared<Root>();
};

bool Worker::InTime() {
  if (job_->stop.load() != kNotStopped) return false;
  if (Clock::now() >= job_->deadline) {
    int none = kNotStopped;
    job_->stop.compare_exchange_strong(none, kTimeout);
    return false;
  }
  return true;
}

bool Worker::MayGoOn() {
  if (!InTime()) return false;
  if (memory_suspect_) {
    memory_suspect_ = false;
    return !stopIfOverMemory();
  }
  return true;
}

bool Worker::stopIfOverMemory() {
  if (!overMemory()) return false;
  int none = kNotStopped;
  job_->stop.compare_exchange_strong(none, kMemory);
  return true;
}

void Worker::OnGC(JSContext*, JSGCStatus status, JS::GCReason, void* data) {
  auto* w = static_cast<Worker*>(data);
  // After a collection (of the engine's own making, mostly), a run past its memory is asked to stop; the check
  // that decides collects first, which cannot happen in here.
  if (status != JSGC_END || w->counting_memory_ || w->job_ == nullptr || w->engine_ == nullptr) return;
  if (w->opts_.memory_limit_bytes == 0 || w->memory_suspect_ || !w->engine_->memory) return;
  if (w->engineBytes() <= static_cast<int64_t>(w->opts_.memory_limit_bytes)) return;
  w->memory_suspect_ = true;
  JS_RequestInterruptCallback(w->cx_);
}

bool Worker::HostGrew(int64_t bytes) {
  // Host maps grow without the collector knowing: checked every so often.
  constexpr int64_t kStep = int64_t{1} << 20;
  if (job_ == nullptr || opts_.memory_limit_bytes == 0) return true;
  host_growth_ += bytes;
  if (host_growth_ < kStep) return true;
  host_growth_ = 0;
  return !stopIfOverMemory();
}

void Worker::sizeHeap() {
  // Each engine may hold its own memory limit, and none may fail another's allocation: the thread's heap has room
  // for all of them beside its own limit.
  uint64_t bytes = opts_.heap_limit_bytes;
  if (opts_.memory_limit_bytes != 0) bytes += uint64_t{built_} * opts_.memory_limit_bytes;
  JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)));
}

void Worker::EngineBuilt() {
  ++built_;
  sizeHeap();
}

void Worker::EngineFreed() {
  --built_;
  sizeHeap();
}

int64_t Worker::engineBytes() {
  JSAutoRealm ar(cx_, engine_->memory);
  JS::RootedObject zone(cx_, engine_->memory);
  auto read = [&](const char* name) -> int64_t {
    JS::RootedValue v(cx_);
    if (!JS_GetProperty(cx_, zone, name, &v)) {
      JS_ClearPendingException(cx_);
      return 0;
    }
    return v.isNumber() ? static_cast<int64_t>(v.toNumber()) : 0;
  };
  int64_t bytes = read("gcBytes") + read("mallocBytes") + std::max<int64_t>(engine_->state_root->bytes, 0);
  if (call_roots_ != nullptr) {
    for (const auto& r : *call_roots_) bytes += std::max<int64_t>(r->bytes, 0);
  }
  return bytes;
}

bool Worker::overMemory() {
  if (opts_.memory_limit_bytes == 0 || engine_ == nullptr || !engine_->memory) return false;
  counting_memory_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{counting_memory_};
  const auto limit = static_cast<int64_t>(opts_.memory_limit_bytes);
  if (engineBytes() <= limit) return false;
  // Garbage is not held: collect the engine's zone and count again.
  if (JS::IsIncrementalGCInProgress(cx_)) JS::FinishIncrementalGC(cx_, JS::GCReason::API);
  JS::PrepareZoneForGC(cx_, JS::GetObjectZone(engine_->global));
  JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
  return engineBytes() > limit;
}

bool Worker::Drain() {
  for (;;) {
    if (!InTime()) return false;
    JS::RootedObject fn(cx_, jobs_->Next());
    if (!fn) break;
    JSAutoRealm ar(cx_, fn);
    JS::RootedValue rval(cx_);
    if (!JS::Call(cx_, JS::UndefinedHandleValue, fn, JS::HandleValueArray::empty(), &rval)) return false;
  }
  jobs_->Clear();
  JS::ClearKeptObjects(cx_);
  // A run that ends past its memory fails: no engine stays cached holding more than it may.
  return !stopIfOverMemory();
}

void Worker::CollectSoon() {
  if (collect_queued_) return;
  collect_queued_ = true;
  Post([this] {
    collect_queued_ = false;
    if (JS::IsIncrementalGCInProgress(cx_)) JS::FinishIncrementalGC(cx_, JS::GCReason::API);
    JS::PrepareForFullGC(cx_);
    JS::NonIncrementalGC(cx_, JS::GCOptions::Shrink, JS::GCReason::API);
    // The zones' malloc'd memory goes back to the allocator, which keeps it unless asked.
    malloc_trim(0);
  });
}

void Worker::StopJob(Worker* w, Job* job, int reason) {
  int none = kNotStopped;
  job->stop.compare_exchange_strong(none, reason);
  JS_RequestInterruptCallback(w->cx_);
  std::lock_guard<std::mutex> g(job->mu);
  job->wake.notify_all();
}

std::future<Error> Worker::Start(const std::vector<Bundle>& bundles) {
  auto f = started_.get_future();
  thread_ = std::thread([this, &bundles] { loop(&bundles, &started_); });
  return f;
}

void Worker::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Worker::Post(std::function<void()> fn) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(job));
    load_.fetch_add(1);
  }
  cv_.notify_one();
}

bool Worker::Run(const Context& ctx, CallLimits limits, std::function<void()> fn, bool watched) {
  const std::string project = limits.project;
  if (!project.empty() && !host_->TakeShare(ctx, project)) return false;
  struct Give {
    MozHost* host;
    const std::string& project;
    ~Give() {
      if (!project.empty()) host->GiveShare(project);
    }
  } give{host_, project};
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  job->limits = std::move(limits);
  job->waited = true;
  job->watched = watched;
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(job);
    load_.fetch_add(1);
  }
  cv_.notify_one();
  std::unique_lock<std::mutex> lock(job->mu);
  if (!ctx.Wait(lock, job->done_cv, [&] { return job->done; })) {
    lock.unlock();
    // Still queued: it leaves the queue and never runs, so the caller goes at once.
    {
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = std::find(queue_.begin(), queue_.end(), job); it != queue_.end()) {
        queue_.erase(it);
        load_.fetch_sub(1);
        return false;
      }
    }
    StopJob(this, job.get(), ctx.Err() == ContextErr::kDeadlineExceeded ? kDeadlineExceeded : kCanceled);
    lock.lock();
    job->done_cv.wait(lock, [&] { return job->done; });
  }
  return job->ran;
}

void Worker::loop(const std::vector<Bundle>* bundles, std::promise<Error>* started) {
  pthread_setname_np(pthread_self(), fmt::format("js-{}", index_).c_str());
  Error err = setUp(*bundles);
  bool ok = !err;
  broken_.store(!ok);
  started->set_value(std::move(err));  // bundles and started are the starter's: not touched after this
  for (;;) {
    JobPtr job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // A job stopped before it started does not run.
    if (ok && job->stop.load() == kNotStopped) {
      job->deadline = DeadlineOf(job->limits, Clock::now());
      job->ran = true;
      job_ = job.get();
      memory_suspect_ = false;
      host_growth_ = 0;
      bool watched = job->waited && job->watched;
      if (watched) host_->Running(this, job);
      if (job->waited) busy_since_.store(Clock::now().time_since_epoch().count());
      job->fn();
      busy_since_.store(0);
      TellDropped(*job, opts_);
      // What the run left is dropped here, whatever became of it.
      jobs_->Clear();
      Enter(nullptr);
      if (watched) host_->Running(this, nullptr);
      job_ = nullptr;
    }
    job->fn = nullptr;  // let go of what the work held, on this thread
    load_.fetch_sub(1);
    {
      std::lock_guard<std::mutex> g(job->mu);
      job->done = true;
    }
    job->done_cv.notify_all();
  }
  tearDown();
}

Error Worker::setUp(const std::vector<Bundle>& bundles) {
  cx_ = JS_NewContext(opts_.heap_limit_bytes);
  if (cx_ == nullptr) return errors::New("JS_NewContext failed");
  JS_SetContextPrivate(cx_, this);
  JS_SetNativeStackQuota(cx_, opts_.stack_quota_bytes);
  jobs_ = std::make_unique<PromiseJobs>(cx_);
  JS::SetJobQueue(cx_, jobs_.get());
  if (!JS::InitSelfHostedCode(cx_)) return errors::New("JS context set-up failed");
  if (!JS_AddInterruptCallback(cx_, OnInterrupt)) return errors::New("JS interrupt callback set-up failed");
  JS_SetGCCallback(cx_, OnGC, this);
  sizeHeap();
  if (opts_.memory_limit_bytes != 0) {
    // Memory is looked at when an engine collects: its zone collects as it grows by a quarter of the limit, not
    // only after SpiderMonkey's usual tens of megabytes.
    auto quarter_mb = static_cast<uint32_t>(std::max<size_t>(opts_.memory_limit_bytes >> 22, 1));
    for (JSGCParamKey key : {JSGC_ALLOCATION_THRESHOLD, JSGC_MALLOC_THRESHOLD_BASE}) {
      JS_SetGCParameter(cx_, key, std::min(JS_GetGCParameter(cx_, key), quarter_mb));
    }
  }

  // Compiling needs a realm; this one holds nothing else.
  JS::RealmOptions realm_opts;
  JS::RootedObject global(cx_, JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, realm_opts));
  if (!global) return errors::New("JS global set-up failed");
  JSAutoRealm ar(cx_, global);
  auto compile = [&](const std::string& path, std::string_view text, RefPtr<JS::Stencil>* out) -> Error {
    JS::CompileOptions copts(cx_);
    copts.setFileAndLine(path.c_str(), 1);
    JS::SourceText<mozilla::Utf8Unit> src;
    if (!src.init(cx_, text.data(), text.size(), JS::SourceOwnership::Borrowed)) {
      return errors::New(fmt::format("compile {} err,{}", path, TakeExceptionText(cx_)));
    }
    *out = JS::CompileGlobalScriptToStencil(cx_, copts, src);
    if (!*out) return errors::New(fmt::format("compile {} err,{}", path, TakeExceptionText(cx_)));
    return nullptr;
  };
  if (Error err = compile("prelude.js", kJsrunPrelude, &prelude_)) return err;
  for (const auto& b : bundles) {
    RefPtr<JS::Stencil> s;
    if (Error err = compile(b.path, b.text, &s)) return err;
    programs_.push_back(std::move(s));
  }
  return nullptr;
}

void Worker::tearDown() {
  programs_.clear();
  prelude_ = nullptr;
  if (jobs_) jobs_->Release();
  if (cx_ != nullptr) JS_DestroyContext(cx_);
  cx_ = nullptr;
  jobs_.reset();
}

class MozEngine final : public Engine {
 public:
  MozEngine(Worker* w, std::unique_ptr<EngineState> st) : w_(w), st_(std::move(st)) { w_->EngineMade(); }
  ~MozEngine() override {
    EngineState* st = st_.release();
    Worker* w = w_;
    auto free = [st, w] {
      st->state_root->target = nullptr;
      bool stopped = st->stopped;
      delete st;
      w->EngineGone();
      w->EngineFreed();
      if (stopped) {
        JS_GC(w->cx());
      } else {
        w->CollectSoon();
      }
    };
    // A stopped engine may hold much of the memory limit: it is gone before its last user goes on.
    if (st->stopped) {
      w_->Run(Context::Background(), CallLimits{}, free, /*watched=*/false);
    } else {
      w_->Post(free);
    }
  }

  Error Load(const Context& ctx, CallLimits limits, std::string_view text) override;
  Result<ScriptValue> Call(const Context& ctx, CallLimits limits, std::span<json::Value> args) override;
  Error SetGlobal(std::string_view name, const json::Value& value) override;
  size_t Bytes() const override { return bytes_.load(); }
  bool Stuck() const override;
  void TakeState(Engine& from) override {
    auto& other = static_cast<MozEngine&>(from);
    st_->state = std::move(other.st_->state);
    other.st_->state = json::Value::object();
    st_->state_root->bytes = other.st_->state_root->bytes;
    other.st_->state_root->bytes = 0;
  }

 private:
  // On the thread, at the end of each run that was not stopped.
  struct Measure {
    MozEngine* e;
    ~Measure() {
      Job* job = e->w_->job();
      if (!e->st_->memory || job == nullptr || job->stop.load() != kNotStopped) return;
      e->bytes_.store(static_cast<size_t>(std::max<int64_t>(e->w_->BytesOf(e->st_.get()), 0)));
    }
  };
  // Read by the engine's free task, queued after this.
  void markStopped(const Error& err) {
    if (const Fault* f = err.As<Fault>(); f != nullptr && f->broken()) st_->stopped = true;
  }

  Worker* w_;
  std::unique_ptr<EngineState> st_;  // touched on w_'s thread only (and by TakeState, between runs)
  std::atomic<size_t> bytes_{0};
};

// A thread is held when its work has run this long; shorter work is waited for.
constexpr Clock::duration kHeldAfter = std::chrono::milliseconds(100);

bool MozEngine::Stuck() const {
  const int64_t since = w_->BusySince();
  if (since == 0 || Clock::now().time_since_epoch().count() - since < std::chrono::nanoseconds(kHeldAfter).count()) {
    return false;
  }
  return w_->host()->IdleThread(w_);
}

std::string ResultTooLarge(size_t limit) { return fmt::format("result too large: more than {} bytes", limit); }

// The fault of a failed run on the current job: a stopped run has no exception and breaks the engine.
Error RunFault(JSContext* cx, Job* job, FaultKind kind) {
  if (int reason = job->stop.load(); reason != kNotStopped) {
    JS_ClearPendingException(cx);
    return Error(std::make_shared<Fault>(kind, StopText(reason), true, CauseOf(reason)));
  }
  if (!JS_IsExceptionPending(cx)) {
    return Error(std::make_shared<Fault>(kind, "script stopped (out of memory)", true, StopCause::kMemory));
  }
  return Error(std::make_shared<Fault>(kind, TakeExceptionText(cx), false));
}

// The fault of work that never started: the caller's context ended while it waited for the thread.
Error NotRunFault(const Context& ctx, FaultKind kind) {
  int reason = ctx.Err() == ContextErr::kDeadlineExceeded ? kDeadlineExceeded : kCanceled;
  return Error(std::make_shared<Fault>(kind, StopText(reason), false, CauseOf(reason)));
}

Error MozEngine::Load(const Context& ctx, CallLimits limits, std::string_view text) {
  Error out;
  bool ran = w_->Run(ctx, limits, [&] {
    JSContext* cx = w_->cx();
    Measure measured{this};
    w_->Enter(st_.get());
    JSAutoRealm ar(cx, st_->global);
    JS::CompileOptions copts(cx);
    copts.setFileAndLine("", 1);
    JS::SourceText<mozilla::Utf8Unit> src;
    JS::RootedValue rval(cx);
    if (!src.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed) ||
        !JS::Evaluate(cx, copts, src, &rval) || !w_->Drain()) {
      out = RunFault(cx, w_->job(), FaultKind::kScript);
      return;
    }
    JS::RootedValue h(cx);
    if (!JS_GetProperty(cx, st_->global, "handler", &h)) {
      out = RunFault(cx, w_->job(), FaultKind::kScript);
      return;
    }
    if (!h.isObject() || !JS::IsCallable(&h.toObject())) {
      out = Error(std::make_shared<Fault>(FaultKind::kNoHandler, kHandlerMissing, false));
      return;
    }
    st_->handler = h;
  });
  if (!ran) return NotRunFault(ctx, FaultKind::kScript);
  markStopped(out);
  return out;
}

Result<ScriptValue> MozEngine::Call(const Context& ctx, CallLimits limits, std::span<json::Value> args) {
  Result<ScriptValue> out;
  bool ran = w_->Run(ctx, limits, [&] {
    JSContext* cx = w_->cx();
    Job* job = w_->job();
    Measure measured{this};
    // Views on the caller's maps reach them only during this call.
    std::vector<std::shared_ptr<Root>> roots;
    roots.reserve(args.size());
    struct Detach {
      std::vector<std::shared_ptr<Root>>& roots;
      ~Detach() {
        for (auto& r : roots) r->target = nullptr;
      }
    } detach{roots};
    w_->Enter(st_.get(), &roots);
    JSAutoRealm ar(cx, st_->global);
    JS::RootedValueVector argv(cx);
    JS::RootedValue v(cx);
    for (auto& a : args) {
      if (a.is_object()) {
        roots.push_back(std::make_shared<Root>(Root{&a}));
        JSObject* view = view::New(cx, Ref{roots.back(), {}});
        if (view == nullptr) {
          out = RunFault(cx, job, FaultKind::kThrown);
          return;
        }
        v.setObject(*view);
      } else if (!ToJs(cx, a, &v, nullptr, nullptr)) {
        out = RunFault(cx, job, FaultKind::kThrown);
        return;
      }
      if (!argv.append(v)) {
        out = RunFault(cx, job, FaultKind::kThrown);
        return;
      }
    }
    JS::RootedValue fn(cx, st_->handler);
    JS::RootedValue rval(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray(argv), &rval) || !w_->Drain()) {
      out = RunFault(cx, job, FaultKind::kThrown);
      return;
    }
    ScriptValue sv;
    sv.undefined = rval.isUndefined();
    // The result is bounded before anything of it is copied; past the bound the call fails, the engine is fine.
    const size_t limit = w_->opts().result_limit_bytes != 0 ? w_->opts().result_limit_bytes : SIZE_MAX;
    auto too_large = [&] {
      JS_ClearPendingException(cx);
      return Error(std::make_shared<Fault>(FaultKind::kThrown, ResultTooLarge(limit), false));
    };
    JsonBudget budget{limit, limit, "result too large"};
    if (!FromJs(cx, rval, &sv.value, &budget)) {
      out = budget.over && job->stop.load() == kNotStopped ? too_large() : RunFault(cx, job, FaultKind::kThrown);
      return;
    }
    if (rval.isString()) {
      sv.text = sv.value.get<std::string>();
    } else if (JS::RootedString s(cx, JS::ToString(cx, rval)); s) {
      if (JS_GetStringLength(s) > limit || !Utf8Prefix(cx, s, limit, &sv.text)) {
        out = too_large();
        return;
      }
    } else if (job->stop.load() != kNotStopped) {
      out = RunFault(cx, job, FaultKind::kThrown);
      return;
    } else {
      JS_ClearPendingException(cx);  // a symbol, or a toString that throws: no text
    }
    out = std::move(sv);
  });
  if (!ran) return Result<ScriptValue>(NotRunFault(ctx, FaultKind::kThrown));
  markStopped(out.err);
  return out;
}

Error MozEngine::SetGlobal(std::string_view name, const json::Value& value) {
  Error out;
  w_->Run(Context::Background(), CallLimits{}, [&] {
    JSContext* cx = w_->cx();
    JSAutoRealm ar(cx, st_->global);
    JS::RootedValue v(cx);
    JS::RootedString s(cx, NewString(cx, name));
    JS::RootedId id(cx);
    if (!s || !JS_StringToId(cx, s, &id) || !ToJs(cx, value, &v, nullptr, nullptr) ||
        !JS_SetPropertyById(cx, st_->global, id, v)) {
      out = RunFault(cx, w_->job(), FaultKind::kState);
    }
  });
  return out;
}

// Sets global `to` to the value of global `from` (or its member); a failure is left alone.
void Alias(JSContext* cx, JS::HandleObject global, const char* to, const char* from, const char* member = nullptr) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, global, from, &v)) {
    JS_ClearPendingException(cx);
    return;
  }
  if (member != nullptr) {
    if (!v.isObject()) return;
    JS::RootedObject obj(cx, &v.toObject());
    if (!JS_GetProperty(cx, obj, member, &v)) {
      JS_ClearPendingException(cx);
      return;
    }
  }
  if (!JS_SetProperty(cx, global, to, v)) JS_ClearPendingException(cx);
}

Worker* MozHost::leastBusy() {
  // Ties go round the threads, so engines built one after another spread over them.
  const size_t n = started_.load(std::memory_order_acquire);
  Worker* best = nullptr;
  if (n > 0) {
    const size_t first = next_.fetch_add(1) % n;
    for (size_t i = 0; i < n; ++i) {
      Worker* w = workers_[(first + i) % n].get();
      if (w->Broken()) continue;
      if (best == nullptr || std::pair(w->Load(), w->Engines()) < std::pair(best->Load(), best->Engines())) best = w;
    }
  }
  if (best != nullptr && best->Load() == 0 && best->Engines() == 0) return best;
  if (n < workers_.size()) {
    if (Worker* w = startNext(n)) return w;
  }
  return best;
}

Worker* MozHost::startNext(size_t seen) {
  std::lock_guard<std::mutex> g(start_mu_);
  const size_t n = started_.load();
  if (n > seen) return workers_[n - 1].get();
  if (n == workers_.size()) return nullptr;
  // Work posted now waits in the thread's queue while it compiles; Start checked that the texts compile.
  (void)workers_[n]->Start(bundles_);
  started_.store(n + 1, std::memory_order_release);
  return workers_[n].get();
}

Result<EnginePtr> MozHost::NewEngine(const Context& ctx, CallLimits limits) {
  Worker* w = leastBusy();
  if (w == nullptr) return Result<EnginePtr>(Error(std::make_shared<Fault>(FaultKind::kState, "no JS thread", false)));
  std::unique_ptr<EngineState> st;
  Error err;
  bool ran = w->Run(ctx, limits, [&] {
    JSContext* cx = w->cx();
    Job* job = w->job();
    auto state = std::make_unique<EngineState>(cx);
    JS::RealmOptions realm_opts;
    state->global = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, realm_opts);
    if (!state->global) {
      err = RunFault(cx, job, FaultKind::kState);
      return;
    }
    w->EngineBuilt();
    JSAutoRealm ar(cx, state->global);
    JS::RootedObject global(cx, state->global);
    // A failed engine is freed here, on its thread.
    auto drop = [&state, w] {
      w->Enter(nullptr);
      state->state_root->target = nullptr;
      state.reset();
      w->EngineFreed();
    };
    JS::RootedObject memory(cx, js::gc::NewMemoryInfoObject(cx));
    JS::RootedValue zone(cx);
    if (!memory || !JS_GetProperty(cx, memory, "zone", &zone) || !zone.isObject()) {
      err = RunFault(cx, job, FaultKind::kState);
      drop();
      return;
    }
    state->memory = &zone.toObject();
    w->Enter(state.get());

    // require, console and crypto
    JS::InstantiateOptions iopts;
    JS::RootedScript prelude(cx, JS::InstantiateGlobalStencil(cx, iopts, w->prelude()));
    JS::RootedValue install(cx);
    JS::RootedObject natives(cx, JS_NewPlainObject(cx));
    if (!prelude || !natives || !JS_ExecuteScript(cx, prelude, &install) ||
        !JS_DefineFunction(cx, natives, "write", NativeWrite, 1, 0) ||
        !JS_DefineFunction(cx, natives, "getRandomValues", NativeGetRandomValues, 1, 0)) {
      err = RunFault(cx, job, FaultKind::kState);
      drop();
      return;
    }
    JS::RootedValue nat(cx, JS::ObjectValue(*natives));
    JS::RootedValue ignored(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, install, JS::HandleValueArray(nat), &ignored)) {
      err = RunFault(cx, job, FaultKind::kState);
      drop();
      return;
    }

    state->state_root->target = &state->state;
    JS::RootedObject view(cx, view::New(cx, Ref{state->state_root, {}}));
    if (!view || !JS_DefineProperty(cx, global, "_state", view, JSPROP_ENUMERATE)) {
      err = RunFault(cx, job, FaultKind::kState);
      drop();
      return;
    }

    for (size_t i = 0; i < w->programs().size(); ++i) {
      JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, iopts, w->programs()[i].get()));
      JS::RootedValue rval(cx);
      if (!script || !JS_ExecuteScript(cx, script, &rval)) {
        err = RunFault(cx, job, FaultKind::kLibrary);
        drop();
        return;
      }
    }
    if (!w->Drain()) {
      err = RunFault(cx, job, FaultKind::kLibrary);
      drop();
      return;
    }

    Alias(cx, global, "_", "lodash");
    Alias(cx, global, "CryptoJS", "cryptoJs");
    Alias(cx, global, "Buffer", "Buffer", "Buffer");
    Alias(cx, global, "formulajs", "formulajsformulajs");
    Alias(cx, global, "iconv", "iconvLite");
    JS::RootedObject apilib(cx, JS_NewPlainObject(cx));
    if (!apilib || !JS_DefineFunction(cx, apilib, "SleepMill", NativeSleepMill, 1, JSPROP_ENUMERATE) ||
        !JS_DefineProperty(cx, global, "apilib", apilib, JSPROP_ENUMERATE)) {
      JS_ClearPendingException(cx);
    }
    st = std::move(state);
  });
  if (!ran) return Result<EnginePtr>(NotRunFault(ctx, FaultKind::kState));
  if (err) return Result<EnginePtr>(std::move(err));
  return Result<EnginePtr>(EnginePtr(std::make_unique<MozEngine>(w, std::move(st))));
}

size_t MozHost::Running() const {
  std::lock_guard<std::mutex> g(watch_mu_);
  return running_.size();
}

size_t MozHost::Waiting() const {
  std::lock_guard<std::mutex> g(share_mu_);
  return waiting_;
}

bool MozHost::TakeShare(const Context& ctx, const std::string& project) {
  std::unique_lock<std::mutex> lock(share_mu_);
  Share& share = shares_[project];
  if (share.taken < opts_.project_threads && share.waiting.empty()) {
    ++share.taken;
    return true;
  }
  Turn turn;
  share.waiting.push_back(&turn);
  ++waiting_;
  // The project's entry stays while anything of it waits.
  if (ctx.Wait(lock, turn.cv, [&turn] { return turn.given; })) return true;
  share.waiting.erase(std::find(share.waiting.begin(), share.waiting.end(), &turn));
  --waiting_;
  if (share.taken == 0 && share.waiting.empty()) shares_.erase(project);
  return false;
}

void MozHost::GiveShare(const std::string& project) {
  std::lock_guard<std::mutex> g(share_mu_);
  auto it = shares_.find(project);
  if (it == shares_.end()) return;
  Share& share = it->second;
  if (!share.waiting.empty()) {
    // Handed on as it is: the next waiter of the project takes this one's place.
    Turn* next = share.waiting.front();
    share.waiting.pop_front();
    --waiting_;
    next->given = true;
    next->cv.notify_one();
    return;
  }
  if (--share.taken == 0) shares_.erase(it);
}

void MozHost::Running(Worker* w, const JobPtr& job) {
  {
    std::lock_guard<std::mutex> g(watch_mu_);
    // The watchdog starts with the first watched run.
    if (job && !watchdog_.joinable() && !watch_stop_) watchdog_ = std::thread([this] { watch(); });
    auto it = std::find_if(running_.begin(), running_.end(), [w](const auto& p) { return p.first == w; });
    if (job) {
      if (it == running_.end()) {
        running_.emplace_back(w, job);
      } else {
        it->second = job;
      }
    } else if (it != running_.end()) {
      running_.erase(it);
    }
  }
  if (job) watch_cv_.notify_all();
}

void MozHost::watch() {
  pthread_setname_np(pthread_self(), "js-watchdog");
  std::unique_lock<std::mutex> lock(watch_mu_);
  while (!watch_stop_) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& [w, job] : running_) {
      if (job->stop.load() == kNotStopped && now >= job->deadline) Worker::StopJob(w, job.get(), kTimeout);
      if (job->stop.load() == kNotStopped) {
        // A running script is never interrupted but to stop it: an interrupt restarts a regular expression, and
        // a few of them fail it. Its memory is looked at when it collects and when it ends.
        next = std::min(next, job->deadline);
        continue;
      }
      // A stopped run is asked again until it is gone, so no code that still runs after the first stop goes on
      // unwatched.
      JS_RequestInterruptCallback(w->cx());
      next = std::min(next, now + kTick);
    }
    if (next == Clock::time_point::max()) {
      watch_cv_.wait(lock);
    } else {
      watch_cv_.wait_until(lock, next);
    }
  }
}

Error MozHost::Start(const std::vector<Bundle>& bundles) {
  JSInitOnce();
  bundles_ = bundles;
  for (size_t i = 0; i < opts_.threads; ++i) workers_.push_back(std::make_unique<Worker>(this, i, opts_));
  // The first JS thread starts now and compiles the texts every thread compiles, so that a broken bundle still
  // fails the start; the others start when scripts need them.
  Error err = workers_[0]->Start(bundles_).get();
  if (!err) started_.store(1, std::memory_order_release);
  return err;
}

MozHost::~MozHost() {
  workers_.clear();
  {
    std::lock_guard<std::mutex> g(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  g_live_hosts.fetch_sub(1);
}

}  // namespace

void InitEngine() { JSInitOnce(); }

size_t DefaultThreads() { return std::clamp<size_t>(exec::Cores(), 2, exec::kMaxJsThreads); }

size_t DefaultProjectThreads(size_t threads) { return threads <= 1 ? 1 : std::min(threads - 1, (threads + 1) / 2); }

Result<EngineHostPtr> NewMozHost(const MozOptions& opts, const std::vector<Bundle>& bundles) {
  auto host = std::make_unique<MozHost>(opts);
  if (Error err = host->Start(bundles)) return Result<EngineHostPtr>(std::move(err));
  return Result<EngineHostPtr>(EngineHostPtr(std::move(host)));
}

}  // namespace dms::jsrun
