// Store set-up without a server: connection texts, the error classes, the pool's limits and the statement log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/sqlstore/db/pool.h"
#include "service/sqlstore/store.h"

namespace dms::sqlstore {
namespace {

using db::Dialect;

// An executor that can't hand out a connection: Take fails at once, so a Store built on it can
// classify errors by dialect but can't run a statement.
struct NoServer final : db::Executor {
  explicit NoServer(Dialect d) : db::Executor(d, std::make_shared<db::StatementLog>(1)) {}
  Result<db::Lease> Take(const Context&) override { return errors::Plain("no server"); }
};

TEST(ConnectionText, FormsOfBothDialects) {
  MySQL m{"h", 3306, "u", "p", "db", ""};
  // With no parameters the question mark still ends the text.
  EXPECT_EQ(m.DSN(), "u:p@tcp(h:3306)/db?");
  m.Parameters = "charset=utf8mb4&parseTime=True&timeout=5s";
  EXPECT_EQ(m.DSN(), "u:p@tcp(h:3306)/db?charset=utf8mb4&parseTime=True&timeout=5s");
  Postgres p{"h", 5432, "u", "p", "db", "disable"};
  EXPECT_EQ(p.DSN(), "host=h port=5432 user=u dbname=db password=p sslmode=disable");

  db::ConnParams c;
  // The parser returns an error value, so false means success, and it fills the struct passed in.
  // The text parsed is the one DSN() built, so both directions must agree.
  ASSERT_FALSE(ParseMySQLDSN(m.DSN(), c));
  EXPECT_EQ(c.host, "h");
  EXPECT_EQ(c.port, 3306);
  EXPECT_EQ(c.user, "u");
  EXPECT_EQ(c.password, "p");
  EXPECT_EQ(c.dbname, "db");
  EXPECT_EQ(c.charset, "utf8mb4");
  // The unit is parsed away: "5s" becomes the whole number 5.
  EXPECT_EQ(c.connect_timeout_s, 5);
  EXPECT_TRUE(ParseMySQLDSN("no-at-sign", c));

  // A fresh struct, so values left by the MySQL parse can't satisfy the checks below.
  db::ConnParams pc;
  ASSERT_FALSE(ParsePostgresDSN(p.DSN(), pc));
  EXPECT_EQ(pc.host, "h");
  EXPECT_EQ(pc.port, 5432);
  EXPECT_EQ(pc.sslmode, "disable");
}

TEST(NewDBConfig, DialectIsMatchedExactly) {
  // Capitals are not folded and an empty type gets no default dialect: each of these must be
  // refused.
  for (const char* type : {"MySQL", "", "Postgres", "sqlite"}) {
    DBConfig cfg;
    cfg.DBType = type;
    auto [client, err] = NewDB(cfg);
    ASSERT_TRUE(err) << type;
    EXPECT_EQ(err.Text(), "unknown db");
    EXPECT_EQ(client, nullptr);
  }
}

TEST(Classification, ServerTextsPerDialect) {
  struct Case {
    Dialect d;
    // The database the caller was working on. A missing database counts as ErrDBNotExist only when
    // the server names this one, hence the p2 rows that stay unchanged.
    std::string db;
    std::string text;
    Error want;  // nullptr: unchanged
  };
  // For MySQL an unknown column is classified by the clause named at the end of the text: the
  // field list, INSERT INTO, SET and SELECT count, a where clause does not. The state in brackets
  // may be absent. The cached plan text has a class under Postgres only.
  const std::vector<Case> cases = {
      {Dialect::kMySQL, "p1", "Error 1146 (42S02): Table 'p1.t1' doesn't exist", ErrTableNotExist},
      {Dialect::kMySQL, "p1", "Error 1146: Table 'p1.t1' doesn't exist", ErrTableNotExist},
      {Dialect::kMySQL, "p1", "Error 1054 (42S22): Unknown column 'x' in 'field list'", ErrUnknownColumn},
      {Dialect::kMySQL, "p1", "Error 1054 (42S22): Unknown column 'x' in 'where clause'", nullptr},
      {Dialect::kMySQL, "p1", "Error 1054 (42S22): Unknown column 'x' in 'INSERT INTO'", ErrUnknownColumn},
      {Dialect::kMySQL, "p1", "Error 1054 (42S22): Unknown column 'x' in 'SET'", ErrUnknownColumn},
      {Dialect::kMySQL, "p1", "Error 1054 (42S22): Unknown column 'x' in 'SELECT'", ErrUnknownColumn},
      {Dialect::kMySQL, "p1", "Error 1054 (42S22): Unknown column 'x' in 'WHERE'", nullptr},
      {Dialect::kMySQL, "p1", "Error 1049 (42000): Unknown database 'p1'", ErrDBNotExist},
      {Dialect::kMySQL, "p2", "Error 1049 (42000): Unknown database 'p1'", nullptr},
      {Dialect::kMySQL, "p1", "Error 1049: Unknown database 'p1'", ErrDBNotExist},
      {Dialect::kMySQL, "p1", "ERROR: cached plan must not change result type (SQLSTATE 0A000)", nullptr},
      {Dialect::kMySQL, "p1", "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'", nullptr},
      {Dialect::kPostgres, "p1", "ERROR: schema \"p1\" does not exist (SQLSTATE 3F000)", ErrDBNotExist},
      {Dialect::kPostgres, "p2", "ERROR: schema \"p1\" does not exist (SQLSTATE 3F000)", nullptr},
      {Dialect::kPostgres, "p1", "ERROR: relation \"p1.t1\" does not exist (SQLSTATE 42P01)", ErrTableNotExist},
      {Dialect::kPostgres, "p1", "ERROR: column \"x\" does not exist (SQLSTATE 42703)", ErrUnknownColumn},
      {Dialect::kPostgres, "p1", "ERROR: cached plan must not change result type (SQLSTATE 0A000)", ErrCachePlan},
      {Dialect::kPostgres, "p1", "ERROR: function nope() does not exist (SQLSTATE 42883)", nullptr},
      // A text that fits the table test and the column test: the table class wins.
      {Dialect::kPostgres, "p1",
       "ERROR: relation \"t\" does not exist (SQLSTATE 42P01); ERROR: column \"c\" does not exist (SQLSTATE 42703)",
       ErrTableNotExist},
  };
  for (const auto& c : cases) {
    // The dialect comes from the executor, so each row needs its own Store.
    Store s(std::make_shared<NoServer>(c.d));
    Error in = errors::Plain(c.text);
    // The server's error goes in already wrapped by StoreError, so CheckErr has to recognise the
    // text through that wrapper.
    Error got = s.CheckErr(c.db, StoreError(in));
    if (c.want) {
      EXPECT_TRUE(errors::Is(got, c.want)) << c.text << " -> " << got.Text();
    } else {
      // Unchanged means two things: the text is the same, and no class was attached behind it.
      EXPECT_EQ(got.Text(), c.text);
      EXPECT_FALSE(errors::Is(got, ErrDBNotExist) || errors::Is(got, ErrTableNotExist) ||
                   errors::Is(got, ErrUnknownColumn) || errors::Is(got, ErrCachePlan))
          << c.text;
    }
  }
  Store s(std::make_shared<NoServer>(Dialect::kPostgres));
  // No error in, no error out, so a caller can pass a result through CheckErr without testing it
  // first.
  EXPECT_FALSE(s.CheckErr("p1", nullptr));
}

TEST(ErrorValues, StoreAndNotFoundShapes) {
  Error cause = errors::Plain("boom");
  // The errors are kept: what AsResponse points into lives as long as the error does.
  const Error store = StoreError(cause);
  const auto* se = errors::AsResponse(store);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->StatusCode, 400);
  EXPECT_EQ(se->Code, 100030001);
  // The response message stays empty while Text() still gives the cause, "boom".
  EXPECT_EQ(se->Message, "");
  EXPECT_EQ(StoreError(cause).Text(), "boom");
  const Error notFound = NotFoundError(kNotFoundCode, cause);
  const auto* nf = errors::AsResponse(notFound);
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->StatusCode, 404);
  EXPECT_EQ(nf->Code, 100030002);
  EXPECT_EQ(nf->Message, "资源不存在");
  // These are the shapes the classification rows above rely on: severity, message and state for
  // Postgres, number and state before the message for MySQL. With an empty state the brackets go
  // too.
  EXPECT_EQ(
      db::SqlError(Dialect::kPostgres, 0, "42P01", "ERROR", "relation \"a.b\" does not exist", false, false).Text(),
      "ERROR: relation \"a.b\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(db::SqlError(Dialect::kMySQL, 1146, "42S02", "", "Table 'a.b' doesn't exist", false, false).Text(),
            "Error 1146 (42S02): Table 'a.b' doesn't exist");
  EXPECT_EQ(db::SqlError(Dialect::kMySQL, 1146, "", "", "m", false, false).Text(), "Error 1146: m");
}

// A connection that only counts.
struct FakeConn final : db::Conn {
  // The counter goes up here and down in the destructor, so it shows how many connections still
  // exist, whatever the pool reports. It is held by pointer and must outlive the pool, which is
  // why the tests declare it first.
  explicit FakeConn(std::atomic<int>* live, Clock::duration age = {}) : live_(live) {
    ++*live_;
    // Moves the creation time back, so a test can have an old connection without sleeping.
    created_ -= age;
  }
  ~FakeConn() override { --*live_; }
  Result<db::ResultSet> Exec(const Context&, const db::Statement&) override { return db::ResultSet{}; }
  bool Usable() const override { return usable; }
  bool usable = true;
  std::atomic<int>* live_;
};

// One row: the two limits, how many leases are held at once, and how many connections must remain
// idle after all are given back. With a positive max_open, take must not exceed it, or Acquire
// would wait forever on the background context.
struct PoolCase {
  int max_open, max_idle, take, want_idle;
};

class PoolLimits : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolLimits, IdleConnectionsKept) {
  const PoolCase c = GetParam();
  std::atomic<int> live{0};
  db::Pool pool([&](const Context&) -> Result<db::ConnPtr> { return db::ConnPtr(new FakeConn(&live)); });
  pool.SetMaxIdleConns(c.max_idle);
  pool.SetMaxOpenConns(c.max_open);
  {
    // The leases live in this inner block; its end gives all of them back at once. With {0, 2, 4,
    // 2} four connections come back, two stay idle and two are closed.
    std::vector<db::Lease> leases;
    for (int i = 0; i < c.take; ++i) {
      auto r = pool.Acquire(Context::Background());
      ASSERT_FALSE(r.err);
      leases.push_back(std::move(r.value()));
    }
    EXPECT_EQ(pool.Stats().in_use, c.take);
  }
  EXPECT_EQ(pool.Stats().idle, c.want_idle);
  // Equal to the idle count, so the surplus connections were really destroyed and not merely left
  // out of the statistics.
  EXPECT_EQ(live.load(), c.want_idle);
  pool.Close();
  EXPECT_EQ(live.load(), 0);
}

// Zero or a negative open limit means no limit, while zero or a negative idle limit means that
// none is kept.
INSTANTIATE_TEST_SUITE_P(Pool, PoolLimits,
                         ::testing::Values(PoolCase{0, 0, 3, 0},   // no idle connection kept
                                           PoolCase{5, 10, 5, 5},  // the open limit caps the idle ones
                                           PoolCase{0, 2, 4, 2},   // no open limit
                                           PoolCase{-1, -1, 2, 0}));

TEST(Pool, WaitsForAConnectionOrTheContextsEnd) {
  std::atomic<int> live{0};
  db::Pool pool([&](const Context&) -> Result<db::ConnPtr> { return db::ConnPtr(new FakeConn(&live)); });
  pool.SetMaxOpenConns(1);
  auto first = pool.Acquire(Context::Background());
  ASSERT_FALSE(first.err);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels only once the pool reports a waiter, so the cancellation reaches an Acquire that is
  // already blocked. Cancelling earlier would test a context that had ended before the call.
  std::thread canceller([&, c = cancel] {
    while (pool.Stats().waiting == 0) std::this_thread::yield();
    c();
  });
  auto second = pool.Acquire(ctx);
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err.Text(), "context canceled");

  // A waiter gets the connection handed back, even with no idle connection allowed.
  std::thread releaser([&] {
    while (pool.Stats().waiting == 0) std::this_thread::yield();
    first.value().Reset();
  });
  // The background context never ends, so only the releaser can finish this wait.
  auto third = pool.Acquire(Context::Background());
  releaser.join();
  ASSERT_FALSE(third.err);
  EXPECT_EQ(live.load(), 1);
  third.value().Reset();
  // Nobody waits now and no idle connection is allowed, so the same Reset closes the connection
  // this time.
  EXPECT_EQ(live.load(), 0);

  pool.Close();
  auto closed = pool.Acquire(Context::Background());
  ASSERT_TRUE(closed.err);
  EXPECT_EQ(closed.err.Text(), "sql: database is closed");
}

// Callers waiting for a connection are served in a fair order by project: while one project's slow statements hold
// every connection and more of its callers wait, a connection given back goes to another project's caller first.
TEST(Pool, WaitingCallersAreServedInTurnByProject) {
  std::atomic<int> live{0};
  db::Pool pool([&](const Context&) -> Result<db::ConnPtr> { return db::ConnPtr(new FakeConn(&live)); });
  pool.SetMaxOpenConns(2);
  const Context a = db::WithPoolKey(Context::Background(), "pa");
  const Context b = db::WithPoolKey(Context::Background(), "pb");
  // A project alone takes every connection.
  auto held1 = pool.Acquire(a);
  auto held2 = pool.Acquire(a);
  ASSERT_FALSE(held1.err);
  ASSERT_FALSE(held2.err);
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> callers;
  // Starts one caller and returns only when the pool counts it as waiting, which fixes the queue
  // as a1, a2, a3, b1. The count is read before the thread starts, or the change could be missed.
  const auto wait = [&](const Context& ctx, std::string name) {
    const int before = pool.Stats().waiting;
    // The context and the name are copied because the thread outlives this call's parameters.
    callers.emplace_back([&, ctx, name] {
      // Declared before the lock guard, so it is destroyed after it: the name is recorded before
      // the connection moves on to the next caller.
      auto l = pool.Acquire(ctx);
      ASSERT_FALSE(l.err);
      std::lock_guard<std::mutex> g(mu);
      order.push_back(name);
    });
    while (pool.Stats().waiting == before) std::this_thread::yield();
  };
  wait(a, "a1");
  wait(a, "a2");
  wait(a, "a3");
  wait(b, "b1");
  // Only one of the two goes back. The other keeps "pa" at one in use and leaves a single
  // connection going round, so the callers finish strictly one after another.
  held1.value().Reset();
  for (auto& t : callers) t.join();
  held2.value().Reset();
  // b1 came last but went first: its project had none in use; then a's in their order, one connection at a time.
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "a1", "a2", "a3"}));
  EXPECT_EQ(pool.Stats().waiting, 0);
}

TEST(Pool, RetiresByAgeAndDropsUnusableConnections) {
  std::atomic<int> live{0};
  // Plain pointers to connections the pool owns. One may be followed only while its connection
  // still exists; later only the size is used.
  std::vector<FakeConn*> made;
  db::Pool pool([&](const Context&) -> Result<db::ConnPtr> {
    auto* c = new FakeConn(&live, std::chrono::minutes(10));
    made.push_back(c);
    return db::ConnPtr(c);
  });
  // Without an idle allowance each return would close the connection and there would be no reuse
  // to observe.
  pool.SetMaxIdleConns(2);
  { auto l = pool.Acquire(Context::Background()); }
  { auto l = pool.Acquire(Context::Background()); }
  EXPECT_EQ(made.size(), 1u);  // no lifetime limit: a ten-minute-old connection is reused

  // The connection is idle in the pool at this moment, so the next Acquire has to notice the
  // change.
  made.back()->usable = false;
  { auto l = pool.Acquire(Context::Background()); }
  EXPECT_EQ(made.size(), 2u);  // the unusable one was closed, not handed out

  // Each connection is made ten minutes old, 600 seconds against a limit of 300, so it is over age
  // both when taken from the idle set and when given back.
  pool.SetConnMaxLifetime(std::chrono::seconds(300));
  { auto l = pool.Acquire(Context::Background()); }
  EXPECT_EQ(made.size(), 3u);       // older than five minutes: retired
  EXPECT_EQ(pool.Stats().idle, 0);  // and the fresh one is as old when it comes back
}

// As the rows show, 1 writes nothing, 2 failures, 3 also slow statements, and 4 everything. 0 and
// the out-of-range 9 act like 3, and debug lifts even level 1 to everything.
TEST(StatementLogLevels, WhatEachLevelWrites) {
  struct Case {
    int level;
    bool debug;
    int fast_ok, slow_ok, failed;  // entries expected for each statement kind
  } cases[] = {
      {0, false, 0, 1, 1}, {1, false, 0, 0, 0}, {1, true, 1, 1, 1},  {2, false, 0, 0, 1},
      {3, false, 0, 1, 1}, {4, false, 1, 1, 1}, {9, false, 0, 1, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    db::StatementLog log(c.level, [&](std::string_view s) { lines.emplace_back(s); });
    log.SetDebug(c.debug);
    auto loc = std::source_location::current();
    log.Trace(loc, std::chrono::milliseconds(1), "SELECT 1", 1, nullptr);
    EXPECT_EQ(static_cast<int>(lines.size()), c.fast_ok) << c.level;
    lines.clear();
    // 250 ms is above the 200 ms threshold and 1 ms is below it. A row count of -1 is printed as a
    // dash.
    log.Trace(loc, std::chrono::milliseconds(250), "SELECT 2", -1, nullptr);
    EXPECT_EQ(static_cast<int>(lines.size()), c.slow_ok) << c.level;
    if (!lines.empty()) {
      EXPECT_NE(lines[0].find("SLOW SQL >= 200ms"), std::string::npos);
      EXPECT_NE(lines[0].find("[rows:-]"), std::string::npos);
    }
    lines.clear();
    // Fast but failed, so an entry here is owed to the error and not to the time taken.
    log.Trace(loc, std::chrono::milliseconds(1), "SELECT $1", 0, errors::Plain("ERROR: x (SQLSTATE 42000)"));
    EXPECT_EQ(static_cast<int>(lines.size()), c.failed) << c.level;
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].front(), '\n');
      EXPECT_NE(lines[0].find("ERROR: x (SQLSTATE 42000)"), std::string::npos);
      EXPECT_NE(lines[0].find("SELECT $1"), std::string::npos);
      EXPECT_NE(lines[0].find("setup_test.cpp:"), std::string::npos);
    }
  }
}

// Runs `write` with `fd` standing in for standard output.
void WriteTo(int fd, const std::function<void()>& write) {
  // Text buffered earlier must leave before the switch, or it would end up in fd.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  write();
  // Flushed before the old output is restored; otherwise buffered entries would miss fd.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  // Stops at the end of input and on a read error alike, and returns what was read so far.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// On standard output every entry stands on lines of its own, so the next line never joins it; colour codes go to a
// terminal only, never into a file or a pipe.
TEST(StatementLogLayout, EntriesEndTheirLineAndAreColouredOnATerminalOnly) {
  // The log gets no sink, so it writes to standard output, and it is built inside the lambda,
  // after the switch. Level 4 makes the fast statement appear too.
  auto writeAll = [] {
    db::StatementLog log(4);
    auto loc = std::source_location::current();
    log.Trace(loc, std::chrono::milliseconds(1), "SELECT 1", 1, nullptr);
    log.Trace(loc, std::chrono::milliseconds(250), "SELECT 2", -1, nullptr);
    log.Trace(loc, std::chrono::milliseconds(1), "SELECT $1", 0, errors::Plain("ERROR: x"));
    log.Failure("dial tcp: refused");
  };
  // One text from each entry, in the order written; the search below depends on that order.
  const std::vector<std::string> statements = {"SELECT 1", "SELECT 2", "SELECT $1", "refused"};

  char path[] = "/tmp/statement_log_XXXXXX";
  // The name is removed right after opening. The open descriptor keeps the contents, and nothing
  // stays in /tmp even if a check fails.
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  WriteTo(file, writeAll);
  ::lseek(file, 0, SEEK_SET);
  // The duplicate used for writing shares this descriptor's offset, which was left at the end, so
  // reading needed the seek back to 0.
  const std::string plain = ReadAll(file);
  ::close(file);
  EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
  // Four entries, each "\n<time> <position ...>\n<timing and statement>\n" (the failure has one line).
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.front(), '\n');
  EXPECT_EQ(plain.back(), '\n') << plain;
  // Each search starts at the line break that ended the previous entry, so the order is checked as
  // well.
  size_t from = 0;
  for (const auto& s : statements) {
    const size_t at = plain.find(s, from);
    ASSERT_NE(at, std::string::npos) << s << " in " << plain;
    from = plain.find('\n', at);
    ASSERT_NE(from, std::string::npos) << s << " ends no line in " << plain;
    if (s == statements.back()) {
      EXPECT_EQ(from + 1, plain.size()) << plain;
    } else {
      // A blank line, then the next entry's date.
      EXPECT_EQ(plain.substr(from, 4), "\n\n20") << "the entry after " << s << " is glued to it: " << plain;
    }
  }

  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // In its usual mode a terminal turns a line break into carriage return plus line break, and the
  // exact match on the failure entry would not hold.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);  // no translation of the line breaks
  ::tcsetattr(slave, TCSANOW, &raw);
  // Nothing reads the master side meanwhile, so the entries must fit in the terminal's buffer or
  // the write would block.
  WriteTo(slave, writeAll);
  ::close(slave);
  const std::string coloured = ReadAll(master);  // ends with EIO once the terminal's last side is closed
  ::close(master);
  EXPECT_NE(coloured.find("\033[32m"), std::string::npos) << coloured;
  // The reset code comes before the line break, so the colour does not run into the next line.
  EXPECT_NE(coloured.find("\033[31;1mfailed to initialize database, got error dial tcp: refused\033[0m\n"),
            std::string::npos)
      << coloured;
  EXPECT_EQ(coloured.back(), '\n');
}

TEST(TimeValues, LocalTextRoundTrip) {
  auto t = db::ParseTime("2024-03-01 08:09:10.250");
  ASSERT_TRUE(t);
  // The fraction is always written with six digits here, so .250 becomes .250000; passing false
  // drops it.
  EXPECT_EQ(db::FormatTime(*t), "2024-03-01 08:09:10.250000");
  EXPECT_EQ(db::FormatTime(*t, false), "2024-03-01 08:09:10");
  EXPECT_EQ(db::GetTime(db::TimeValue(*t)), t);
  // A plain date string is not taken for a stored time, although ParseTime accepts the same text
  // below.
  EXPECT_FALSE(db::IsTime(json::Value("2024-03-01")));
  auto z = db::ParseTime("2024-03-01T00:00:00Z");
  auto off = db::ParseTime("2024-03-01 08:00:00+08");
  ASSERT_TRUE(z && off);
  // 08:00 at offset +08 is midnight UTC, the same instant as the Z form.
  EXPECT_EQ(*z, *off);
  EXPECT_FALSE(db::ParseTime("yesterday"));
  EXPECT_TRUE(db::ParseTime("2024-03-01"));
}

}  // namespace
}  // namespace dms::sqlstore
