// MySQL-family connections over libmariadb. Statements with parameters are prepared and executed with bound
// values; statements without parameters go as text. Rows are read back as text either way.
#include <mysql.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "service/sqlstore/db/canceller.h"
#include "service/sqlstore/db/conn.h"

namespace dms::sqlstore::db {

namespace {

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// MariaDB keeps JSON as LONGTEXT; its extended metadata names the format.
bool IsJsonFormat(const MYSQL_FIELD& f) {
  MARIADB_CONST_STRING attr{};
  if (mariadb_field_attr(&attr, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) != 0 || attr.str == nullptr) return false;
  return std::string_view(attr.str, attr.length) == "json";
}

ColumnType TypeOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      return f.length == 1 ? ColumnType::kBool : ColumnType::kInt;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColumnType::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ColumnType::kFloat;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_NEWDATE:
      return ColumnType::kTime;
    case MYSQL_TYPE_JSON:
      return ColumnType::kJson;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
      if (f.charsetnr == 63) return ColumnType::kBytes;
      return IsJsonFormat(f) ? ColumnType::kJson : ColumnType::kText;
    default:
      return ColumnType::kText;
  }
}

// Client-side errors (2000..2999) leave the connection in an unknown state; a server that ends the session
// (killed, shutting down) reports a number of its own.
bool IsClientError(unsigned n) {
  return (n >= 2000 && n < 3000) || ClassifyMySQL(static_cast<int>(n)) == SqlErrorKind::kConnectionLost;
}

Error MakeError(unsigned number, const char* state, const char* msg) {
  return Error(std::make_shared<SqlError>(Dialect::kMySQL, static_cast<int>(number), state ? state : "", "",
                                          msg ? msg : "", false, IsClientError(number)));
}

MYSQL* Open(const ConnParams& p, Error& err) {
  LibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) {
    err = MakeError(2008, "HY000", "MySQL client ran out of memory");
    return nullptr;
  }
  unsigned timeout = p.connect_timeout_s > 0 ? static_cast<unsigned>(p.connect_timeout_s) : 10;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, p.charset.empty() ? "utf8mb4" : p.charset.c_str());
  // Affected rows count matched rows, so an update that writes equal values still reports the row.
  if (!mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(),
                          p.dbname.empty() ? nullptr : p.dbname.c_str(), static_cast<unsigned>(p.port), nullptr,
                          CLIENT_FOUND_ROWS)) {
    err = MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return nullptr;
  }
  return m;
}

struct BoundParam {
  MYSQL_BIND bind;
  long long i = 0;
  double d = 0;
  signed char b = 0;
  std::string s;
};

// Whether `sql` changes data or commits what changed: its first word, past blanks and comments.
bool IsWriteStatement(std::string_view sql) {
  size_t i = 0;
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else if (sql.substr(i, 2) == "--" || sql.substr(i, 1) == "#") {
      const size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) return false;
      i = end + 1;
    } else {
      break;
    }
  }
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  std::string word(sql.substr(i, j - i));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" || word == "COMMIT";
}

class MyConn final : public Conn {
 public:
  MyConn(MYSQL* m, ConnParams p, std::shared_ptr<Canceller> canceller)
      : m_(m), params_(std::move(p)), canceller_(std::move(canceller)), thread_id_(mysql_thread_id(m)) {}
  ~MyConn() override { mysql_close(m_); }

  bool Usable() const override { return !broken_; }

  Result<ResultSet> Exec(const Context& ctx, const Statement& st) override { return run(ctx, st, nullptr); }
  // Unbuffered reads: the rows come from the server as the sink takes them.
  Result<ResultSet> ExecEach(const Context& ctx, const Statement& st, const RowSink& sink) override {
    return run(ctx, st, &sink);
  }

 private:
  // The rows a sink gets at once.
  static constexpr size_t kRowBatch = 64;

  // Hands the batch's rows on, when there are `atLeast` of them.
  static Error Hand(const RowSink* sink, ResultSet& rs, size_t atLeast) {
    if (sink == nullptr || rs.rows.empty() || rs.rows.size() < atLeast) return nullptr;
    Error err = (*sink)(rs);
    rs.rows.clear();
    return err;
  }

  Result<ResultSet> run(const Context& ctx, const Statement& st, const RowSink* sink) {
    if (ctx.Done()) return StoppedError(Dialect::kMySQL, ctx);
    auto guard = std::make_shared<CancelGuard>();
    DoneRegistration reg = ctx.OnDone([guard, canceller = canceller_, params = &params_, id = thread_id_] {
      canceller->Post([guard, params, id] {
        std::lock_guard<std::mutex> l(guard->mu);
        if (!guard->active) return;
        // KILL QUERY needs a connection of its own; the statement's connection is busy.
        Error err;
        MYSQL* k = Open(*params, err);
        if (k == nullptr) return;
        std::string sql = "KILL QUERY " + std::to_string(id);
        mysql_real_query(k, sql.c_str(), sql.size());
        mysql_close(k);
        guard->sent = true;
      });
    });
    Result<ResultSet> out;
    Error stop;  // the sink's
    if (st.params.empty()) {
      out = RunText(st, sink, stop);
    } else if (st.params.size() > kMaxPlaceholders) {
      out = RunText(Interpolated(st), sink, stop);
    } else {
      out = RunPrepared(st, sink, stop);
    }
    bool canceled;
    {
      std::lock_guard<std::mutex> l(guard->mu);
      guard->active = false;
      canceled = guard->sent;
    }
    reg.Release();
    if (stop) return stop;
    if (canceled && !(out.ok() && IsWriteStatement(st.sql))) {
      // An interrupted SLEEP() answers a row instead of an error: the context's end decides. A write the server
      // completed is reported as done: it happened, and its caller must not think otherwise.
      const SqlError* e = out.err.As<SqlError>();
      // Read before `out` is replaced: e points into the error it holds.
      const bool broken = e && e->broken;
      out = StoppedError(Dialect::kMySQL, ctx, broken);
      if (broken) broken_ = true;
    }
    return out;
  }

  Result<ResultSet> Fail(unsigned number, const char* state, const char* msg) {
    if (IsClientError(number)) broken_ = true;
    return MakeError(number, state, msg);
  }

  // A prepared statement holds at most this many placeholders.
  static constexpr size_t kMaxPlaceholders = 65535;

  // The statement with its values written in as literals, escaped by the client library for this connection's
  // character set: a long `$in` list then runs whole, with its sort, paging and count, instead of failing.
  Statement Interpolated(const Statement& st) {
    Statement out;
    out.sql.reserve(st.sql.size() + st.params.size() * 16);
    size_t next = 0;
    char quote = 0;
    for (char c : st.sql) {
      if (quote != 0) {
        if (c == quote) quote = 0;
        out.sql += c;
        continue;
      }
      if (c == '`' || c == '\'' || c == '"') {
        quote = c;
        out.sql += c;
        continue;
      }
      if (c != '?' || next >= st.params.size()) {
        out.sql += c;
        continue;
      }
      const Param& p = st.params[next++];
      if (std::holds_alternative<std::nullptr_t>(p)) {
        out.sql += "NULL";
      } else if (auto* b = std::get_if<bool>(&p)) {
        out.sql += *b ? "1" : "0";
      } else if (auto* i = std::get_if<int64_t>(&p)) {
        out.sql += std::to_string(*i);
      } else if (auto* u = std::get_if<uint64_t>(&p)) {
        out.sql += std::to_string(*u);
      } else if (auto* d = std::get_if<double>(&p)) {
        out.sql += DoubleParamText(*d);
      } else {
        const std::string text =
            std::holds_alternative<Time>(p) ? FormatTime(std::get<Time>(p)) : std::get<std::string>(p);
        std::string esc(text.size() * 2 + 1, '\0');
        esc.resize(mysql_real_escape_string(m_, esc.data(), text.data(), text.size()));
        out.sql += '\'';
        out.sql += esc;
        out.sql += '\'';
      }
    }
    return out;
  }

  // With a sink the rows are read unbuffered and handed on as they come; a sink that stops leaves the rest to be
  // read and dropped by mysql_free_result.
  Result<ResultSet> RunText(const Statement& st, const RowSink* sink, Error& stop) {
    if (mysql_real_query(m_, st.sql.data(), st.sql.size()) != 0) {
      return Fail(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
    }
    ResultSet rs;
    MYSQL_RES* res = sink != nullptr ? mysql_use_result(m_) : mysql_store_result(m_);
    if (res == nullptr) {
      if (mysql_field_count(m_) != 0) return Fail(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
      rs.affected = static_cast<int64_t>(mysql_affected_rows(m_));
      return rs;
    }
    unsigned nf = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < nf; ++i) {
      rs.columns.emplace_back(fields[i].name, fields[i].name_length);
      rs.types.push_back(TypeOf(fields[i]));
    }
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lens = mysql_fetch_lengths(res);
      auto& out = rs.rows.emplace_back(nf);
      for (unsigned i = 0; i < nf; ++i) {
        if (row[i]) out[i] = std::string(row[i], lens[i]);
      }
      if ((stop = Hand(sink, rs, kRowBatch))) break;
    }
    // An unbuffered read ends early on an error of its own, not only at its last row.
    const unsigned failed = sink != nullptr && !stop ? mysql_errno(m_) : 0;
    if (failed != 0) {
      Result<ResultSet> err = Fail(failed, mysql_sqlstate(m_), mysql_error(m_));
      mysql_free_result(res);
      return err;
    }
    mysql_free_result(res);
    if (!stop) stop = Hand(sink, rs, 1);
    return rs;
  }

  Result<ResultSet> RunPrepared(const Statement& st, const RowSink* sink, Error& stop) {
    MYSQL_STMT* s = mysql_stmt_init(m_);
    if (s == nullptr) return Fail(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
    struct Closer {
      MYSQL_STMT* s;
      ~Closer() { mysql_stmt_close(s); }
    } closer{s};
    auto stmt_fail = [&] { return Fail(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)); };
    if (mysql_stmt_prepare(s, st.sql.data(), st.sql.size()) != 0) return stmt_fail();

    std::vector<BoundParam> ps(st.params.size());
    std::vector<MYSQL_BIND> binds(st.params.size());
    for (size_t i = 0; i < st.params.size(); ++i) {
      BoundParam& bp = ps[i];
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Param& p = st.params[i];
      if (std::holds_alternative<std::nullptr_t>(p)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* v = std::get_if<bool>(&p)) {
        bp.b = *v ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bp.b;
      } else if (auto* v = std::get_if<int64_t>(&p)) {
        bp.i = *v;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &bp.i;
      } else if (auto* v = std::get_if<uint64_t>(&p)) {
        bp.i = static_cast<long long>(*v);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = 1;
        b.buffer = &bp.i;
      } else if (auto* v = std::get_if<double>(&p)) {
        bp.d = *v;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &bp.d;
      } else {
        bp.s = std::holds_alternative<Time>(p) ? FormatTime(std::get<Time>(p)) : std::get<std::string>(p);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = bp.s.data();
        b.buffer_length = bp.s.size();
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) return stmt_fail();
    if (mysql_stmt_execute(s) != 0) return stmt_fail();

    ResultSet rs;
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    if (meta == nullptr) {
      rs.affected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
      return rs;
    }
    unsigned nf = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < nf; ++i) {
      rs.columns.emplace_back(fields[i].name, fields[i].name_length);
      rs.types.push_back(TypeOf(fields[i]));
    }
    mysql_free_result(meta);

    constexpr size_t kInline = 64;
    std::vector<MYSQL_BIND> out(nf);
    std::vector<std::array<char, kInline>> bufs(nf);
    std::vector<unsigned long> lens(nf);
    std::vector<my_bool> nulls(nf), errs(nf);
    for (unsigned i = 0; i < nf; ++i) {
      std::memset(&out[i], 0, sizeof out[i]);
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = bufs[i].data();
      out[i].buffer_length = kInline;
      out[i].length = &lens[i];
      out[i].is_null = &nulls[i];
      out[i].error = &errs[i];
    }
    if (mysql_stmt_bind_result(s, out.data()) != 0) return stmt_fail();
    // Without a sink the whole answer is fetched first; with one the rows come unbuffered.
    if (sink == nullptr && mysql_stmt_store_result(s) != 0) return stmt_fail();
    for (;;) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return stmt_fail();
      auto& row = rs.rows.emplace_back(nf);
      for (unsigned i = 0; i < nf; ++i) {
        if (nulls[i]) continue;
        if (lens[i] <= kInline) {
          row[i] = std::string(bufs[i].data(), lens[i]);
          continue;
        }
        std::string big(lens[i], '\0');
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = big.data();
        b.buffer_length = big.size();
        b.length = &len;
        if (mysql_stmt_fetch_column(s, &b, i, 0) != 0) return stmt_fail();
        big.resize(std::min<unsigned long>(len, big.size()));
        row[i] = std::move(big);
      }
      if ((stop = Hand(sink, rs, kRowBatch))) return rs;
    }
    stop = Hand(sink, rs, 1);
    return rs;
  }

  MYSQL* m_;
  ConnParams params_;
  std::shared_ptr<Canceller> canceller_;
  unsigned long thread_id_;
  bool broken_ = false;
};

}  // namespace

Result<ConnPtr> ConnectMySQL(const ConnParams& p, std::shared_ptr<Canceller> canceller) {
  Error err;
  MYSQL* m = Open(p, err);
  if (m == nullptr) return err;
  return ConnPtr(std::make_unique<MyConn>(m, p, std::move(canceller)));
}

}  // namespace dms::sqlstore::db
