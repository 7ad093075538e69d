#include "service/httpx/context.h"

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace dms::httpx {

namespace http = boost::beast::http;

namespace {

// The mark Inline and InlineUnless leave on a handler, found again through std::function::target.
struct InlineHandler {
  Handler h;
  std::function<bool(const Ctx&)> blocks;   // empty: never blocks
  Prefetch prefetch;                        // empty: none
  std::function<bool(const Ctx&)> refuses;  // empty: always runs the handlers behind it
  void operator()(Ctx& c) const { h(c); }
};

}  // namespace

Handler Inline(Handler h) {
  if (h.target<InlineHandler>() != nullptr) return h;
  return InlineHandler{std::move(h), nullptr, nullptr, nullptr};
}

Handler InlineUnless(std::function<bool(const Ctx&)> blocks, Handler h) {
  return InlineHandler{std::move(h), std::move(blocks), nullptr, nullptr};
}

Handler InlineUnless(std::function<bool(const Ctx&)> blocks, Handler h, Prefetch prefetch) {
  return InlineHandler{std::move(h), std::move(blocks), std::move(prefetch), nullptr};
}

Handler InlineUnless(std::function<bool(const Ctx&)> blocks, Handler h, Prefetch prefetch,
                     std::function<bool(const Ctx&)> refuses) {
  return InlineHandler{std::move(h), std::move(blocks), std::move(prefetch), std::move(refuses)};
}

bool MayBlock(const Handler& h, const Ctx& c) {
  const auto* m = h.target<InlineHandler>();
  if (m == nullptr) return true;
  return m->blocks && m->blocks(c);
}

bool Ctx::PassMayBlock() const {
  if (chain_ == nullptr) return true;
  const size_t end = body_pending_ ? std::min(middlewares_, chain_->size()) : chain_->size();
  for (size_t i = 0; i < end; ++i) {
    if (MayBlock((*chain_)[i], *this)) return true;
    // A handler that answers here itself: the ones behind it do not run in this pass.
    const auto* m = (*chain_)[i].target<InlineHandler>();
    if (m != nullptr && m->refuses && m->refuses(*this)) return false;
  }
  return false;
}

bool Ctx::StartPrefetch(std::function<void()> resume) {
  if (chain_ == nullptr) return false;
  // One count per step still running, and one for this loop, so that steps that end at once do not resume early.
  struct Join {
    std::atomic<int> left{1};
    std::function<void()> resume;
  };
  std::shared_ptr<Join> join;
  bool any = false;
  const size_t end = body_pending_ ? std::min(middlewares_, chain_->size()) : chain_->size();
  for (size_t i = 0; i < end; ++i) {
    const auto* m = (*chain_)[i].target<InlineHandler>();
    if (m == nullptr || !m->prefetch) continue;
    if (!join) {
      join = std::make_shared<Join>();
      join->resume = std::move(resume);
    }
    join->left.fetch_add(1);
    if (m->prefetch(*this, [join] {
          if (join->left.fetch_sub(1) == 1) join->resume();
        })) {
      any = true;
    } else {
      join->left.fetch_sub(1);
    }
  }
  if (!any) return false;
  if (join->left.fetch_sub(1) == 1) join->resume();
  return true;
}

Ctx::Ctx(Request req, Context ctx) : req_(std::move(req)), ctx_(std::move(ctx)) {
  res_.version(req_.version());
  res_.result(http::status::ok);
  const std::string_view target(req_.target().data(), req_.target().size());
  const size_t q = target.find('?');
  raw_query_ = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto parsed = boost::urls::parse_origin_form(target);
  if (parsed) {
    path_ = std::string(parsed->path());
  } else if (auto absolute = boost::urls::parse_absolute_uri(target);
             absolute && (absolute->scheme_id() == boost::urls::scheme::http ||
                          absolute->scheme_id() == boost::urls::scheme::https)) {
    // The absolute form ("http://host/driver/..."), which a server must take as well: routed by its path.
    path_ = std::string(absolute->path());
  } else {
    path_ = std::string(target.substr(0, q));
  }
  if (path_.empty()) path_.assign(1, '/');
}

std::string Ctx::Method() const { return std::string(req_.method_string()); }

std::string Ctx::Header(std::string_view name) const {
  auto it = req_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req_.end()) return {};
  return std::string(it->value());
}

void Ctx::SetRequestHeader(std::string_view name, std::string_view value) {
  req_.set(boost::beast::string_view(name.data(), name.size()), boost::beast::string_view(value.data(), value.size()));
}

void Ctx::parseQuery() const {
  if (query_) return;
  query_.emplace();
  std::string target(1, '/');
  target.push_back('?');
  target.append(raw_query_);
  auto u = boost::urls::parse_origin_form(target);
  if (!u) {
    // An unparsable query still yields its plain key=value pairs.
    std::string_view rest = raw_query_;
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      const size_t eq = kv.find('=');
      query_->emplace_back(std::string(kv.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : std::string(kv.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return;
  }
  for (auto p : u->params()) query_->emplace_back(std::string(p.key), p.has_value ? std::string(p.value) : "");
}

std::optional<std::string> Ctx::GetQuery(std::string_view key) const {
  parseQuery();
  for (const auto& [k, v] : *query_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Ctx::Query(std::string_view key) const { return GetQuery(key).value_or(std::string()); }

std::string Ctx::Param(std::string_view key) const {
  for (const auto& [k, v] : params_) {
    if (k == key) return v;
  }
  return {};
}

void Ctx::SetHeader(std::string_view name, std::string_view value) {
  res_.set(boost::beast::string_view(name.data(), name.size()), boost::beast::string_view(value.data(), value.size()));
}

void Ctx::Data(int status, std::string_view content_type, std::string body) {
  res_.result(static_cast<unsigned>(status));
  res_.set(http::field::content_type, boost::beast::string_view(content_type.data(), content_type.size()));
  res_.body() = std::move(body);
  written_ = true;
}

void Ctx::AbortWithStatus(int status) {
  res_.result(static_cast<unsigned>(status));
  written_ = true;
  Abort();
}

// The meeting point of a suspended pass's two ends: the pass returning (the server) and the handler resuming it
// (any thread). Whichever comes second runs the answer hooks and hands the Ctx back.
struct Ctx::Suspension {
  explicit Suspension(Ctx* c) : ctx(c) {}
  static constexpr int kResumed = 1, kReturned = 2;

  void mark(int bit) {
    if ((state.fetch_or(bit, std::memory_order_acq_rel) | bit) != (kResumed | kReturned)) return;
    for (auto& fn : after) {
      try {
        fn(*ctx);
      } catch (...) {
        // A hook that fails leaves the answer as it was.
      }
    }
    after.clear();
    std::function<void()> done = std::move(answered);
    answered = nullptr;  // it holds the Ctx's owner
    if (done) done();
  }

  Ctx* const ctx;
  std::atomic<int> state{0};
  // Written before kReturned by the pass's thread, read after both bits by the thread that comes second.
  std::vector<std::function<void(Ctx&)>> after;
  std::function<void()> answered;
};

std::function<void()> Ctx::Suspend() {
  if (!suspension_) {
    index_ = kAborted;
    aborted_ = true;
    suspension_ = std::make_shared<Suspension>(this);
  }
  return [s = suspension_] { s->mark(Suspension::kResumed); };
}

void Ctx::AfterAnswer(std::function<void(Ctx&)> fn) {
  if (suspension_ && (suspension_->state.load(std::memory_order_acquire) & Suspension::kReturned) == 0) {
    suspension_->after.push_back(std::move(fn));
    return;
  }
  fn(*this);
}

bool Ctx::EndSuspendedPass(std::function<void()> answered) {
  if (!suspension_) return false;
  suspension_->answered = std::move(answered);
  suspension_->mark(Suspension::kReturned);
  return true;
}

void Ctx::WaitAnswer() {
  if (!suspension_) return;
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  auto latch = std::make_shared<Latch>();
  EndSuspendedPass([latch] {
    {
      std::lock_guard<std::mutex> l(latch->mu);
      latch->done = true;
    }
    latch->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(latch->mu);
  latch->cv.wait(l, [&] { return latch->done; });
}

void Ctx::Next() {
  if (chain_ == nullptr) return;
  const size_t end = body_pending_ ? std::min(middlewares_, chain_->size()) : chain_->size();
  for (++index_; index_ < end; ++index_) {
    (*chain_)[index_](*this);
  }
}

const std::any* Ctx::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Ctx::SetChain(const HandlersChain* chain, std::string full_path,
                   std::vector<std::pair<std::string, std::string>> params, size_t middlewares) {
  chain_ = chain;
  full_path_ = std::move(full_path);
  params_ = std::move(params);
  middlewares_ = middlewares;
  unmatched_ = 0;
  index_ = static_cast<size_t>(-1);
}

void Ctx::OwnChain(HandlersChain chain) {
  owned_ = std::move(chain);
  // The no-route and no-method answers need no body: they run whole in the head pass.
  SetChain(&owned_, {}, {}, owned_.size());
}

void Ctx::EndHeadPass(std::string body) {
  req_.body() = std::move(body);
  body_pending_ = false;
  res_ = Response();
  res_.version(req_.version());
  res_.result(http::status::ok);
  owned_.clear();
  chain_ = nullptr;
  index_ = 0;
  middlewares_ = 0;
  unmatched_ = 0;
  written_ = false;
  aborted_ = false;
}

}  // namespace dms::httpx
