// A token service for tests: tokens are "<kind>:<project>:<user>"; "expired" and any other text fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/auth/auth.h"
#include "service/errors/errors.h"

namespace dms::middleware::testing {

// Only the access token varies between instances; the expiry, token type and JSON are constants,
// so a test can learn nothing from them.
class FakeTokenInfo : public auth::TokenInfo {
 public:
  explicit FakeTokenInfo(std::string t) : token_(std::move(t)) {}
  Result<std::string> EncodeToJSON() const override { return Result<std::string>("{}"); }
  std::string GetAccessToken() const override { return token_; }
  int64_t GetExpiresAt() const override { return 0; }
  std::string GetTokenType() const override { return "Bearer"; }

 private:
  std::string token_;
};

// The two counters show how often the code under test asked for a token or a check. They are
// atomic, but fail_generate and hold_async are plain bools, so set those before another thread
// uses the object.
class FakeAuther : public auth::Auther {
 public:
  // Reports success and records nothing, so a destroyed token still parses afterwards.
  Error DestroyToken(const Context&, const std::string&) override { return nullptr; }

  Result<auth::TokenInfoPtr> GenerateToken(const Context&, const auth::Custom& custom, const std::string& project,
                                           const std::string& user) override {
    // Counted before the failure switch is looked at, so refused calls count too.
    ++generated;
    if (fail_generate) return Result<auth::TokenInfoPtr>(errors::NewResponse(401, 100010004, std::any(), "sign"));
    return Result<auth::TokenInfoPtr>(
        auth::TokenInfoPtr(new FakeTokenInfo(custom.TokenType + ":" + project + ":" + user)));
  }

  Result<auth::UserClaims> ParseUserID(const Context&, const std::string& token) override {
    ++parsed;
    if (token == "expired") {
      return Result<auth::UserClaims>(errors::NewResponse(401, 100010001, std::any(), "token is expired by 1s"));
    }
    const size_t a = token.find(':');
    // Without a first colon the search starts at npos and finds nothing; a + 1 would wrap to 0
    // there. "junk" and "a:b" both leave b at npos and are refused.
    const size_t b = token.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) return Result<auth::UserClaims>(auth::ErrInvalidToken);
    auth::UserClaims c;
    c.Custom.TokenType = token.substr(0, a);
    // Fields may be empty: "spm::u7" has a = 3 and b = 4, giving kind "spm", project "" and user
    // "u7".
    c.ProjectID = token.substr(a + 1, b - a - 1);
    c.UserID = token.substr(b + 1);
    return Result<auth::UserClaims>(std::move(c));
  }

  // With hold_async set, each check waits in `held` until the test answers it from its own thread.
  bool ParseUserIDAsync(const Context&, const std::string& token,
                        std::function<void(Result<auth::UserClaims>)> done) override {
    // On false, done is dropped uncalled and nothing is held, so AnswerNext would have nothing to
    // take.
    if (!hold_async) return false;
    std::lock_guard<std::mutex> g(held_mu);
    held.emplace_back(token, std::move(done));
    held_cv.notify_all();
    return true;
  }
  // Waits for the next held check and answers it as ParseUserID would.
  void AnswerNext() {
    std::unique_lock<std::mutex> lk(held_mu);
    held_cv.wait(lk, [&] { return !held.empty(); });
    // Moved out before the erase destroys the slot; taking the front answers checks in the order
    // they arrived.
    auto [token, done] = std::move(held.front());
    held.erase(held.begin());
    // Unlocked before done runs, because the callback may start another check, and
    // ParseUserIDAsync takes the same non-recursive mutex.
    lk.unlock();
    done(ParseUserID(Context(), token));
  }

  std::atomic<int> generated{0};
  std::atomic<int> parsed{0};
  bool fail_generate = false;
  bool hold_async = false;
  std::mutex held_mu;
  std::condition_variable held_cv;
  std::vector<std::pair<std::string, std::function<void(Result<auth::UserClaims>)>>> held;  // guarded by held_mu
};

}  // namespace dms::middleware::testing
