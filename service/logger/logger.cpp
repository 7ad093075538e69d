// The engine: one spdlog logger with a sink of ours that writes whole lines to the current output in group
// commits, and a formatter of ours for the text and JSON entry forms.
#include "service/logger/logger.h"

#include <pthread.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "service/exec/exec.h"
#include "service/json/json.h"
#include "service/logger/rotate.h"

namespace dms::logger {
namespace {

constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// spdlog carries only the message; the level name and the fields of the entry being written travel beside it.
// The logger is synchronous, so the formatter runs on the writing thread, inside Write.
struct EntryView {
  Level level;
  const Fields* fields;
};
thread_local const EntryView* tl_entry = nullptr;

spdlog::level::level_enum toSpd(Level l) {
  switch (l) {
    case Level::kPanic:
    case Level::kFatal:
      return spdlog::level::critical;
    case Level::kError:
      return spdlog::level::err;
    case Level::kWarning:
      return spdlog::level::warn;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kTrace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level fromSpd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return Level::kTrace;
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::warn:
      return Level::kWarning;
    case spdlog::level::err:
      return Level::kError;
    case spdlog::level::critical:
      return Level::kFatal;
    default:
      return Level::kInfo;
  }
}

using Buf = spdlog::memory_buf_t;

void append(Buf& b, std::string_view s) { b.append(s.data(), s.data() + s.size()); }

// Bare in text entries: ASCII letters, digits and -._/@^+ ; anything else is quoted.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void appendTextValue(Buf& b, std::string_view s) {
  if (!needsQuoting(s)) {
    append(b, s);
    return;
  }
  b.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        append(b, "\\\"");
        break;
      case '\\':
        append(b, "\\\\");
        break;
      case '\n':
        append(b, "\\n");
        break;
      case '\r':
        append(b, "\\r");
        break;
      case '\t':
        append(b, "\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(b), "\\x{:02x}", c);
        } else {
          b.push_back(static_cast<char>(c));
        }
    }
  }
  b.push_back('"');
}

// A JSON string as the service's codec writes it, without HTML escapes; invalid UTF-8 becomes U+FFFD, so every
// line stays valid JSON.
void appendJsonString(Buf& b, std::string_view s) {
  thread_local std::string text;
  text.clear();
  json::Writer(text, false).String(s);
  append(b, text);
}

class EntryFormatter final : public spdlog::formatter {
 public:
  explicit EntryFormatter(bool json) : json_(json) {}

  void format(const spdlog::details::log_msg& msg, Buf& dest) override {
    const Level level = tl_entry != nullptr ? tl_entry->level : fromSpd(msg.level);
    std::string_view name = LevelName(level);
    std::string_view text(msg.payload.data(), msg.payload.size());
    const std::string_view time = timeText(msg.time);

    // Fields in name order; of equal names the last one wins.
    sorted_.clear();
    if (tl_entry != nullptr) {
      for (const auto& f : *tl_entry->fields) sorted_.push_back(&f);
    }
    std::stable_sort(sorted_.begin(), sorted_.end(), [](auto* a, auto* b) { return a->first < b->first; });

    if (json_) {
      append(dest, "{\"time\":");
      appendJsonString(dest, time);
      append(dest, ",\"level\":");
      appendJsonString(dest, name);
      append(dest, ",\"msg\":");
      appendJsonString(dest, text);
    } else {
      append(dest, "time=");
      appendTextValue(dest, time);
      append(dest, " level=");
      append(dest, name);
      append(dest, " msg=");
      appendTextValue(dest, text);
    }
    for (size_t i = 0; i < sorted_.size(); ++i) {
      if (i + 1 < sorted_.size() && sorted_[i + 1]->first == sorted_[i]->first) continue;
      const auto& [k, v] = *sorted_[i];
      // Fields never shadow the entry's own keys.
      const bool clash = k == "time" || k == "level" || k == "msg";
      if (json_) {
        dest.push_back(',');
        appendJsonString(dest, clash ? "fields." + k : k);
        dest.push_back(':');
        appendJsonString(dest, v);
      } else {
        dest.push_back(' ');
        if (clash) append(dest, "fields.");
        append(dest, k);
        dest.push_back('=');
        appendTextValue(dest, v);
      }
    }
    if (json_) dest.push_back('}');
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<EntryFormatter>(json_); }

 private:
  // RFC 3339 in local time, cached for the current second (each thread has its own formatter).
  std::string_view timeText(spdlog::log_clock::time_point tp) {
    const time_t t = spdlog::log_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
    if (t != cached_second_ || time_text_.empty()) {
      struct tm lt {};
      localtime_r(&t, &lt);
      char buf[40];
      size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
      time_text_.assign(buf, n);
      long off = lt.tm_gmtoff;
      if (off == 0) {
        time_text_ += 'Z';
      } else {
        char sign = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        time_text_ += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
      }
      cached_second_ = t;
    }
    return time_text_;
  }

  bool json_;
  time_t cached_second_ = 0;
  std::string time_text_;
  std::vector<const std::pair<std::string, std::string>*> sorted_;
};

constexpr auto kFlushPeriod = std::chrono::milliseconds(200);
constexpr size_t kFileBuffer = 64 * 1024;
// Accepted entries are written out once they reach this size, whatever their level.
constexpr size_t kBatchLimit = 64 * 1024;

// How long after a warning or an error the flusher writes it out. Long enough that under load the flusher wakes
// rarely (each wake-up takes a core from the threads serving requests) and full batches are written by whoever fills
// them; short enough that the file is never far behind.
constexpr auto kPromptDelay = std::chrono::milliseconds(10);

// How long a caller waiting for a running write stays awake before it sleeps.
constexpr auto kWriteSpin = std::chrono::microseconds(10);

using TimePoint = std::chrono::system_clock::time_point;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whole entries accepted and not yet written, each with where it ends in `data` and when it was logged.
struct Batch {
  struct Mark {
    size_t end;
    TimePoint time;
  };
  Buf data;
  std::vector<Mark> marks;

  bool empty() const { return marks.empty(); }
  void clear() {
    data.clear();
    marks.clear();
  }
};

class Output {
 public:
  virtual ~Output() = default;
  // Writes whole entries in order. Runs on one thread at a time (the one holding the sink's writer role).
  virtual void WriteBatch(const Batch& b) = 0;
  // True when every entry must be out by the time its call returns, whatever its level.
  virtual bool Immediate() const { return false; }
};

// Through the stream, flushed after every batch, so other users of the stream keep their order with ours.
// Standard error and terminals see every entry when its call returns, as they would unbuffered.
class StdOutput final : public Output {
 public:
  explicit StdOutput(FILE* f) : f_(f), immediate_(f == stderr || ::isatty(::fileno(f)) == 1) {}
  void WriteBatch(const Batch& b) override {
    std::fwrite(b.data.data(), 1, b.data.size(), f_);
    std::fflush(f_);
  }
  bool Immediate() const override { return immediate_; }

 private:
  FILE* f_;
  bool immediate_;
};

class FileOutput final : public Output {
 public:
  explicit FileOutput(std::unique_ptr<RotatingFile> f) : f_(std::move(f)) {}
  void WriteBatch(const Batch& b) override {
    size_t start = 0;
    for (const auto& m : b.marks) {
      // Entries are stamped before they queue for the sink, so neighbours may be out of order by a little; that
      // must not send a line back to the period just left.
      TimePoint t = m.time;
      if (t < last_ && last_ - t < std::chrono::seconds(1)) t = last_;
      last_ = t;
      f_->Write(std::string_view(b.data.data() + start, m.end - start), t);
      start = m.end;
    }
    f_->Flush();
  }

 private:
  std::unique_ptr<RotatingFile> f_;
  TimePoint last_{};
};

class FuncOutput final : public Output {
 public:
  explicit FuncOutput(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  void WriteBatch(const Batch& b) override {
    size_t start = 0;
    for (const auto& m : b.marks) {
      write_(std::string_view(b.data.data() + start, m.end - start));
      start = m.end;
    }
  }
  bool Immediate() const override { return true; }

 private:
  std::function<void(std::string_view)> write_;
};

// Held only to copy one entry or swap a batch: spinning a little beats sleeping on it.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

// Entries are formatted by the calling thread and appended to the pending batch under the sink's lock, so they never
// interleave. Warnings and errors wake the flusher, which writes them within 10 ms; the caller does not wait,
// so a request that logs its refusal costs no write of its own. Writing is a group commit: a caller whose entry must
// be out (panic and fatal, an immediate output, a full batch, or any prompt entry while no flusher runs) waits until a
// write covering its entry has completed. Whoever finds nobody writing takes the writer role
// and writes everything pending in one go, while others keep appending; callers whose entry that write covered return
// without writing. Callers that need nothing out return at once, and the flusher writes their entries later.
class EntrySink final : public spdlog::sinks::sink {
 public:
  EntrySink()
      : formatter_(std::make_unique<EntryFormatter>(false)),
        out_(std::make_unique<StdOutput>(stderr)),
        immediate_(out_->Immediate()) {}

  void log(const spdlog::details::log_msg& msg) override {
    // Formatted outside the lock, by this thread's copy of the formatter; only the copy into the batch is locked.
    thread_local Local local;
    if (local.generation != formatter_generation_.load(std::memory_order_acquire)) {
      std::lock_guard<AdaptiveMutex> g(mu_);
      local.formatter = formatter_->clone();
      local.generation = formatter_generation_.load(std::memory_order_relaxed);
    }
    local.line.clear();
    local.formatter->format(msg, local.line);

    uint64_t ticket = 0;
    bool wait = false;
    bool prompt = false;
    {
      std::lock_guard<AdaptiveMutex> g(mu_);
      Buf& data = pending_->data;
      const size_t start = data.size();
      try {
        data.append(local.line.data(), local.line.data() + local.line.size());
        pending_->marks.push_back({data.size(), msg.time});
      } catch (...) {
        data.resize(start);  // never leave half an entry behind
        throw;
      }
      ticket = appended_.load(std::memory_order_relaxed) + 1;
      appended_.store(ticket, std::memory_order_release);
      wait = immediate_ || msg.level >= commit_level_.load(std::memory_order_relaxed) || data.size() >= kBatchLimit;
      prompt = !wait && msg.level >= prompt_level_;
    }
    if (wait) {
      commit(ticket);
    } else if (prompt) {
      if (!flusher_on_.load(std::memory_order_acquire)) return commit(ticket);
      // Our entry is appended before the flag is read: when it is already set, the flusher has not yet cleared it
      // for its next write, which will carry our entry.
      if (!prompt_.exchange(true, std::memory_order_seq_cst)) {
        { std::lock_guard<std::mutex> g(wake_mu_); }
        wake_cv_.notify_one();
      }
    }
  }

  // The flusher's wait between writes: a period, or until a prompt entry arrives and then the short delay that lets
  // its neighbours join the same write.
  void AwaitFlush(std::stop_token stop, std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lk(wake_mu_);
    wake_cv_.wait_for(lk, stop, period, [&] { return prompt_.load(std::memory_order_seq_cst); });
    if (prompt_.load(std::memory_order_seq_cst) && !stop.stop_requested()) {
      lk.unlock();
      std::this_thread::sleep_for(kPromptDelay);
    }
    prompt_.store(false, std::memory_order_seq_cst);  // before the write: entries after this wake us again
  }

  // Whether a flusher writes prompt entries; without one, their callers write them.
  void SetFlusher(bool on) { flusher_on_.store(on, std::memory_order_release); }

  // Everything accepted so far is out when this returns.
  void flush() override { commit(appended_.load(std::memory_order_acquire)); }

  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    std::lock_guard<AdaptiveMutex> g(mu_);
    formatter_ = std::move(f);
    formatter_generation_.fetch_add(1, std::memory_order_release);
  }

  // Entries at `l` and above wait until they are out (panic and fatal unless changed).
  void SetCommitLevel(spdlog::level::level_enum l) { commit_level_.store(l, std::memory_order_relaxed); }

  // Returns the output it replaces, after writing to it everything it accepted.
  std::unique_ptr<Output> SetOutput(std::unique_ptr<Output> out) {
    lockWriter();
    WriterGuard guard(this);
    uint64_t target = 0;
    {
      std::lock_guard<AdaptiveMutex> g(mu_);
      std::swap(pending_, spare_);
      target = appended_.load(std::memory_order_relaxed);
      immediate_ = out->Immediate();
      std::swap(out_, out);
    }
    if (!spare_->empty()) out->WriteBatch(*spare_);
    recycleSpare();
    written_.store(target, std::memory_order_release);
    return out;
  }

 private:
  struct WriterGuard {
    explicit WriterGuard(EntrySink* s) : s(s) {}
    ~WriterGuard() { s->unlockWriter(); }
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;
    EntrySink* s;
  };

  bool tryLockWriter() {
    uint32_t idle = 0;
    return writing_.compare_exchange_strong(idle, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lockWriter() {
    while (!tryLockWriter()) sleepWhileWriting();
  }
  void unlockWriter() {
    // Dekker-style with sleepWhileWriting: either a sleeper sees the role free, or we see the sleeper. Skipping
    // the wake-up when nobody sleeps saves a system call per write.
    writing_.store(0, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) writing_.notify_all();
  }
  void sleepWhileWriting() {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    writing_.wait(1, std::memory_order_seq_cst);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Returns once entries up to `ticket` are out.
  void commit(uint64_t ticket) {
    while (written_.load(std::memory_order_acquire) < ticket) {
      if (!tryLockWriter()) {
        // A write is running; it may cover our entry, or leave the next one to us. It takes microseconds, so
        // waiting that long awake costs less than sleeping and being woken.
        if (!spinWhileWriting(ticket)) sleepWhileWriting();
        continue;
      }
      WriterGuard guard(this);
      if (written_.load(std::memory_order_acquire) < ticket) writePending();
    }
  }

  // True once the running write ends or our entry is out, false when that takes longer than a short spin.
  bool spinWhileWriting(uint64_t ticket) const {
    const auto until = std::chrono::steady_clock::now() + kWriteSpin;
    do {
      for (int i = 0; i < 32; ++i) {
        if (writing_.load(std::memory_order_relaxed) == 0 || written_.load(std::memory_order_acquire) >= ticket) {
          return true;
        }
        cpuRelax();
      }
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // Holding the writer role: writes everything pending. out_ changes only under the writer role, so it is read
  // here without the lock.
  void writePending() {
    uint64_t target = 0;
    {
      std::lock_guard<AdaptiveMutex> g(mu_);
      std::swap(pending_, spare_);
      target = appended_.load(std::memory_order_relaxed);
    }
    if (!spare_->empty()) out_->WriteBatch(*spare_);
    recycleSpare();
    written_.store(target, std::memory_order_release);
  }

  // Keeps the spare's memory for the next batch unless one huge entry made it large.
  void recycleSpare() {
    if (spare_->data.capacity() > 16 * kBatchLimit) {
      spare_ = std::make_unique<Batch>();
    } else {
      spare_->clear();
    }
  }

  // A thread's own formatter and line buffer, cloned again when the sink's formatter changes.
  struct Local {
    uint64_t generation = 0;
    std::unique_ptr<spdlog::formatter> formatter;
    Buf line;
  };

  AdaptiveMutex mu_;
  std::unique_ptr<spdlog::formatter> formatter_;  // guarded by mu_; the original the threads clone
  std::atomic<uint64_t> formatter_generation_{1};
  std::unique_ptr<Batch> pending_ = std::make_unique<Batch>();  // guarded by mu_
  std::atomic<uint64_t> appended_{0};                           // entries accepted; written under mu_
  std::unique_ptr<Output> out_;                                 // written under mu_ and the writer role
  bool immediate_;                                              // guarded by mu_
  std::atomic<spdlog::level::level_enum> commit_level_{spdlog::level::critical};
  static constexpr spdlog::level::level_enum prompt_level_ = spdlog::level::warn;

  std::mutex wake_mu_;  // only pairs the flusher's wait with its wake-up
  std::condition_variable_any wake_cv_;
  std::atomic<bool> prompt_{false};  // a prompt entry is pending and the flusher was woken for it
  std::atomic<bool> flusher_on_{false};

  std::atomic<uint32_t> writing_{0};                          // the writer role: 1 while held
  std::atomic<uint32_t> sleepers_{0};                         // callers asleep until the role is free
  std::unique_ptr<Batch> spare_ = std::make_unique<Batch>();  // the writer role's
  std::atomic<uint64_t> written_{0};                          // entries out; written under the writer role
};

struct State;
State& state();

struct State {
  State() : sink(std::make_shared<EntrySink>()), engine(std::make_shared<spdlog::logger>("dms", sink)) {
    // Gating happens before formatting, in Enabled; the engine lets everything through.
    engine->set_level(spdlog::level::trace);
    // The sink decides what must be out at once (panic and fatal), what within 10 ms (warnings and errors)
    // and what within a flush period (the rest).
    engine->flush_on(spdlog::level::off);
    engine->set_formatter(std::make_unique<EntryFormatter>(false));
  }

  // One flusher for the process, started with the first configuration and stopped at exit.
  void StartFlusher() {
    std::call_once(flusher_once, [this] {
      flusher = std::jthread([this](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "dms-logflush");
        while (!stop.stop_requested()) {
          sink->AwaitFlush(stop, kFlushPeriod);
          engine->flush();
        }
      });
      sink->SetFlusher(true);
      std::atexit([] { state().Shutdown(); });
    });
  }

  void Shutdown() {
    // Whatever is logged from here on (static destructors) is written at once.
    sink->SetFlusher(false);
    sink->SetCommitLevel(spdlog::level::trace);
    if (flusher.joinable()) {
      flusher.request_stop();
      flusher.join();
    }
    engine->flush();
  }

  std::shared_ptr<EntrySink> sink;
  std::shared_ptr<spdlog::logger> engine;
  std::mutex version_mu;
  std::string version;                      // guarded by version_mu
  std::atomic<uint64_t> version_change{0};  // bumped under version_mu with every change
  std::once_flag flusher_once;
  std::jthread flusher;
};

// Never destroyed: code running in static destructors may still log.
State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

namespace {

// Faults the execution layer catches at the top of its threads are logged like every other error.
void logFault(std::string_view thread, std::string_view what) { Errorf("线程[%s]捕获异常,继续运行: %s", thread, what); }
[[maybe_unused]] const bool kFaultsLogged = [] {
  exec::SetFaultReporter(&logFault);
  return true;
}();

}  // namespace

std::string_view LevelName(Level l) {
  int i = static_cast<int>(l);
  return (i >= 0 && i <= 6) ? kNames[i] : std::string_view("unknown");
}

bool LogHook::IsOrm() const { return name_ == "sqlstore"; }
bool LogHook::IsMongo() const { return name_ == "mongo"; }

Logger::~Logger() { Flush(); }

Result<std::unique_ptr<Logger>> NewLogger(const Log& cfg) {
  SetLevel(cfg.Level);
  SetFormatter(cfg.Format);
  State& s = state();
  s.StartFlusher();
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    RotateOptions opts;
    opts.Path = cfg.OutputFile;
    opts.RotationTime = cfg.RotationTime;
    opts.RotationSize = cfg.RotationSize;
    opts.MaxAge = cfg.MaxAge;
    opts.RotationCount = cfg.RotationCount;
    opts.BufferSize = kFileBuffer;
    auto f = RotatingFile::Open(std::move(opts));
    if (f.err) return f.err;
    (void)s.sink->SetOutput(std::make_unique<FileOutput>(std::move(f.value())));
  } else if (cfg.Output == "stderr") {
    (void)s.sink->SetOutput(std::make_unique<StdOutput>(stderr));
  } else if (cfg.Output == "stdout") {
    (void)s.sink->SetOutput(std::make_unique<StdOutput>(stdout));
  }
  return std::make_unique<Logger>();
}

void Flush() { state().engine->flush(); }

namespace {

class Override final : public OutputOverride {
 public:
  explicit Override(std::unique_ptr<Output> previous) : previous_(std::move(previous)) {}
  ~Override() override {
    Flush();
    (void)state().sink->SetOutput(std::move(previous_));
  }

 private:
  std::unique_ptr<Output> previous_;
};

}  // namespace

std::unique_ptr<OutputOverride> OverrideOutput(std::function<void(std::string_view entry)> write) {
  Flush();
  return std::make_unique<Override>(state().sink->SetOutput(std::make_unique<FuncOutput>(std::move(write))));
}

void SetFormatter(std::string_view format) {
  state().engine->set_formatter(std::make_unique<EntryFormatter>(format == "json"));
}

void SetVersion(std::string v) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.version_mu);
  s.version = std::move(v);
  s.version_change.fetch_add(1, std::memory_order_release);
}

std::string GetVersion() {
  // Every entry with a context reads it; a copy per thread spares them the lock until it changes.
  struct Cached {
    uint64_t change = UINT64_MAX;
    std::string version;
  };
  thread_local Cached cached;
  State& s = state();
  if (cached.change != s.version_change.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(s.version_mu);
    cached.version = s.version;
    cached.change = s.version_change.load(std::memory_order_relaxed);
  }
  return cached.version;
}

void Write(Level level, const Fields& fields, std::string_view msg) {
  EntryView view{level, &fields};
  const EntryView* outer = tl_entry;
  tl_entry = &view;
  state().engine->log(spdlog::source_loc{}, toSpd(level), spdlog::string_view_t(msg.data(), msg.size()));
  tl_entry = outer;
}

std::string FromTraceIDContext(const Context& ctx) { return ctx.StringValue(Context::kTraceIdKey); }
std::string FromUserIDContext(const Context& ctx) { return ctx.StringValue(Context::kUserIdKey); }
std::string FromTagContext(const Context& ctx) { return ctx.StringValue(Context::kTagKey); }
Error FromStackContext(const Context& ctx) {
  if (auto e = ctx.ValueAs<Error>(Context::kStackKey)) return *e;
  return nullptr;
}

Fields ContextFields(const Context& ctx) {
  Fields f;
  f.reserve(5);
  f.emplace_back("version", GetVersion());
  if (auto t = FromTraceIDContext(ctx); !t.empty()) f.emplace_back("trace_id", std::move(t));
  if (auto u = FromUserIDContext(ctx); !u.empty()) f.emplace_back("user_id", std::move(u));
  if (auto t = FromTagContext(ctx); !t.empty()) f.emplace_back("tag", std::move(t));
  if (auto e = FromStackContext(ctx)) f.emplace_back("stack", e.FullText());
  return f;
}

}  // namespace dms::logger
