// The test Redis (DMS_TEST_REDIS) for the record caches: a client, a project name no other test uses, a client
// that counts the commands it forwards, and a clock moved by hand.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/cache/cache.h"
#include "service/redisdb/client.h"
#include "service/redisdb/redisdb.h"
#include "tests/support/servers.h"

namespace dms::cache::testing {

// Forwards every command to `inner` and counts it.
class CountingClient final : public redisdb::Client {
 public:
  // The inner client is shared, not copied, so commands sent through either client act on the same
  // Redis.
  explicit CountingClient(redisdb::ClientPtr inner) : inner_(std::move(inner)) {}
  int Commands() const { return n_.load(); }
  // Makes HMSET of `key` fail with `text` instead of reaching Redis.
  void FailHMSet(std::string key, std::string text) {
    // One key at a time can be made to fail: a second call replaces the first, and an empty key
    // turns the failure off.
    fail_key_ = std::move(key);
    fail_text_ = std::move(text);
  }

  // The comma operator counts first and then returns the inner result, so a command that fails is
  // counted too. The other forwarding methods follow the same pattern.
  Result<int64_t> Del(const Context& c, const std::vector<std::string>& k) override { return ++n_, inner_->Del(c, k); }
  Result<int64_t> Exists(const Context& c, const std::vector<std::string>& k) override {
    return ++n_, inner_->Exists(c, k);
  }
  Result<std::string> Get(const Context& c, const std::string& k) override { return ++n_, inner_->Get(c, k); }
  Result<int64_t> HDel(const Context& c, const std::string& k, const std::vector<std::string>& f) override {
    return ++n_, inner_->HDel(c, k, f);
  }
  Result<std::string> HGet(const Context& c, const std::string& k, const std::string& f) override {
    return ++n_, inner_->HGet(c, k, f);
  }
  Result<std::map<std::string, std::string>> HGetAll(const Context& c, const std::string& k) override {
    return ++n_, inner_->HGetAll(c, k);
  }
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& c, const std::string& k,
                                                        const std::vector<std::string>& f) override {
    return ++n_, inner_->HMGet(c, k, f);
  }
  Result<bool> HMSet(const Context& c, const std::string& k, const redisdb::FieldValues& v) override {
    // The count goes up before the check, so a write refused here still shows as a command the
    // cache tried to send.
    ++n_;
    if (!fail_key_.empty() && k == fail_key_) return errors::Plain(fail_text_);
    return inner_->HMSet(c, k, v);
  }
  Result<int64_t> HSet(const Context& c, const std::string& k, const redisdb::FieldValues& v) override {
    return ++n_, inner_->HSet(c, k, v);
  }
  Result<bool> HSetNX(const Context& c, const std::string& k, const std::string& f, const redisdb::Arg& v) override {
    return ++n_, inner_->HSetNX(c, k, f, v);
  }
  // Asking for a pipeline counts as one. Commands queued in it go straight to the inner client's
  // pipeline and are not counted.
  redisdb::PipelinerPtr Pipeline() override { return ++n_, inner_->Pipeline(); }
  Result<std::string> Set(const Context& c, const std::string& k, const redisdb::Arg& v,
                          std::chrono::milliseconds e) override {
    return ++n_, inner_->Set(c, k, v, e);
  }
  Result<bool> SetNX(const Context& c, const std::string& k, const redisdb::Arg& v,
                     std::chrono::milliseconds e) override {
    return ++n_, inner_->SetNX(c, k, v, e);
  }
  redisdb::PipelinerPtr TxPipeline() override { return ++n_, inner_->TxPipeline(); }

 private:
  redisdb::ClientPtr inner_;
  // Atomic, so that commands sent from several threads are counted without loss.
  std::atomic<int> n_{0};
  std::string fail_key_;  // set before use, by the test's own thread
  std::string fail_text_;
};

// A clock for the in-process caches, moved by hand.
class ManualClock {
 public:
  NowFunc Func() {
    // The function holds its own share of the offset, so it sees every later Advance and stays
    // valid even if the clock object is gone. Real time keeps running underneath: after
    // Advance(61s) it returns now plus 61,000,000,000 nanoseconds.
    return [o = offset_] { return Clock::now() + std::chrono::nanoseconds(o->load()); };
  }
  // Steps add up: two advances of 61 seconds put the clock 122 seconds ahead.
  void Advance(Clock::duration d) { offset_->fetch_add(std::chrono::nanoseconds(d).count()); }

 private:
  std::shared_ptr<std::atomic<int64_t>> offset_ = std::make_shared<std::atomic<int64_t>>(0);
};

// Gives each test a plain client for seeding and checking, a counting one over the same
// connection, and a key prefix of its own. TearDown deletes whatever was stored under that prefix,
// so nothing is left for a later run to find.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string addr = dms::testing::EnvOrEmpty("DMS_TEST_REDIS");
    DMS_REQUIRE_SERVER(addr.empty(), "DMS_TEST_REDIS is not set");
    redisdb::Redis cfg;
    cfg.Addrs = {addr};
    auto cli = redisdb::NewRedisDB(cfg);
    ASSERT_FALSE(cli.err) << cli.err.Text();
    // Until this line real_ is null. TearDown depends on that, because gtest calls it even when
    // SetUp stopped early.
    real_ = std::move(cli.value());
    counting_ = std::make_shared<CountingClient>(real_);
    static std::atomic<int> seq{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id separates test programs running side by side, and the sequence number
    // separates repeated SetUp calls within one test, which the test name alone would not. The
    // names look like t4242-3-SomeTest.
    project_ = std::string("t") + std::to_string(getpid()) + "-" + std::to_string(++seq) + "-" + info->name();
  }
  void TearDown() override {
    if (real_) {
      // Every key of this test's project.
      auto p = real_->Pipeline();
      // The client interface has no KEYS method, so the command goes through a pipeline. The reply
      // object is filled by Exec and must not be read before it.
      auto keys = p->Do({"KEYS", project_ + ":*"});
      (void)p->Exec(ctx_);
      // DEL without a key is an error in Redis, so an empty list is skipped.
      if (keys->ok() && !keys->value().elements.empty()) {
        std::vector<std::string> names;
        for (const auto& e : keys->value().elements) names.push_back(e.str);
        (void)real_->Del(ctx_, names);
      }
    }
  }

  std::map<std::string, std::string> Hash(const std::string& key) {
    // Redis answers HGETALL on a missing key with no fields, so an absent hash comes back as an
    // empty map and not as an error.
    auto r = real_->HGetAll(ctx_, key);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value();
  }
  // Every hash of the project, by key.
  std::map<std::string, std::map<std::string, std::string>> Snapshot() {
    std::map<std::string, std::map<std::string, std::string>> out;
    auto p = real_->Pipeline();
    auto keys = p->Do({"KEYS", project_ + ":*"});
    EXPECT_FALSE(p->Exec(ctx_));
    // Each key found is read with HGETALL, so this suits projects whose keys are all hashes; a key
    // holding a text would fail the expectation in Hash.
    for (const auto& e : keys->value().elements) out[e.str] = Hash(e.str);
    return out;
  }

  Context ctx_;
  redisdb::ClientPtr real_;
  std::shared_ptr<CountingClient> counting_;
  std::string project_;
  ManualClock clock_;
};

// A client of a port where nothing listens.
inline redisdb::ClientPtr Unreachable() {
  redisdb::Options o;
  // A refused connection normally fails at once; the limit bounds the wait where the attempt is
  // silently dropped instead.
  o.dial_timeout = std::chrono::seconds(2);
  return std::make_shared<redisdb::RedisClient>("127.0.0.1:1", o);
}

}  // namespace dms::cache::testing
