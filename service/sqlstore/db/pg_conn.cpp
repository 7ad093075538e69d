// PostgreSQL connections over libpq: every statement goes through PQexecParams with text parameters of unknown
// type, so the server infers each parameter's type from where it stands.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "service/logger/logger.h"
#include "service/sqlstore/db/canceller.h"
#include "service/sqlstore/db/conn.h"
#include "service/sqlstore/db/value.h"

namespace dms::sqlstore::db {

namespace {

constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kJsonOid = 114,
              kFloat4Oid = 700, kFloat8Oid = 701, kDateOid = 1082, kTimestampOid = 1114, kTimestampTzOid = 1184,
              kNumericOid = 1700, kJsonbOid = 3802;

ColumnType TypeOf(Oid oid) {
  switch (oid) {
    case kBoolOid:
      return ColumnType::kBool;
    case kInt8Oid:
    case kInt2Oid:
    case kInt4Oid:
      return ColumnType::kInt;
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid:
      return ColumnType::kFloat;
    case kDateOid:
    case kTimestampOid:
    case kTimestampTzOid:
      return ColumnType::kTime;
    case kJsonOid:
    case kJsonbOid:
      return ColumnType::kJson;
    case kByteaOid:
      return ColumnType::kBytes;
    default:
      return ColumnType::kText;
  }
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

// The command tags of the statements that change data, or commit what changed ("INSERT 0 1", "COMMIT"); a commit
// that rolled back answers "ROLLBACK".
bool IsWriteTag(const char* tag) {
  if (tag == nullptr) return false;
  const std::string_view t(tag);
  for (std::string_view w : {"INSERT", "UPDATE", "DELETE", "MERGE", "COMMIT"}) {
    if (t.starts_with(w) && (t.size() == w.size() || t[w.size()] == ' ')) return true;
  }
  return false;
}

void RouteNotice(void*, const char* message) { logger::Debugf("postgres: %s", Trim(message ? message : "")); }

class PgConn final : public Conn {
 public:
  PgConn(PGconn* c, std::shared_ptr<Canceller> canceller) : conn_(c), canceller_(std::move(canceller)) {
    cancel_ = PQgetCancel(conn_);
    PQsetNoticeProcessor(conn_, RouteNotice, nullptr);
  }
  ~PgConn() override {
    if (cancel_) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  bool Usable() const override { return PQstatus(conn_) == CONNECTION_OK && !broken_; }

  Result<ResultSet> Exec(const Context& ctx, const Statement& st) override {
    if (ctx.Done()) return canceledError(ctx);
    const Texts texts(st);
    Watch watch(*this, ctx);
    PGresult* res = PQexecParams(conn_, st.sql.c_str(), texts.size(), nullptr, texts.values(), nullptr, nullptr, 0);
    const bool canceled = watch.End();

    Result<ResultSet> out = Collect(res);
    const bool wrote = res != nullptr && IsWriteTag(PQcmdStatus(res));
    if (res) PQclear(res);
    if (canceled && !out.err && !wrote) {
      // The statement finished before the server saw the request; it still ran past its context. A write the
      // server completed is reported as done: it happened, and its caller must not think otherwise.
      out = canceledError(ctx);
    }
    if (canceled && out.err) out = asCanceled(ctx, out.err);
    return out;
  }

  // Single-row mode: libpq hands each row on as it arrives, so the answer is never held whole.
  Result<ResultSet> ExecEach(const Context& ctx, const Statement& st, const RowSink& sink) override {
    if (ctx.Done()) return canceledError(ctx);
    const Texts texts(st);
    Watch watch(*this, ctx);
    if (PQsendQueryParams(conn_, st.sql.c_str(), texts.size(), nullptr, texts.values(), nullptr, nullptr, 0) != 1) {
      (void)watch.End();
      return Collect(nullptr);
    }
    (void)PQsetSingleRowMode(conn_);
    ResultSet batch;
    Error stop;  // the sink's
    std::optional<Result<ResultSet>> last;
    while (PGresult* res = PQgetResult(conn_)) {
      if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
        if (!stop) {
          if (batch.columns.empty()) Header(res, batch);
          const int nf = PQnfields(res);
          auto& row = batch.rows.emplace_back(nf);
          for (int f = 0; f < nf; ++f) {
            if (!PQgetisnull(res, 0, f)) row[f] = std::string(PQgetvalue(res, 0, f), PQgetlength(res, 0, f));
          }
          if (batch.rows.size() >= kRowBatch) stop = Hand(sink, batch);
        }
        PQclear(res);
        continue;
      }
      // The end of the rows, or the statement's own outcome; what follows it is drained.
      if (!last) last = Collect(res);
      PQclear(res);
    }
    if (!stop && !batch.rows.empty()) stop = Hand(sink, batch);
    const bool canceled = watch.End();
    if (stop) return stop;
    Result<ResultSet> out = last ? std::move(*last) : Collect(nullptr);
    if (canceled) out = out.err ? asCanceled(ctx, out.err) : canceledError(ctx);
    return out;
  }

  // The statements in one pipeline ended by one sync: without a BEGIN of their own they form one implicit
  // transaction, committed at the sync, and the first failure rolls back the ones before it and skips the rest.
  Result<std::vector<ResultSet>> ExecAll(const Context& ctx, const std::vector<Statement>& sts,
                                         size_t* failed) override {
    *failed = 0;
    if (ctx.Done()) return canceledError(ctx);
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF || PQenterPipelineMode(conn_) != 1) return ErrNoPipeline;
    Watch watch(*this, ctx);
    bool sent = true;
    for (const Statement& st : sts) {
      const Texts texts(st);
      if (PQsendQueryParams(conn_, st.sql.c_str(), texts.size(), nullptr, texts.values(), nullptr, nullptr, 0) != 1) {
        sent = false;
        break;
      }
    }
    if (sent) sent = PQpipelineSync(conn_) == 1;
    if (!sent) {
      // What reached the server is not known; the connection serves no one else.
      (void)watch.End();
      broken_ = true;
      return Error(std::make_shared<SqlError>(Dialect::kPostgres, 0, "", "", Trim(PQerrorMessage(conn_)), false, true));
    }

    std::vector<ResultSet> out;
    out.reserve(sts.size());
    Error err;
    for (size_t i = 0; i < sts.size(); ++i) {
      PGresult* res = PQgetResult(conn_);
      if (res == nullptr) {
        // The connection ended before the statement's answer.
        if (!err) {
          err = Collect(nullptr).err;
          *failed = i;
        }
        broken_ = true;
        break;
      }
      const ExecStatusType status = PQresultStatus(res);
      Result<ResultSet> r;
      if (status != PGRES_PIPELINE_ABORTED) r = Collect(res);
      PQclear(res);
      // Each statement's answer ends with a null result.
      while (PGresult* more = PQgetResult(conn_)) PQclear(more);
      if (status == PGRES_PIPELINE_ABORTED && !err) {
        r = Error(
            std::make_shared<SqlError>(Dialect::kPostgres, 0, "", "", "skipped in an aborted pipeline", false, false));
      }
      if (r.err) {
        if (!err) {
          err = r.err;
          *failed = i;
        }
      } else if (status != PGRES_PIPELINE_ABORTED) {
        out.push_back(std::move(r.value()));
      }
    }
    bool synced = false;
    if (!broken_) {
      PGresult* sync = PQgetResult(conn_);
      synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
      if (sync) PQclear(sync);
    }
    if (!synced || PQexitPipelineMode(conn_) != 1) broken_ = true;
    const bool canceled = watch.End();
    if (!err && !synced) {
      // Every statement answered but the commit's was lost: whether they were kept is not known.
      err = Error(std::make_shared<SqlError>(Dialect::kPostgres, 0, "", "", "lost the end of a pipeline", false, true));
      *failed = sts.empty() ? 0 : sts.size() - 1;
    }
    // A unit the server committed is reported as done, as a completed write is by Exec.
    if (err) return canceled ? asCanceled(ctx, err) : err;
    return out;
  }

 private:
  // The text forms of a statement's parameters, null for SQL NULL; kept while the statement is sent.
  class Texts {
   public:
    explicit Texts(const Statement& st) : texts_(st.params.size()), values_(st.params.size()) {
      for (size_t i = 0; i < st.params.size(); ++i) {
        if (std::holds_alternative<std::nullptr_t>(st.params[i])) continue;
        texts_[i] = ParamText(st.params[i]);
        values_[i] = texts_[i].c_str();
      }
    }
    int size() const { return static_cast<int>(values_.size()); }
    const char* const* values() const { return values_.data(); }

   private:
    std::vector<std::string> texts_;
    std::vector<const char*> values_;
  };

  // While it lives, the end of `ctx` asks the server to stop what runs on this connection.
  class Watch {
   public:
    Watch(PgConn& c, const Context& ctx) : guard_(std::make_shared<CancelGuard>()) {
      reg_ = ctx.OnDone([guard = guard_, cancel = c.cancel_, canceller = c.canceller_] {
        canceller->Post([guard, cancel] {
          std::lock_guard<std::mutex> l(guard->mu);
          if (!guard->active || cancel == nullptr) return;
          char buf[256];
          PQcancel(cancel, buf, sizeof buf);
          guard->sent = true;
        });
      });
    }
    // Stops watching; whether a cancel request was sent.
    bool End() {
      bool sent;
      {
        std::lock_guard<std::mutex> l(guard_->mu);
        guard_->active = false;
        sent = guard_->sent;
      }
      reg_.Release();
      return sent;
    }

   private:
    std::shared_ptr<CancelGuard> guard_;
    DoneRegistration reg_;
  };

  static Error canceledError(const Context& ctx) { return StoppedError(Dialect::kPostgres, ctx); }
  static Error asCanceled(const Context& ctx, const Error& err) {
    const SqlError* e = err.As<SqlError>();
    if (e == nullptr || e->canceled) return err;
    return StoppedError(Dialect::kPostgres, ctx, e->broken);
  }

  // The rows a sink gets at once.
  static constexpr size_t kRowBatch = 64;

  static void Header(const PGresult* res, ResultSet& rs) {
    const int nf = PQnfields(res);
    for (int f = 0; f < nf; ++f) {
      rs.columns.emplace_back(PQfname(res, f));
      rs.types.push_back(TypeOf(PQftype(res, f)));
    }
  }

  // Hands the batch's rows on; a sink that stops asks the server to stop the statement, whose remaining rows are
  // then read and dropped.
  Error Hand(const RowSink& sink, ResultSet& batch) {
    Error err = sink(batch);
    batch.rows.clear();
    if (err && cancel_ != nullptr) {
      char buf[256];
      (void)PQcancel(cancel_, buf, sizeof buf);
    }
    return err;
  }

  Result<ResultSet> Collect(PGresult* res) {
    if (res == nullptr) {
      broken_ = PQstatus(conn_) != CONNECTION_OK;
      return Error(
          std::make_shared<SqlError>(Dialect::kPostgres, 0, "", "", Trim(PQerrorMessage(conn_)), false, broken_));
    }
    ResultSet rs;
    switch (PQresultStatus(res)) {
      case PGRES_COMMAND_OK: {
        const char* n = PQcmdTuples(res);
        rs.affected = (n && *n) ? std::atoll(n) : 0;
        if (const char* tag = PQcmdStatus(res)) rs.tag = tag;
        return rs;
      }
      case PGRES_TUPLES_OK: {
        int nf = PQnfields(res);
        int nr = PQntuples(res);
        Header(res, rs);
        rs.rows.reserve(nr);
        for (int r = 0; r < nr; ++r) {
          auto& row = rs.rows.emplace_back(nf);
          for (int f = 0; f < nf; ++f) {
            if (!PQgetisnull(res, r, f)) row[f] = std::string(PQgetvalue(res, r, f), PQgetlength(res, r, f));
          }
        }
        return rs;
      }
      case PGRES_EMPTY_QUERY:
        rs.affected = 0;
        return rs;
      default: {
        broken_ = PQstatus(conn_) != CONNECTION_OK;
        std::string sev = Field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (sev.empty()) sev = Field(res, PG_DIAG_SEVERITY);
        std::string msg = Field(res, PG_DIAG_MESSAGE_PRIMARY);
        std::string state = Field(res, PG_DIAG_SQLSTATE);
        if (msg.empty()) msg = Trim(PQresultErrorMessage(res));
        return Error(std::make_shared<SqlError>(Dialect::kPostgres, 0, state, sev, msg, false, broken_));
      }
    }
  }

  PGconn* conn_;
  PGcancel* cancel_ = nullptr;
  std::shared_ptr<Canceller> canceller_;
  bool broken_ = false;
};

}  // namespace

Result<ConnPtr> ConnectPostgres(const ConnParams& p, std::shared_ptr<Canceller> canceller) {
  std::string port = p.port > 0 ? std::to_string(p.port) : "";
  std::string timeout = std::to_string(p.connect_timeout_s > 0 ? p.connect_timeout_s : 10);
  // Every value lives until the connect below: the lists keep only pointers into them.
  const std::string encoding = "UTF8";
  std::vector<const char*> keys, vals;
  auto add = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    keys.push_back(k);
    vals.push_back(v.c_str());
  };
  add("host", p.host);
  add("port", port);
  add("user", p.user);
  add("password", p.password);
  add("dbname", p.dbname);
  add("sslmode", p.sslmode);
  add("application_name", p.application_name);
  add("connect_timeout", timeout);
  add("client_encoding", encoding);
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* c = PQconnectdbParams(keys.data(), vals.data(), 0);
  if (c == nullptr) {
    return Error(std::make_shared<SqlError>(Dialect::kPostgres, 0, "", "", "out of memory", false, true));
  }
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = Trim(PQerrorMessage(c));
    PQfinish(c);
    return Error(std::make_shared<SqlError>(Dialect::kPostgres, 0, "", "", msg, false, true));
  }
  return ConnPtr(std::make_unique<PgConn>(c, std::move(canceller)));
}

}  // namespace dms::sqlstore::db
