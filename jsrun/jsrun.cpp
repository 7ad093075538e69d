#include "jsrun/jsrun.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#ifndef DMS_JSRUN_FILES_ROOT
#define DMS_JSRUN_FILES_ROOT "."
#endif

namespace dms::jsrun {

// Whoever uses the engine holds the entry's lock; the lock is waited for with the caller's context.
struct Runner::Entry {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;   // guarded by mu: the lock
  EnginePtr vm;        // used under the lock
  std::string script;  // used under the lock
  std::string digest;  // changed under the lock and mu, read under either
  // Stopped mid-run: set under the lock and the runner's cache_mu_, together with taking it out of the cache.
  std::atomic<bool> dead{false};
  std::atomic<size_t> bytes{0};  // what the engine held after its last run; set under the lock

  // Whether the entry can serve `d` as it is, without taking the lock.
  bool Serves(const std::string& d) {
    std::lock_guard<std::mutex> g(mu);
    return !dead.load() && digest == d;
  }
  void Update(std::string text, std::string d) {
    script = std::move(text);
    std::lock_guard<std::mutex> g(mu);
    digest = std::move(d);
  }

  bool Lock(const Context& ctx) {
    std::unique_lock<std::mutex> l(mu);
    if (!ctx.Wait(l, cv, [this] { return !busy; })) return false;
    busy = true;
    return true;
  }
  void Unlock() {
    {
      std::lock_guard<std::mutex> g(mu);
      busy = false;
    }
    cv.notify_one();
  }
};

struct Runner::Slot {
  EntryPtr entry;
  std::string project;
  cache::Clock::time_point used;
  size_t bytes = 0;  // counted in the usage of the project and the total
  std::list<std::string>::iterator lru;
};

// A first build of a key that later callers of the key wait for, so one key never gets two engines.
struct Runner::Build {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;        // guarded by mu
  Result<EntryPtr> result;  // guarded by mu
  // guarded by mu: the build was stopped by the builder's own limits (its time, its context, memory), which say
  // nothing of what a waiter's own call would give
  bool retry = false;
};

namespace {

class EntryLock {
 public:
  explicit EntryLock(std::function<void()> unlock) : unlock_(std::move(unlock)) {}
  ~EntryLock() { unlock_(); }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  std::function<void()> unlock_;
};

// Project and id joined so that no two pairs give one key.
std::string CacheKey(std::string_view project, std::string_view id) {
  return fmt::format("{}:{}{}", project.size(), project, id);
}

// The failure of a call whose context ended while it waited (for an entry, a build or a JS thread).
Error ContextFault(const Context& ctx) {
  if (ctx.Err() == ContextErr::kDeadlineExceeded) {
    return Error(std::make_shared<Fault>(FaultKind::kThrown, "timeout", false, StopCause::kTime));
  }
  return Error(std::make_shared<Fault>(FaultKind::kThrown, std::string(ctx.ErrText()), false, StopCause::kCanceled));
}

bool StoppedFromOutside(const Error& err) {
  const Fault* f = err.As<Fault>();
  return f != nullptr && f->cause() != StopCause::kNone;
}

bool Broken(const Error& err) {
  const Fault* f = err.As<Fault>();
  return f != nullptr && f->broken();
}

}  // namespace

std::string DefaultFilesRoot() { return DMS_JSRUN_FILES_ROOT; }

Result<std::vector<Bundle>> ReadBundles(const std::string& root) {
  std::vector<Bundle> out;
  for (const auto& f : kBundleFiles) {
    std::string full = root + "/" + f.path;
    std::ifstream in(full, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      return Result<std::vector<Bundle>>(
          errors::New(fmt::format("read {} err,open {}: {}", f.path, full, std::strerror(errno))));
    }
    out.push_back(Bundle{f.path, text.str()});
  }
  return out;
}

std::string Runner::Digest(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

Result<std::unique_ptr<Runner>> Runner::New(Options opts) {
  std::string root = opts.files_root.empty() ? DefaultFilesRoot() : opts.files_root;
  auto bundles = ReadBundles(root);
  if (bundles.err) return Result<std::unique_ptr<Runner>>(std::move(bundles.err));
  return New(std::move(opts), bundles.value());
}

Result<std::unique_ptr<Runner>> Runner::New(Options opts, const std::vector<Bundle>& bundles) {
  auto host = NewMozHost(opts.engine, bundles);
  if (host.err) return Result<std::unique_ptr<Runner>>(std::move(host.err));
  return Result<std::unique_ptr<Runner>>(std::make_unique<Runner>(std::move(opts), std::move(host.value())));
}

Runner::Runner(Options opts, EngineHostPtr host)
    : opts_(std::move(opts)),
      host_(std::move(host)),
      handler_error_(errors::WrapResponseWithField(errors::New("脚本函数handler未找到"), 400, "", kErrNoHandler,
                                                   errors::EmptyData(), "脚本函数handler未找到")) {
  if (!opts_.now) opts_.now = [] { return cache::Clock::now(); };
  // An expired engine is gone within one more expiry, so that its memory does not wait for a long sweep.
  const auto zero = cache::Clock::duration::zero();
  cache::Clock::duration every = opts_.sweep;
  if (opts_.expiry > zero && (every <= zero || opts_.expiry < every)) every = opts_.expiry;
  if (every > cache::Clock::duration::zero()) sweeper_.emplace("jsrun-sweep", every, [this] { Sweep(); });
}

Runner::~Runner() {
  sweeper_.reset();
  Slots gone;
  {
    std::lock_guard<std::mutex> g(cache_mu_);
    gone.swap(slots_);
    lru_.clear();
    usage_.clear();
    total_ = Usage{};
  }
}

size_t Runner::CachedEngines() const {
  std::lock_guard<std::mutex> g(cache_mu_);
  return slots_.size();
}

bool Runner::expired(const Slot& s, cache::Clock::time_point now) const {
  return opts_.expiry > cache::Clock::duration::zero() && now >= s.used + opts_.expiry;
}

void Runner::dropSlot(Slots::iterator it, std::vector<EntryPtr>& gone) {
  Slot& s = it->second;
  auto u = usage_.find(s.project);
  if (u != usage_.end()) {
    u->second.engines -= 1;
    u->second.bytes -= s.bytes;
    if (u->second.engines == 0) usage_.erase(u);
  }
  total_.engines -= 1;
  total_.bytes -= s.bytes;
  lru_.erase(s.lru);
  gone.push_back(std::move(s.entry));
  slots_.erase(it);
}

void Runner::enforce(const std::string& keep, std::vector<EntryPtr>& gone) {
  for (;;) {
    const bool by_count = opts_.max_engines != 0 && total_.engines > opts_.max_engines;
    const bool by_bytes = opts_.max_engine_bytes != 0 && total_.bytes > opts_.max_engine_bytes;
    if ((!by_count && !by_bytes) || total_.engines <= 1) return;
    // The project holding the most gives up its least recently used engine: max-min fair, and a project alone
    // keeps the whole.
    const std::string* most = nullptr;
    size_t held = 0;
    for (const auto& [project, u] : usage_) {
      const size_t v = by_count ? u.engines : u.bytes;
      if (most == nullptr || v > held) {
        most = &project;
        held = v;
      }
    }
    Slots::iterator victim = slots_.end();
    for (auto k = lru_.rbegin(); k != lru_.rend(); ++k) {
      if (*k == keep) continue;
      auto it = slots_.find(*k);
      if (victim == slots_.end()) victim = it;  // the least recently used of all, if the project has no other
      if (most != nullptr && it->second.project == *most) {
        victim = it;
        break;
      }
    }
    if (victim == slots_.end()) return;
    dropSlot(victim, gone);
  }
}

void Runner::Sweep() {
  std::vector<EntryPtr> gone;  // released after the lock: an engine's destructor posts work to its thread
  std::lock_guard<std::mutex> g(cache_mu_);
  const auto now = opts_.now();
  while (!lru_.empty()) {
    auto it = slots_.find(lru_.back());
    if (!expired(it->second, now)) break;
    dropSlot(it, gone);
  }
}

CallLimits Runner::limitsFor(const Context& ctx, std::string_view project) const {
  return CallLimits{opts_.timeout, ctx.Deadline().value_or(Clock::time_point::max()), std::string(project)};
}

Error Runner::toError(const Error& err) const {
  const Fault* f = err.As<Fault>();
  if (f == nullptr) return errors::WrapResponseWithField(err, 400, "", kErrHandler, std::any(), "");
  int64_t code = kErrHandler;
  switch (f->kind()) {
    case FaultKind::kState:
      code = kErrState;
      break;
    case FaultKind::kLibrary:
      code = kErrLibrary;
      break;
    case FaultKind::kScript:
      code = kErrScript;
      break;
    case FaultKind::kNoHandler:
      return handler_error_;
    case FaultKind::kThrown:
      code = kErrHandler;
      break;
  }
  // A call that runs out of time or is canceled fails as a call, whichever step it was in.
  if (f->cause() == StopCause::kTime || f->cause() == StopCause::kCanceled) code = kErrHandler;
  return errors::WrapResponseWithField(err, 400, "", code, std::any(), "");
}

Runner::EntryPtr Runner::find(const std::string& key) {
  std::lock_guard<std::mutex> g(cache_mu_);
  auto it = slots_.find(key);
  if (it == slots_.end() || it->second.entry->dead.load() || expired(it->second, opts_.now())) return nullptr;
  return it->second.entry;
}

bool Runner::touch(const std::string& key, const std::string& project, const EntryPtr& e) {
  std::vector<EntryPtr> gone;
  std::lock_guard<std::mutex> g(cache_mu_);
  if (e->dead.load()) return false;
  auto it = slots_.find(key);
  if (it != slots_.end() && it->second.entry != e) {
    dropSlot(it, gone);
    it = slots_.end();
  }
  if (it == slots_.end()) {
    lru_.push_front(key);
    it = slots_.emplace(key, Slot{e, project, opts_.now(), 0, lru_.begin()}).first;
    usage_[project].engines += 1;
    total_.engines += 1;
  } else {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    it->second.used = opts_.now();
  }
  const size_t bytes = e->bytes.load();
  Usage& u = usage_[project];
  u.bytes = u.bytes - it->second.bytes + bytes;
  total_.bytes = total_.bytes - it->second.bytes + bytes;
  it->second.bytes = bytes;
  enforce(key, gone);
  return true;
}

void Runner::kill(const std::string& key, const EntryPtr& e) {
  std::vector<EntryPtr> gone;
  std::lock_guard<std::mutex> g(cache_mu_);
  e->dead.store(true);
  auto it = slots_.find(key);
  if (it != slots_.end() && it->second.entry == e) dropSlot(it, gone);
}

void Runner::moveIfStuck(const Context& ctx, const CallLimits& limits, Entry& e) {
  if (!e.vm->Stuck()) return;
  CallLimits setup = limits;
  setup.budget = Clock::duration::max();
  auto vm = host_->NewEngine(ctx, setup);
  if (vm.err) return;
  // The script's top-level code runs again there; what it keeps in `_state` goes along.
  if (Error err = vm.value()->Load(ctx, limits, e.script)) return;
  vm.value()->TakeState(*e.vm);
  e.vm = std::move(vm.value());  // the old engine is freed on its thread once that is free
}

Result<EnginePtr> Runner::GetVm(const Context& ctx) {
  auto vm = host_->NewEngine(ctx, limitsFor(ctx, ""));
  if (vm.err) return Result<EnginePtr>(toError(vm.err));
  return vm;
}

Result<ScriptValue> Runner::Run(const Context& ctx, std::string_view project, std::string_view script,
                                std::span<json::Value> args) {
  return RunByIdAndScript(ctx, project, Digest(script), script, args);
}

Result<ScriptValue> Runner::RunByIdAndScript(const Context& ctx, std::string_view project, std::string_view id,
                                             std::string_view script, std::span<json::Value> args) {
  // The limit is the script's own time: waiting for the entry, its build or a JS thread is bounded by ctx alone.
  CallLimits limits = limitsFor(ctx, project);
  std::string key = CacheKey(project, id);
  std::string digest = Digest(script);
  // An entry found dead (stopped by another call while this one waited for it) is looked up again.
  for (;;) {
    if (ctx.Done()) return Result<ScriptValue>(toError(ContextFault(ctx)));
    auto entry = getJsVm(ctx, limits, key, script, digest);
    if (entry.err) return Result<ScriptValue>(std::move(entry.err));
    EntryPtr e = std::move(entry.value());
    if (!e->Lock(ctx)) return Result<ScriptValue>(toError(ContextFault(ctx)));
    EntryLock unlock([&e] { e->Unlock(); });
    if (e->dead.load()) continue;
    moveIfStuck(ctx, limits, *e);
    auto r = e->vm->Call(ctx, limits, args);
    if (r.err && Broken(r.err)) {
      kill(key, e);
      return Result<ScriptValue>(toError(r.err));
    }
    // What the engine holds now counts against the bounds.
    e->bytes.store(e->vm->Bytes());
    touch(key, limits.project, e);
    if (r.err) return Result<ScriptValue>(toError(r.err));
    return r;
  }
}

Result<Runner::EntryPtr> Runner::getJsVm(const Context& ctx, CallLimits limits, const std::string& key,
                                         std::string_view script, const std::string& digest) {
  for (;;) {
    if (EntryPtr e = find(key)) {
      if (e->Serves(digest)) {
        if (touch(key, limits.project, e)) return Result<EntryPtr>(std::move(e));
        continue;  // stopped and dropped since it was found
      }
      if (!e->Lock(ctx)) return Result<EntryPtr>(toError(ContextFault(ctx)));
      EntryLock unlock([&e] { e->Unlock(); });
      if (e->dead.load()) continue;
      if (e->digest != digest) {
        // Another text under the same id runs on top of what the old one left in the engine.
        if (Error err = e->vm->Load(ctx, limits, script)) {
          if (Broken(err)) kill(key, e);
          return Result<EntryPtr>(toError(err));
        }
        e->Update(std::string(script), digest);
      }
      touch(key, limits.project, e);  // alive: an entry dies only under its lock, which this call holds
      return Result<EntryPtr>(e);  // a copy: the lock guard still needs e
    }

    std::shared_ptr<Build> b;
    bool mine = false;
    {
      std::lock_guard<std::mutex> g(build_mu_);
      auto it = builds_.find(key);
      if (it != builds_.end()) {
        b = it->second;
      } else if (!find(key)) {
        b = std::make_shared<Build>();
        builds_.emplace(key, b);
        mine = true;
      }
    }
    if (!b) continue;  // built and stored while this call looked
    if (mine) {
      bool retry = false;
      auto r = build(ctx, limits, key, script, digest, &retry);
      {
        std::lock_guard<std::mutex> g(build_mu_);
        builds_.erase(key);
      }
      {
        std::lock_guard<std::mutex> g(b->mu);
        b->done = true;
        b->result = r;
        b->retry = retry;
      }
      b->cv.notify_all();
      return r;
    }
    std::unique_lock<std::mutex> l(b->mu);
    if (!ctx.Wait(l, b->cv, [&b] { return b->done; })) return Result<EntryPtr>(toError(ContextFault(ctx)));
    if (!b->retry) return b->result;
    // The builder ran out of its own time or context: this call builds again under its own.
  }
}

Result<Runner::EntryPtr> Runner::build(const Context& ctx, const CallLimits& limits, const std::string& key,
                                       std::string_view script, const std::string& digest, bool* retry) {
  auto fail = [&](const Error& err) {
    *retry = StoppedFromOutside(err);
    return Result<EntryPtr>(toError(err));
  };
  // The libraries' own set-up is bounded by the caller's context only; the script's top-level code gets the limit.
  CallLimits setup = limits;
  setup.budget = Clock::duration::max();
  auto vm = host_->NewEngine(ctx, setup);
  if (vm.err) return fail(vm.err);
  if (Error err = vm.value()->Load(ctx, limits, script)) return fail(err);
  auto e = std::make_shared<Entry>();
  e->vm = std::move(vm.value());
  e->script = std::string(script);
  e->digest = digest;
  e->bytes.store(e->vm->Bytes());
  touch(key, limits.project, e);
  return Result<EntryPtr>(std::move(e));
}

}  // namespace dms::jsrun
