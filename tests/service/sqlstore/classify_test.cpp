// Server errors classified from their SQLSTATE or error number, against the real servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "service/sqlstore/db/canceller.h"
#include "service/sqlstore/db/conn.h"
#include "tests/support/error_matchers.h"
#include "tests/support/servers.h"

namespace dms::sqlstore::db {
namespace {

using K = SqlErrorKind;

// Checks how database failures are sorted into SqlErrorKind, first from bare codes and hand-built
// errors, then by provoking real failures on PostgreSQL and MySQL. The fixture runs once per
// dialect: SetUp reads the server's settings from the environment, opens session a_ and makes a
// table with rows (1, 1) and (2, 2), which the cases then collide with or lock. Tests that need a
// second session, or one to lose, open it with Connect. TearDown cleans up through a fresh
// connection, so it does not depend on the state a test left a_ in.
TEST(ClassifyCodes, NumbersAndStatesWithoutServers) {
  EXPECT_EQ(Classify(nullptr), K::kNone);
  // The kind comes from a carried SqlError, not from the message: a plain text that merely spells
  // out a SQLSTATE gives kNone.
  EXPECT_EQ(Classify(errors::Plain("ERROR: relation \"t\" does not exist (SQLSTATE 42P01)")), K::kNone);
  EXPECT_EQ(ClassifyPostgres("08006", ""), K::kConnectionLost);
  // SQLSTATE 0A000 alone does not decide the kind; the message tells a changed cached plan from
  // other unsupported features.
  EXPECT_EQ(ClassifyPostgres("0A000", "cached plan must not change result type"), K::kCachedPlanChanged);
  EXPECT_EQ(ClassifyPostgres("0A000", "LOCK TABLE is not supported"), K::kOther);
  EXPECT_EQ(ClassifyMySQL(2013), K::kConnectionLost);
  EXPECT_EQ(ClassifyMySQL(1586), K::kUniqueViolation);
  EXPECT_EQ(ClassifyMySQL(1), K::kOther);
  // The text stays the server's; a canceled statement is canceled whatever its state; a broken connection
  // without a state is a lost connection.
  Error e(std::make_shared<SqlError>(Dialect::kPostgres, 0, "57014", "ERROR", "canceling statement", true, false));
  EXPECT_EQ(Classify(errors::Wrap(e, "find")), K::kCanceled);
  EXPECT_EQ(e.Text(), "ERROR: canceling statement (SQLSTATE 57014)");
  EXPECT_EQ(Classify(Error(std::make_shared<SqlError>(Dialect::kPostgres, 0, "", "", "server closed the connection",
                                                      false, true))),
            K::kConnectionLost);
}

class ClassifyServer : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    pg_ = GetParam() == Dialect::kPostgres;
    const std::string pre = pg_ ? "DMS_TEST_PG_" : "DMS_TEST_MYSQL_";
    params_.host = testing::EnvOrEmpty((pre + "HOST").c_str());
    DMS_REQUIRE_SERVER(params_.host.empty(), "no server of this dialect");
    params_.port = std::atoi(testing::EnvOrEmpty((pre + "PORT").c_str()).c_str());
    params_.user = testing::EnvOrEmpty((pre + "USER").c_str());
    params_.password = testing::EnvOrEmpty((pre + "PASSWORD").c_str());
    params_.dbname = pg_ ? "postgres" : "";
    params_.sslmode = "disable";
    // The process id keeps concurrent runs on one host apart. On MySQL the name serves for both
    // the database and the table inside it.
    name_ = "t_classify_" + std::to_string(::getpid());
    a_ = Connect();
    ASSERT_NE(a_, nullptr);
    if (!pg_) {
      ASSERT_OK(Run(*a_, "CREATE DATABASE IF NOT EXISTS " + name_));
      ASSERT_OK(Run(*a_, "USE " + name_));
    }
    ASSERT_OK(Run(*a_, "DROP TABLE IF EXISTS " + name_));
    ASSERT_OK(Run(*a_, "CREATE TABLE " + name_ + " (id int PRIMARY KEY, v int NOT NULL)"));
    ASSERT_OK(Run(*a_, "INSERT INTO " + name_ + " (id, v) VALUES (1, 1), (2, 2)"));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early; a null a_ means that nothing was created.
    if (a_ == nullptr) return;
    auto c = Connect();
    ASSERT_NE(c, nullptr);
    EXPECT_OK(Run(*c, pg_ ? "DROP TABLE IF EXISTS " + name_ : "DROP DATABASE IF EXISTS " + name_));
  }

  ConnPtr Connect() {
    auto r = pg_ ? ConnectPostgres(params_, canceller_) : ConnectMySQL(params_, canceller_);
    EXPECT_OK(r);
    if (r.value() && !pg_ && !name_.empty()) (void)Run(*r.value(), "USE " + name_);  // absent before SetUp creates it
    return std::move(r.value());
  }
  static Error Run(Conn& c, const std::string& sql) { return c.Exec(Context::Background(), Statement{sql, {}}).err; }

  bool pg_ = false;
  ConnParams params_;
  std::string name_;
  // Declared before a_, so that the fixture's reference is released after the connection when
  // members are destroyed in reverse order.
  std::shared_ptr<Canceller> canceller_ = std::make_shared<Canceller>();
  ConnPtr a_;
};

TEST_P(ClassifyServer, OneStatementEach) {
  struct Case {
    std::string sql;
    K want;
  };
  const std::string t = name_;
  // Id 1 is taken, v refuses NULL and the _nope names do not exist. PostgreSQL reaches
  // kUndefinedDatabase through a missing schema, MySQL through a missing database. The MySQL
  // timeout is in seconds, so 0.02 equals the 20 ms set for PostgreSQL below.
  std::vector<Case> cases = {
      {"INSERT INTO " + t + " (id, v) VALUES (1, 5)", K::kUniqueViolation},
      {"INSERT INTO " + t + " (id, v) VALUES (3, NULL)", K::kNotNullViolation},
      {"SELECT * FROM " + t + "_nope", K::kUndefinedTable},
      {"SELECT nope FROM " + t, K::kUndefinedColumn},
      {"CREATE TABLE " + t + " (id int)", K::kDuplicateTable},
      {"SELEC 1", K::kSyntax},
      {pg_ ? "CREATE TABLE " + t + "_nope." + t + " (id int)" : "USE " + t + "_nope", K::kUndefinedDatabase},
      {pg_ ? "SELECT pg_sleep(10)"
           : "SET STATEMENT max_statement_time = 0.02 FOR SELECT * FROM " + t + " WHERE SLEEP(10) = 0",
       K::kTimeout},
  };
  if (pg_) {
    ASSERT_OK(Run(*a_, "SET statement_timeout = 20"));
  }
  for (const auto& c : cases) {
    // No transaction is open, so on PostgreSQL one failed statement does not make the following
    // ones fail too.
    Error err = Run(*a_, c.sql);
    EXPECT_EQ(Classify(err), c.want) << c.sql << " -> " << ::testing::PrintToString(err);
  }
  if (pg_) {
    ASSERT_OK(Run(*a_, "SET statement_timeout = 0"));
  }
  EXPECT_EQ(Classify(Run(*a_, "SELECT 1")), K::kNone);
}

// Two sessions take two rows in opposite order: the server picks one as the deadlock victim, and a short lock
// wait ends with a lock timeout.
TEST_P(ClassifyServer, DeadlockAndLockTimeout) {
  ConnPtr b = Connect();
  ASSERT_NE(b, nullptr);
  const std::string begin = pg_ ? "BEGIN" : "START TRANSACTION";
  if (pg_) {
    // PostgreSQL looks for a deadlock only after a lock wait has lasted this long. Both sessions
    // get the short value, since either may be the one that finds the cycle.
    ASSERT_OK(Run(*a_, "SET deadlock_timeout = '10ms'"));
    ASSERT_OK(Run(*b, "SET deadlock_timeout = '10ms'"));
  }
  ASSERT_OK(Run(*a_, begin));
  ASSERT_OK(Run(*b, begin));
  ASSERT_OK(Run(*a_, "UPDATE " + name_ + " SET v = 10 WHERE id = 1"));
  ASSERT_OK(Run(*b, "UPDATE " + name_ + " SET v = 20 WHERE id = 2"));
  Error ea;
  // A's update blocks on B's row, so it needs its own thread while B closes the cycle on this one.
  // ea may be read only after the join.
  std::thread other([&] { ea = Run(*a_, "UPDATE " + name_ + " SET v = 11 WHERE id = 2"); });
  Error eb;
  // B waits on A, which waits on B: one of the two is refused; the other goes through once the victim's
  // transaction is rolled back below.
  eb = Run(*b, "UPDATE " + name_ + " SET v = 21 WHERE id = 1");
  if (eb) (void)Run(*b, "ROLLBACK");  // frees A's wait; the rollback's own result is not what is tested
  other.join();
  EXPECT_NE(static_cast<bool>(ea), static_cast<bool>(eb))
      << ::testing::PrintToString(ea) << " / " << ::testing::PrintToString(eb);
  EXPECT_EQ(Classify(ea ? ea : eb), K::kDeadlock) << ::testing::PrintToString(ea ? ea : eb);
  // One session's transaction is already over here; a ROLLBACK with none open is not an error on
  // either server.
  ASSERT_OK(Run(*a_, "ROLLBACK"));
  ASSERT_OK(Run(*b, "ROLLBACK"));

  ASSERT_OK(Run(*a_, begin));
  ASSERT_OK(Run(*a_, "UPDATE " + name_ + " SET v = 12 WHERE id = 1"));
  // MySQL counts this limit in whole seconds, so the wait lasts about a second there.
  ASSERT_OK(Run(*b, pg_ ? "SET lock_timeout = '20ms'" : "SET innodb_lock_wait_timeout = 1"));
  ASSERT_OK(Run(*b, begin));
  Error wait = Run(*b, "UPDATE " + name_ + " SET v = 22 WHERE id = 1");
  EXPECT_EQ(Classify(wait), K::kLockTimeout) << ::testing::PrintToString(wait);
  ASSERT_OK(Run(*b, "ROLLBACK"));
  ASSERT_OK(Run(*a_, "ROLLBACK"));
}

TEST_P(ClassifyServer, SessionEndedByTheServer) {
  ConnPtr b = Connect();
  ASSERT_NE(b, nullptr);
  Error err = Run(*b, pg_ ? "SELECT pg_terminate_backend(pg_backend_pid())" : "KILL CONNECTION CONNECTION_ID()");
  if (!err) err = Run(*b, "SELECT 1");  // the server may end the session after answering
  EXPECT_EQ(Classify(err), K::kConnectionLost) << ::testing::PrintToString(err);
  // The connection itself must notice the loss too, not just the error's kind.
  EXPECT_FALSE(b->Usable());
}

INSTANTIATE_TEST_SUITE_P(Dialects, ClassifyServer, ::testing::Values(Dialect::kPostgres, Dialect::kMySQL),
                         [](const auto& info) { return info.param == Dialect::kPostgres ? "Postgres" : "MySQL"; });

}  // namespace
}  // namespace dms::sqlstore::db
