// The wiring's ownership: what it makes is released newest first, at shutdown and after a failed start.
#include "internal/wire/wire.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "service/cron/cron.h"
#include "service/exec/threads.h"
#include "service/logger/logger.h"
#include "service/sqlstore/store.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

// The fakes answer nothing; only their lifetimes matter here.
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace dms::internal {
namespace {

using Journal = std::vector<std::string>;

// The wiring's pools and the threads each idles with.
const std::pair<std::string_view, std::size_t> kPools[] = {
    {exec::kDriverEventThread, 1},
    {exec::kReloadThread, 1},
    {exec::kCommandThread, exec::kDefaultCommandThreads},
    {exec::kRowReadThread, 1},
};

// Threads of this process named `name` now.
std::size_t threadsNamed(std::string_view name) {
  // Linux lists one directory per live thread here, and each comm file holds that thread's name
  // and a newline. A thread that ends between the listing and the open gives a stream that cannot
  // be read, so it is simply not counted.
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // getline drops the newline, so the comparison is with the whole name: a longer name that
    // merely starts with `name` does not match.
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Adds up the live threads under the four pool names, whatever their idle sizes. The count covers
// the whole process, so it reaches zero when no pool with one of these names has a thread left.
std::size_t poolThreads() {
  std::size_t n = 0;
  for (const auto& [name, count] : kPools) n += threadsNamed(name);
  return n;
}

// A Redis client whose commands return default results and whose destructor writes one entry. It
// keeps a reference to the journal, so the journal must be declared before, and outlive, whatever
// owns the client. The other fakes below work the same way.
class JournalRedis final : public redisdb::Client {
 public:
  explicit JournalRedis(Journal& j) : j_(j) {}
  ~JournalRedis() override { j_.push_back("redis"); }
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys) override { return {}; }
  Result<int64_t> Exists(const Context& ctx, const std::vector<std::string>& keys) override { return {}; }
  Result<std::string> Get(const Context& ctx, const std::string& key) override { return {}; }
  Result<int64_t> HDel(const Context& ctx, const std::string& key, const std::vector<std::string>& fields) override {
    return {};
  }
  Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) override { return {}; }
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key) override { return {}; }
  Result<std::vector<std::optional<std::string>>> HMGet(const Context& ctx, const std::string& key,
                                                        const std::vector<std::string>& fields) override {
    return {};
  }
  Result<bool> HMSet(const Context& ctx, const std::string& key, const redisdb::FieldValues& values) override {
    return {};
  }
  Result<int64_t> HSet(const Context& ctx, const std::string& key, const redisdb::FieldValues& values) override {
    return {};
  }
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                      const redisdb::Arg& value) override {
    return {};
  }
  redisdb::PipelinerPtr Pipeline() override { return {}; }
  Result<std::string> Set(const Context& ctx, const std::string& key, const redisdb::Arg& value,
                          std::chrono::milliseconds expiration) override {
    return {};
  }
  Result<bool> SetNX(const Context& ctx, const std::string& key, const redisdb::Arg& value,
                     std::chrono::milliseconds expiration) override {
    return {};
  }
  redisdb::PipelinerPtr TxPipeline() override { return {}; }

 private:
  Journal& j_;
};

// Writes "etcd" to the journal when it is destroyed; the calls report no error and touch nothing.
class JournalEtcd final : public etcd::Client {
 public:
  explicit JournalEtcd(Journal& j) : j_(j) {}
  ~JournalEtcd() override { j_.push_back("etcd"); }
  Result<etcd::GetResponse> Get(const Context& ctx, std::string_view key) override { return {}; }
  Result<etcd::GetResponse> GetPrefix(const Context& ctx, std::string_view prefix) override { return {}; }
  Result<int64_t> Put(const Context& ctx, std::string_view key, std::string_view value, int64_t lease) override {
    return {};
  }
  Result<int64_t> Delete(const Context& ctx, std::string_view key) override { return {}; }
  Result<int64_t> DeletePrefix(const Context& ctx, std::string_view prefix) override { return {}; }
  Result<etcd::LeaseGrant> Grant(const Context& ctx, int64_t ttl_seconds) override { return {}; }
  Error Revoke(const Context& ctx, int64_t lease) override { return {}; }
  // Reports success and drops the callback uncalled, so the wiring sees a lease that does not end.
  Error KeepAlive(const Context& ctx, int64_t lease, etcd::EndCallback on_end) override { return {}; }
  // Neither callback is kept or run: a watcher set up during the build receives no events and no
  // end.
  Error Watch(const Context& ctx, std::string_view key, etcd::WatchOptions opts, etcd::WatchCallback on_events,
              etcd::EndCallback on_end) override {
    return {};
  }
  // Leaves no entry, so the journal shows when the client object is destroyed, not when it is
  // closed.
  Error Close() override { return {}; }

 private:
  Journal& j_;
};

// Adds nothing to the base scheduler but the entry at its destruction.
class JournalCron final : public cron::Cron {
 public:
  explicit JournalCron(Journal& j) : j_(j) {}
  ~JournalCron() override { j_.push_back("cron"); }

 private:
  Journal& j_;
};

// Besides its own release, this fake checks the order of something that has no fake: the worker
// pools. Its destructor is the moment by which their threads must be gone.
class JournalSQL final : public sqlstore::Client {
 public:
  using P = std::string_view;
  using Q = sqlstore::QueryOption;
  using M = sqlstore::Model;
  using I = sqlstore::Item;
  explicit JournalSQL(Journal& j) : j_(j) {}
  // The pools' work reads and writes through the stores: their threads are joined before the SQL client goes.
  ~JournalSQL() override {
    // A live pool thread adds an entry ahead of "sql", which breaks the exact comparison of the
    // journal in the tests. The names are read from the process, so this works without access to
    // the pools themselves.
    if (poolThreads() != 0) j_.push_back("pool threads still running");
    j_.push_back("sql");
  }
  Error CheckErr(P dbName, const Error& err) const override { return {}; }
  Result<int64_t> Create(const Context& ctx, P projectId, P tableId, const M& row) override { return {}; }
  Error CreateDB(P dbName) override { return {}; }
  Error CreateTable(const Context& ctx, P dbName, P tableName, const M& model) override { return {}; }
  Error DeleteByID(const Context& ctx, P projectId, P tableId, P id) override { return {}; }
  Result<int64_t> DeleteFilter(const Context& ctx, P projectId, P tableId, Q option) override { return {}; }
  Error DropDB(P dbName) override { return {}; }
  Error Find(const Context& ctx, P projectId, P tableId, P id, const M& result) override { return {}; }
  Result<int64_t> FindCount(const Context& ctx, P projectId, P tableId, Q option) override { return {}; }
  Result<int64_t> FindMany(const Context& ctx, P projectId, P tableId, Q option, const M& result) override {
    return {};
  }
  std::string GetField(P field) const override { return {}; }
  Result<int64_t> Replace(const Context& ctx, P projectId, P tableId, P id, const I& item) override { return {}; }
  Result<int64_t> ReplaceMany(const Context& ctx, P projectId, P tableId, Q option, const I& item) override {
    return {};
  }
  Result<int64_t> ReplaceOne(const Context& ctx, P projectId, P tableId, const I& item) override { return {}; }
  Result<int64_t> Update(const Context& ctx, P projectId, P tableId, P id, const I& item) override { return {}; }
  Result<int64_t> UpdateMany(const Context& ctx, P projectId, P tableId, Q option, const I& item) override {
    return {};
  }
  Result<int64_t> UpdateOne(const Context& ctx, P projectId, P tableId, const I& item) override { return {}; }
  Error UpdateTable(const Context& ctx, P dbName, P tableName, const M& model) override { return {}; }
  Result<int64_t> Count(const Context& ctx, P projectId, P tableId, Q option, const M& model) override { return {}; }
  Error FindByID(const Context& ctx, P projectId, P tableId, P id, const M& result) override { return {}; }
  Result<int64_t> FindFilter(const Context& ctx, P projectId, P tableId, Q option, const M& result) override {
    return {};
  }
  Result<int64_t> FindFilterTable(const Context& ctx, P projectId, P tableId, Q option, const M& result,
                                  const sqlstore::ColumnMap& columns) override {
    return {};
  }
  Result<int64_t> ReplaceByID(const Context& ctx, P projectId, P tableId, P id, const I& item) override { return {}; }
  Result<int64_t> ReplaceFilter(const Context& ctx, P projectId, P tableId, Q option, const I& item) override {
    return {};
  }
  Result<int64_t> ReplaceModel(const Context& ctx, P projectId, P tableId, const I& item) override { return {}; }
  Result<int64_t> Save(const Context& ctx, P projectId, P tableId, const M& row) override { return {}; }
  // Returns success without running fn, so nothing inside a transaction is executed against this
  // client.
  Error Transaction(const Context& ctx, const TxFunc& fn) override { return {}; }
  Result<int64_t> UpdateByID(const Context& ctx, P projectId, P tableId, P id, const I& item) override { return {}; }
  Result<int64_t> UpdateFilter(const Context& ctx, P projectId, P tableId, Q option, const I& item) override {
    return {};
  }
  Result<int64_t> UpdateModel(const Context& ctx, P projectId, P tableId, const I& item) override { return {}; }

 private:
  Journal& j_;
};

// Stands for the logger that is handed to Service directly, outside the injector, and is expected
// to go last.
class JournalLogger final : public logger::Logger {
 public:
  explicit JournalLogger(Journal& j) : j_(j) {}
  ~JournalLogger() override { j_.push_back("logger"); }

 private:
  Journal& j_;
};

// Stands for the running application, which Service must end before it releases anything the
// application could still use.
class JournalApp final : public app::Running {
 public:
  explicit JournalApp(Journal& j) : j_(j) {}
  ~JournalApp() override { j_.push_back("application"); }

 private:
  Journal& j_;
};

// Makers that record each release; `failing` names the resource that cannot be made.
// The clean-up lines of the log, in order.
std::vector<std::string> cleanUps(testing::LogCapture& log) {
  // Keeps the order in which the messages were logged, since the tests compare the whole list and
  // not just its members.
  std::vector<std::string> out;
  for (const auto& m : log.Messages("info")) {
    // The prefix is 10 characters long, so "clean-up: etcd client closed" becomes "etcd client
    // closed".
    if (m.starts_with("clean-up: ")) out.push_back(m.substr(10));
  }
  return out;
}

// The lambdas hold the journal by reference and their own copy of the failing name, so the
// returned makers may outlive `failing` but not `j`. A name that matches no maker lets them all
// succeed.
Makers JournalMakers(Journal& j, const std::string& failing = "") {
  // Gives the error for the one chosen resource and an empty Error for the others: with failing =
  // "etcd", fail("etcd") is "etcd down" while fail("redis") tests false and that maker goes on.
  auto fail = [failing](const char* name) {
    return failing == name ? errors::New(std::string(name) + " down") : Error();
  };
  Makers m;
  m.RedisDB = [&j, fail]() -> Result<std::unique_ptr<redisdb::Client>> {
    if (Error err = fail("redis")) return err;
    // The pointer is turned into one to the base class first, so the Result is built from exactly
    // its own value type.
    return std::unique_ptr<redisdb::Client>(std::make_unique<JournalRedis>(j));
  };
  m.Etcd = [&j, fail](const Context&) -> Result<std::unique_ptr<etcd::Client>> {
    if (Error err = fail("etcd")) return err;
    return std::unique_ptr<etcd::Client>(std::make_unique<JournalEtcd>(j));
  };
  m.Cron = [&j, fail]() -> Result<std::unique_ptr<cron::Cron>> {
    if (Error err = fail("cron")) return err;
    return std::unique_ptr<cron::Cron>(std::make_unique<JournalCron>(j));
  };
  // The API client has no fake: its maker is replaced just for the case where it fails, and
  // otherwise stays as Makers sets it up. Its release therefore shows in the log but not in the
  // journal.
  if (failing == "api")
    m.APIClient = [](etcd::Client&) -> Result<std::unique_ptr<apiclient::Client>> { return errors::New("api down"); };
  m.DB = [&j, fail]() -> Result<std::unique_ptr<sqlstore::Client>> {
    if (Error err = fail("sql")) return err;
    return std::unique_ptr<sqlstore::Client>(std::make_unique<JournalSQL>(j));
  };
  return m;
}

// Follows one full life: build, hand over to Service, destroy. The order is checked twice, by the
// journal of the fakes and by the clean-up lines of the log, because each sees steps that the
// other does not.
TEST(Wiring, ShutdownReleasesInReverseOrderOfCreation) {
  testing::LogCapture log;
  Journal j;
  auto built = BuildInjector(Context::Background(), JournalMakers(j));
  ASSERT_FALSE(built.err) << built.err.Text();
  // The reference stays good when the owning pointer moves into the Service below, as the object
  // itself does not move. It must not be used after service.reset().
  Injector& inj = *built.value();
  // What it lends is what it made.
  EXPECT_NE(dynamic_cast<JournalEtcd*>(&inj.Client()), nullptr);
  EXPECT_NE(dynamic_cast<JournalSQL*>(&inj.DB()), nullptr);
  EXPECT_NE(inj.Auth(), nullptr);
  // Its pools, each at its idle size (a thread takes its name once it runs).
  for (const auto& [name, count] : kPools) {
    // Equality means that a pool with too many threads fails as well as one with too few. The
    // loop's names are copied into the lambda by its own captures.
    EXPECT_TRUE(testing::WaitFor([&, name = name, count = count] { return threadsNamed(name) == count; }))
        << name << ": " << threadsNamed(name);
  }

  // Service takes ownership of all three parts here, so from now on a single reset decides the
  // order in which they go.
  auto service = std::make_unique<Service>(std::make_unique<JournalLogger>(j), std::move(built.value()),
                                           std::make_unique<JournalApp>(j));
  // Handing the parts over must not release any of them; without this check an early release could
  // pass for part of the shutdown.
  EXPECT_TRUE(j.empty());
  service.reset();
  // No "pool threads still running" entry may appear, so the pools end before the SQL client does.
  // There are six entries, as the API client writes none.
  EXPECT_EQ(j, (Journal{"application", "sql", "cron", "etcd", "redis", "logger"}));
  // Seven lines against the journal's six: the API client's release shows between those of the SQL
  // client and the scheduler, the reverse of its place in the build.
  EXPECT_EQ(cleanUps(log), (std::vector<std::string>{"application stopped", "SQL client closed", "API client closed",
                                                     "scheduler stopped", "etcd client closed", "Redis client closed",
                                                     "logger released"}));
}

// Each case lets one maker fail and expects the resources made before it to be released, newest
// first. The table thereby also fixes the order of creation: redis, etcd, cron, api, sql. With
// "cron" failing, etcd and redis exist, so etcd goes first and redis second.
TEST(Wiring, FailedResourceReleasesThoseMadeBeforeNewestFirst) {
  struct Case {
    std::string failing;
    // What the fakes report. In the "sql" case this is shorter than `logged`, because the API
    // client was made and closed but has no fake to write an entry.
    Journal released;
    std::vector<std::string> logged;
  } cases[] = {
      {"redis", {}, {}},
      {"etcd", {"redis"}, {"Redis client closed"}},
      {"cron", {"etcd", "redis"}, {"etcd client closed", "Redis client closed"}},
      {"api", {"cron", "etcd", "redis"}, {"scheduler stopped", "etcd client closed", "Redis client closed"}},
      {"sql",
       {"cron", "etcd", "redis"},
       {"API client closed", "scheduler stopped", "etcd client closed", "Redis client closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A new capture and a new journal for each case, so that lines of an earlier case cannot
    // satisfy a later one.
    testing::LogCapture log;
    Journal j;
    auto built = BuildInjector(Context::Background(), JournalMakers(j, c.failing));
    ASSERT_TRUE(built.err);
    EXPECT_EQ(built.err.Text(), c.failing + " down");
    // A failed build hands out no partly filled injector, so the caller has nothing to release.
    EXPECT_EQ(built.unchecked_value(), nullptr);
    // Checked while `built` is still alive: the releases must have happened inside BuildInjector,
    // not when its result is destroyed.
    EXPECT_EQ(j, c.released);
    EXPECT_EQ(cleanUps(log), c.logged);
  }
}

}  // namespace
}  // namespace dms::internal
