/*
 * Renders statements for either dialect, runs them on a pooled connection or on the one a
 * transaction holds, and logs how each went. The Executor helpers build a Statement and pass it to
 * run, which checks it for NULs, finds a connection and hands over to RunOn. DB borrows a
 * connection for each statement; Tx keeps one lease from Begin until Commit or Rollback, and its
 * destructor rolls back what was not finished. DB::RunAll makes several statements one unit, in
 * one round trip where the connection can, otherwise in a transaction.
 */
#include "service/sqlstore/db/db.h"

#include <algorithm>

#include "service/sqlstore/db/canceller.h"

namespace dms::sqlstore::db {

const Error ErrMissingWhereClause = errors::Plain("WHERE conditions required");
const Error ErrNulName = errors::Plain("a field name holds a NUL character (\\u0000)");
const Error ErrNulText = errors::Plain("a text value holds a NUL character (\\u0000), which PostgreSQL cannot store");

namespace {

const Error ErrTxDone = errors::Plain("sql: transaction has already been committed or rolled back");
const Error ErrTxRolledBack =
    errors::Plain("sql: the server rolled the transaction back because a statement inside it failed");

// Names reach the statement as quoted identifiers, which cannot hold a NUL on either server; PostgreSQL's client
// also ends every text parameter at its first NUL, so such a value would be stored cut short.
Error CheckNul(Dialect d, const Statement& st) {
  // Bound values are not part of the SQL text, so a NUL found here came in with a name or with raw
  // SQL.
  if (st.sql.find('\0') != std::string::npos) return ErrNulName;
  if (d != Dialect::kPostgres) return nullptr;
  for (const Param& p : st.params) {
    if (auto* s = std::get_if<std::string>(&p); s != nullptr && s->find('\0') != std::string::npos) return ErrNulText;
  }
  return nullptr;
}

}  // namespace

Result<ResultSet> Executor::RunOn(Conn* c, const Context& ctx, const Statement& st, const Loc& where,
                                  const RowSink* sink) {
  auto begin = Clock::now();
  int64_t handed = 0;  // rows a sink took
  auto counted = [&](ResultSet& batch) {
    // Counted before the call, because the sink may move the rows out of the batch.
    handed += static_cast<int64_t>(batch.rows.size());
    return (*sink)(batch);
  };
  Result<ResultSet> r = sink == nullptr ? c->Exec(ctx, st) : c->ExecEach(ctx, st, counted);
  int64_t rows = -1;
  if (!r.err) {
    // Writes report what they changed, reads the rows still in the result plus those the sink
    // took. A read streamed as 100, 100 and 50 rows leaves none in the result and logs 250.
    rows = r.value().affected >= 0 ? r.value().affected : static_cast<int64_t>(r.value().rows.size()) + handed;
  }
  // The time logged for a streamed read includes the time spent in the sink. A failure is logged
  // with -1 rows.
  log_->Trace(where, Clock::now() - begin, st.sql, rows, r.err);
  return r;
}

Result<ResultSet> Executor::Run(const Context& ctx, const Statement& st, Loc where) {
  return run(ctx, st, where, nullptr);
}

Result<ResultSet> Executor::run(const Context& ctx, const Statement& st, Loc where, const RowSink* sink) {
  // Checked before a connection is taken, so a refused statement costs no lease; it is still
  // logged, with zero time.
  if (Error err = CheckNul(dialect_, st)) {
    log_->Trace(where, Clock::duration::zero(), st.sql, -1, err);
    return err;
  }
  // Inside a transaction the held connection must be used: on another one the statement would run
  // outside the transaction.
  if (Conn* c = Held()) return RunOn(c, ctx, st, where, sink);
  Result<Lease> lease = Take(ctx);
  if (lease.err) {
    log_->Trace(where, Clock::duration::zero(), st.sql, -1, lease.err);
    return lease.err;
  }
  // The lease lives until this returns, so the connection is not lent to others while a sink is
  // still reading from it.
  return RunOn(lease.value().get(), ctx, st, where, sink);
}

Result<ResultSet> Executor::Raw(const Context& ctx, const Fragment& f, Loc where) {
  return Run(ctx, RenderFragment(dialect_, f), where);
}

Result<int64_t> Executor::Exec(const Context& ctx, const Fragment& f, Loc where) {
  Result<ResultSet> r = Run(ctx, RenderFragment(dialect_, f), where);
  if (r.err) return r.err;
  // A statement that reports no count has -1, which callers get as 0.
  return r.value().affected < 0 ? 0 : r.value().affected;
}

// Runs the statements one by one and stops at the first failure. What ran before it is undone only
// if the caller holds a transaction, which is why DB has its own version.
Result<std::vector<ResultSet>> Executor::RunAll(const Context& ctx, const std::vector<Statement>& sts,
                                                size_t* failed, Loc where) {
  *failed = 0;
  std::vector<ResultSet> out;
  out.reserve(sts.size());
  for (size_t i = 0; i < sts.size(); ++i) {
    Result<ResultSet> r = Run(ctx, sts[i], where);
    if (r.err) {
      *failed = i;
      return r.err;
    }
    out.push_back(std::move(r.value()));
  }
  return out;
}

Result<ResultSet> Executor::Find(const Context& ctx, Query q, Loc where) {
  // Scopes have to be applied before rendering, or their conditions would be missing from the SQL.
  // The query is taken by value, so the caller's own stays unchanged and can be used again.
  q.ApplyScopes();
  return Run(ctx, RenderSelect(dialect_, q), where);
}

Result<ResultSet> Executor::FindEach(const Context& ctx, Query q, const RowSink& sink, Loc where) {
  q.ApplyScopes();
  return run(ctx, RenderSelect(dialect_, q), where, &sink);
}

Result<int64_t> Executor::Count(const Context& ctx, Query q, Loc where) {
  q.ApplyScopes();
  Result<ResultSet> r = Run(ctx, RenderCount(dialect_, q), where);
  if (r.err) return r.err;
  // No row, or NULL in the first column, counts as 0.
  if (r.value().rows.empty() || r.value().rows[0].empty() || !r.value().rows[0][0]) return int64_t{0};
  return static_cast<int64_t>(std::stoll(*r.value().rows[0][0]));
}

Result<int64_t> Executor::Insert(const Context& ctx, const InsertStmt& ins, Loc where) {
  // VALUES without a single row is not valid SQL, so an empty insert is answered here without
  // asking the server.
  if (ins.rows.empty()) return int64_t{0};
  Result<ResultSet> r = Run(ctx, InsertStatement(ins), where);
  if (r.err) return r.err;
  // With a conflict clause this may exceed the number of rows given: MySQL counts a row it updated
  // that way as 2.
  return r.value().affected < 0 ? 0 : r.value().affected;
}

// Only renders, so that a caller can put the insert into a RunAll batch. Such a caller must rule
// out empty rows itself, as Insert does, and each row needs one value per column in the order of
// `columns`. Two columns and two rows give "(a,b) VALUES (..,..),(..,..)" with four bound values,
// row by row.
Statement Executor::InsertStatement(const InsertStmt& ins) const {
  Fragment f;
  f.Sql("INSERT INTO ").Append(TableFragment(ins.table)).Sql(" (");
  for (size_t i = 0; i < ins.columns.size(); ++i) {
    if (i > 0) f.Sql(",");
    f.Ident(ins.columns[i]);
  }
  f.Sql(") VALUES ");
  for (size_t r = 0; r < ins.rows.size(); ++r) {
    if (r > 0) f.Sql(",");
    f.Sql("(");
    for (size_t i = 0; i < ins.rows[r].size(); ++i) {
      if (i > 0) f.Sql(",");
      f.Bind(ins.rows[r][i]);
    }
    f.Sql(")");
  }
  if (!ins.conflict_keys.empty()) {
    if (dialect_ == Dialect::kPostgres) {
      f.Sql(" ON CONFLICT (");
      for (size_t i = 0; i < ins.conflict_keys.size(); ++i) {
        if (i > 0) f.Sql(",");
        f.Ident(ins.conflict_keys[i]);
      }
      f.Sql(")");
      if (ins.update_columns.empty()) {
        f.Sql(" DO NOTHING");
      } else {
        // PostgreSQL refuses to update the same row twice in one statement, so rows that repeat a
        // conflict key have to be merged beforehand.
        f.Sql(" DO UPDATE SET ");
        for (size_t i = 0; i < ins.update_columns.size(); ++i) {
          if (i > 0) f.Sql(",");
          // EXCLUDED is the row that was to be inserted, so the stored row takes the new values.
          f.Ident(ins.update_columns[i]).Sql("=EXCLUDED.").Ident(ins.update_columns[i]);
        }
      }
    } else {
      f.Sql(" ON DUPLICATE KEY UPDATE ");
      // MySQL has no DO NOTHING. Without update columns the key is assigned to itself, which
      // leaves a row that clashed on that key as it was. The clause names no key, so a clash on
      // any unique index triggers it.
      const auto& cols = ins.update_columns.empty() ? ins.conflict_keys : ins.update_columns;
      for (size_t i = 0; i < cols.size(); ++i) {
        if (i > 0) f.Sql(",");
        f.Ident(cols[i]).Sql("=VALUES(").Ident(cols[i]).Sql(")");
      }
    }
  }
  return RenderFragment(dialect_, f);
}

Result<int64_t> Executor::Update(const Context& ctx, const TableRef& t, const std::vector<Assignment>& set,
                                 const Cond& where, Loc loc) {
  // An empty condition would change the whole table, so it is an error, even when `set` is empty
  // too.
  if (where.empty()) return ErrMissingWhereClause;
  if (set.empty()) return int64_t{0};
  Fragment f;
  f.Sql("UPDATE ").Append(TableFragment(t)).Sql(" SET ");
  for (size_t i = 0; i < set.size(); ++i) {
    if (i > 0) f.Sql(",");
    f.Ident(set[i].column).Sql("=").Bind(set[i].value);
  }
  // SET is rendered first and the condition then appends to the same text and parameter list, so
  // the values stay in the order of their placeholders. Turning the two around would bind them
  // wrongly.
  Statement st = RenderFragment(dialect_, f);
  st.sql += " WHERE ";
  where.Render(dialect_, st.sql, st.params);
  Result<ResultSet> r = Run(ctx, st, loc);
  if (r.err) return r.err;
  return r.value().affected < 0 ? 0 : r.value().affected;
}

Result<int64_t> Executor::Delete(const Context& ctx, const TableRef& t, const Cond& where, Loc loc) {
  // As in Update, an empty condition is refused rather than emptying the table.
  if (where.empty()) return ErrMissingWhereClause;
  Statement st = RenderFragment(dialect_, Fragment().Sql("DELETE FROM ").Append(TableFragment(t)));
  st.sql += " WHERE ";
  where.Render(dialect_, st.sql, st.params);
  Result<ResultSet> r = Run(ctx, st, loc);
  if (r.err) return r.err;
  return r.value().affected < 0 ? 0 : r.value().affected;
}

Result<bool> Executor::TableExists(const Context& ctx, const TableRef& t) {
  Fragment f;
  f.Sql("SELECT count(*) FROM information_schema.tables WHERE table_schema = ");
  // Without a schema the lookup is limited to the one the connection is using; a table of the same
  // name elsewhere does not count.
  if (t.schema.empty()) {
    f.Sql(dialect_ == Dialect::kMySQL ? "DATABASE()" : "CURRENT_SCHEMA()");
  } else {
    f.Bind(t.schema);
  }
  // The type filter keeps views out, so a view of that name reads as "does not exist".
  f.Sql(" AND table_name = ").Bind(t.table).Sql(" AND table_type = 'BASE TABLE'");
  Result<ResultSet> r = Raw(ctx, f);
  if (r.err) return r.err;
  return !r.value().rows.empty() && r.value().rows[0][0] && *r.value().rows[0][0] != "0";
}

Result<std::unique_ptr<DB>> DB::Open(const Options& o, const Context& ctx) {
  auto log = std::make_shared<StatementLog>(o.log_level, o.log_sink);
  auto canceller = std::make_shared<Canceller>();
  Dialect d = o.dialect;
  // The pool opens connections long after Open has returned, so its callback holds copies of the
  // login and dialect and a share of the canceller, not references to `o`.
  ConnParams params = o.conn;
  auto pool = std::make_unique<Pool>([d, params, canceller](const Context&) -> Result<ConnPtr> {
    return d == Dialect::kPostgres ? ConnectPostgres(params, canceller) : ConnectMySQL(params, canceller);
  });
  std::unique_ptr<DB> db(new DB(d, log, canceller, std::move(pool)));
  // A first statement makes a wrong address or login fail here instead of at the first real query.
  if (Error err = db->Ping(ctx)) {
    log->Failure(err.Text());
    db->Close();
    return err;
  }
  return db;
}

// After a failed Open this is the second Close on the same pool, so Pool::Close has to bear being
// called again.
DB::~DB() { Close(); }

Error DB::Ping(const Context& ctx) {
  Result<ResultSet> r = Raw(ctx, Fragment("SELECT 1"));
  return r.err;
}

void DB::Close() { pool_->Close(); }

Result<std::unique_ptr<Tx>> DB::Begin(const Context& ctx) {
  Result<Lease> lease = pool_->Acquire(ctx);
  if (lease.err) return lease.err;
  auto tx = std::make_unique<Tx>(dialect(), log_, std::move(lease.value()));
  // Sent through the Tx so that it runs on the leased connection, the one all later statements
  // will use.
  Result<ResultSet> r = tx->Raw(ctx, Fragment(dialect() == Dialect::kMySQL ? "START TRANSACTION" : "BEGIN"));
  if (r.err) {
    // Set before the Tx goes out of scope, or its destructor would send a ROLLBACK.
    tx->done_ = true;
    // BEGIN may have run although it failed here (its context ended while the answer was on its way): the
    // connection may hold an open transaction.
    tx->lease_.Discard();
    return r.err;
  }
  return tx;
}

Result<std::vector<ResultSet>> DB::RunAll(const Context& ctx, const std::vector<Statement>& sts, size_t* failed,
                                          Loc where) {
  *failed = 0;
  // All statements are checked before the first is sent, so one bad value stops the unit while
  // nothing has run.
  for (size_t i = 0; i < sts.size(); ++i) {
    if (Error err = CheckNul(dialect(), sts[i])) {
      log_->Trace(where, Clock::duration::zero(), sts[i].sql, -1, err);
      *failed = i;
      return err;
    }
  }
  if (dialect() == Dialect::kPostgres && sts.size() > 1) {
    // This lease ends with the block, before Begin below asks for its own. Holding both could
    // leave callers waiting on each other when the pool is full.
    Result<Lease> lease = pool_->Acquire(ctx);
    if (lease.err) {
      log_->Trace(where, Clock::duration::zero(), sts.front().sql, -1, lease.err);
      return lease.err;
    }
    const auto begin = Clock::now();
    Result<std::vector<ResultSet>> r = lease.value()->ExecAll(ctx, sts, failed);
    if (!r.err) {
      for (size_t i = 0; i < sts.size(); ++i) {
        // The statements shared one round trip, so each is logged with the time since the whole
        // unit began.
        log_->Trace(where, Clock::now() - begin, sts[i].sql, std::max<int64_t>(r.value()[i].affected, 0), nullptr);
      }
      return r;
    }
    // Only ErrNoPipeline promises that nothing was sent. After any other error the unit may have
    // reached the server, so it is not run again in a transaction.
    if (!errors::Is(r.err, ErrNoPipeline)) {
      log_->Trace(where, Clock::now() - begin, sts[*failed].sql, -1, r.err);
      return r;
    }
  }
  // One statement needs no unit of its own; the rest run in a transaction.
  if (sts.size() <= 1) return Executor::RunAll(ctx, sts, failed, where);
  Result<std::unique_ptr<Tx>> tx = Begin(ctx);
  if (tx.err) return tx.err;
  Result<std::vector<ResultSet>> r = tx.value()->RunAll(ctx, sts, failed, where);
  if (r.err) return r.err;  // rolled back as the transaction goes
  // An error at COMMIT belongs to no single statement, so the last index stands for it. At least
  // two statements are left at this point, so the subtraction cannot wrap.
  if (Error err = tx.value()->Commit()) {
    *failed = sts.size() - 1;
    return err;
  }
  return r;
}

Tx::~Tx() {
  if (!done_) (void)Rollback();  // the caller gave up on the transaction; the rollback's error has no reader
}

// run asks for a connection only when none is held. A transaction must not borrow another, as the
// statement would take effect on its own.
Result<Lease> Tx::Take(const Context&) { return ErrTxDone; }

Error Tx::Finish(const char* sql) {
  if (done_) return ErrTxDone;
  // Set before the statement is sent, so that even after a failure the destructor does not try a
  // second time.
  done_ = true;
  // The request's context may have ended already, and the transaction still has to be closed, so
  // the background context is used.
  Result<ResultSet> r = Raw(Context::Background(), Fragment(sql));
  // A transaction that may still be open stays off the pool.
  if (r.err) {
    lease_.Discard();
  } else {
    lease_.Reset();
  }
  return r.err;
}

// Does the steps of Finish itself because it needs the command tag of the answer. An error does
// not prove that nothing was stored: the connection may have failed after the server committed.
Error Tx::Commit() {
  if (done_) return ErrTxDone;
  done_ = true;
  Result<ResultSet> r = Raw(Context::Background(), Fragment("COMMIT"));
  if (r.err) {
    lease_.Discard();
    return r.err;
  }
  // Also right for the ROLLBACK tag below: the server has closed the transaction either way, so
  // the connection can be lent again.
  lease_.Reset();
  // PostgreSQL answers COMMIT of a failed transaction with the tag ROLLBACK and no error.
  if (r.value().tag == "ROLLBACK") return ErrTxRolledBack;
  return nullptr;
}
Error Tx::Rollback() { return Finish("ROLLBACK"); }

}  // namespace dms::sqlstore::db
