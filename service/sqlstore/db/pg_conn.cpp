// PostgreSQL connections over libpq: every statement goes through PQexecParams with text parameters of unknown
// type, so the server infers each parameter's type from where it stands.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "service/logger/logger.h"
#include "service/sqlstore/db/canceller.h"
#include "service/sqlstore/db/conn.h"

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

std::string ParamString(const Param& p) {
  struct V {
    std::string operator()(std::nullptr_t) const { return {}; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return DoubleParamText(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(Time t) const { return FormatTime(t); }
  };
  return std::visit(V{}, p);
}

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
    if (ctx.Done())
      return Error(std::make_shared<SqlError>(Dialect::kPostgres, 0, "", "", std::string(ctx.ErrText()), true, false));
    std::vector<std::string> texts(st.params.size());
    std::vector<const char*> values(st.params.size());
    for (size_t i = 0; i < st.params.size(); ++i) {
      if (std::holds_alternative<std::nullptr_t>(st.params[i])) {
        values[i] = nullptr;
      } else {
        texts[i] = ParamString(st.params[i]);
        values[i] = texts[i].c_str();
      }
    }

    auto guard = std::make_shared<CancelGuard>();
    PGcancel* cancel = cancel_;
    DoneRegistration reg = ctx.OnDone([guard, cancel, canceller = canceller_] {
      canceller->Post([guard, cancel] {
        std::lock_guard<std::mutex> l(guard->mu);
        if (!guard->active || cancel == nullptr) return;
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
        guard->sent = true;
      });
    });
    PGresult* res = PQexecParams(conn_, st.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                 nullptr, nullptr, 0);
    bool canceled;
    {
      std::lock_guard<std::mutex> l(guard->mu);
      guard->active = false;
      canceled = guard->sent;
    }
    reg.Release();

    Result<ResultSet> out = Collect(res);
    const bool wrote = res != nullptr && IsWriteTag(PQcmdStatus(res));
    if (res) PQclear(res);
    if (canceled && !out.err && !wrote) {
      // The statement finished before the server saw the request; it still ran past its context. A write the
      // server completed is reported as done: it happened, and its caller must not think otherwise.
      out = Error(std::make_shared<SqlError>(Dialect::kPostgres, 0, "", "", std::string(ctx.ErrText()), true, false));
    }
    if (canceled && out.err) {
      const SqlError* e = out.err.As<SqlError>();
      if (e && !e->canceled) {
        out = Error(
            std::make_shared<SqlError>(Dialect::kPostgres, 0, e->sqlstate, e->severity, e->message, true, e->broken));
      }
    }
    return out;
  }

 private:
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
        for (int f = 0; f < nf; ++f) {
          rs.columns.emplace_back(PQfname(res, f));
          rs.types.push_back(TypeOf(PQftype(res, f)));
        }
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
  add("client_encoding", std::string("UTF8"));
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
