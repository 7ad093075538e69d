// Command records, relation rows and command logs through the real stores, on both dialects: the list gives each
// record its logs in relation-row order, each serial number's logs ascending by time. Needs DMS_TEST_PG_* and
// DMS_TEST_MYSQL_*.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "internal/bll/driver_event.h"
#include "internal/bll/driver_instruct.h"
#include "internal/bll/driver_instruct_log.h"
#include "internal/model/model/model.h"
#include "tests/internal/bll/fakes.h"
#include "tests/support/servers.h"
#include "tests/support/sql_servers.h"

namespace dms::bll {
namespace {

using sqlstore::db::Dialect;

// An empty optional means that no server is configured for the dialect; SetUp hands that condition
// to DMS_REQUIRE_SERVER.
std::optional<sqlstore::DBConfig> ConfigFor(Dialect d) { return dms::testing::SqlConfigFor(d); }

// Runs its tests once per dialect against a project of their own, with real stores and a fake
// platform. The build order is client, then stores, then the two services that work on them.
class RealStores : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto cfg = ConfigFor(GetParam());
    DMS_REQUIRE_SERVER(!cfg, "no server of this dialect");
    auto db = sqlstore::NewDB(*cfg);
    ASSERT_FALSE(db.err) << db.err.Text();
    client_ = std::move(db.value());
    std::random_device rd;
    // The random part keeps runs that share a server apart. The modulo limits it to eight digits,
    // so the name has at most 14 characters.
    project_ = "t_bll_" + std::to_string(rd() % 100000000);
    platform_ = std::make_shared<fakes::Platform>();
    logStore_ = std::make_unique<model::DriverInstructLog>(*client_, nullptr);
    instructStore_ = std::make_unique<model::DriverInstruct>(*client_, nullptr);
    instructs_ = std::make_unique<DriverInstruct>(*instructStore_, *logStore_, *platform_);
    logs_ = std::make_unique<DriverInstructLog>(*logStore_, [] { return false; });
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped early, and then there is no client and
    // nothing to drop.
    if (!client_) return;
    // DropDB is reached through the concrete Store, hence the cast from the client pointer.
    if (auto store = std::dynamic_pointer_cast<sqlstore::Store>(client_)) {
      EXPECT_FALSE(store->DropDB(project_));
    }
  }

  // Create fills in the id on `rec`, which is why it is read after the call. The fixed time
  // matters to the filter at the end of the test.
  std::string Instruct(const std::string& user, const std::string& table) {
    entity::DriverInstructSchema rec;
    // An empty argument leaves the optional unset, which differs from a user or table with an
    // empty id.
    if (!user.empty()) rec.User.emplace().ID = user;
    if (!table.empty()) rec.Table.emplace().ID = table;
    rec.Time = "2024-03-01 10:00:00";
    EXPECT_FALSE(instructs_->Create(Context(), project_, rec));
    return rec.ID;
  }
  // The order of these calls sets the order of the relation rows, and with it the order of serial
  // numbers in a record's logs.
  void Relate(const std::string& instruct, const std::string& serial) {
    entity::DriverInstructRelation rel{"", instruct, serial};
    EXPECT_FALSE(logs_->CreateRelation(Context(), project_, rel));
  }
  // Handler takes milliseconds: 1700000100 becomes 1700000100000, a moment in November 2023.
  void Log(const std::string& serial, int64_t unixSeconds) {
    EXPECT_FALSE(logs_->Handler(Context(), project_, {serial, "成功", unixSeconds * 1000, "ok"}));
  }

  // Members are destroyed in reverse order, so the services go before the stores they were built
  // on, and the client goes last. Keep it so when adding a member.
  sqlstore::ClientPtr client_;
  std::string project_;
  std::shared_ptr<fakes::Platform> platform_;
  std::unique_ptr<InstructLogStore> logStore_;
  std::unique_ptr<InstructStore> instructStore_;
  std::unique_ptr<DriverInstruct> instructs_;
  std::unique_ptr<DriverInstructLog> logs_;
};

// Record a is related to s2, then s1. Its logs are written as s1 at 300, s2 at 200, s1 at 100
// (last digits), and must come back as s2 at 200, s1 at 100, s1 at 300. Sorting by time alone
// would put s1 at 100 first.
TEST_P(RealStores, ListJoinsLogsInRelationOrderAscendingByTime) {
  const std::string a = Instruct("u1", "");
  const std::string b = Instruct("u2", "");
  Relate(a, "s2");
  Relate(a, "s1");
  Relate(b, "s3");
  Log("s1", 1700000300);
  Log("s2", 1700000200);
  Log("s1", 1700000100);
  Log("s3", 1700000400);
  // No relation row names this serial number, so the counts of 3 and 1 below also prove that it is
  // left out.
  Log("other", 1700000500);
  platform_->AddUser("u1");

  sqlstore::QueryOption q;
  q.Project = json::Value{{"user", 1}, {"table", 1}, {"time", 1}};
  // Sorting by user puts a (u1) before b (u2), which the checks by index rely on.
  q.Sort = json::Value{{"user", 1}};
  q.WithCount = true;
  auto page = instructs_->Query(Context(), project_, q);
  ASSERT_FALSE(page.err) << page.err.Text();
  EXPECT_EQ(page.value().Count, 2);
  ASSERT_EQ(page.value().Items.size(), 2u);
  // One platform lookup serves the whole page, although its two records have different users.
  EXPECT_EQ(platform_->Calls("QueryUser"), 1);
  const auto& first = page.value().Items[0];
  EXPECT_EQ(first.ID, a);
  ASSERT_TRUE(first.User);
  EXPECT_EQ(first.User->Name, "user u1");
  EXPECT_FALSE(first.Table);
  ASSERT_EQ(first.Logs.size(), 3u);
  EXPECT_EQ(first.Logs[0].SerialNo, "s2");
  EXPECT_EQ(first.Logs[1].SerialNo, "s1");
  EXPECT_EQ(first.Logs[2].SerialNo, "s1");
  EXPECT_LT(first.Logs[1].Time, first.Logs[2].Time);
  EXPECT_EQ(first.Logs[0].Type, "驱动");
  ASSERT_EQ(page.value().Items[1].Logs.size(), 1u);
  EXPECT_EQ(page.value().Items[1].Logs[0].SerialNo, "s3");

  // A time filter text reaches the store as a time value.
  sqlstore::QueryOption after;
  // The bound equals the records' own time, so both records pass only because $gte includes it,
  // while the 2023 logs fall below it.
  after.Filter = json::Value{{"time", {{"$gte", "2024-03-01 10:00:00"}}}};
  auto later = logs_->Query(Context(), project_, after);
  ASSERT_FALSE(later.err) << later.err.Text();
  EXPECT_EQ(later.value().Items.size(), 0u) << "the logs are from 2023";
  auto listed = instructs_->Query(Context(), project_, after);
  ASSERT_FALSE(listed.err) << listed.err.Text();
  EXPECT_EQ(listed.value().Items.size(), 2u);

  // The id is well formed but belongs to no record, so the error must be the not-found one and not
  // a complaint about the format.
  auto gone = instructs_->Get(Context(), project_, "000000000000000000000000");
  EXPECT_TRUE(errors::Is(gone.err, errors::ErrNotFound));
}

// The generator puts the dialect into the test name; otherwise the instances would be told apart
// by index.
INSTANTIATE_TEST_SUITE_P(Dialects, RealStores, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         [](const auto& info) { return info.param == Dialect::kPostgres ? "postgres" : "mariadb"; });

}  // namespace
}  // namespace dms::bll
