/*
 * Converts login settings to connection texts and connection texts back to db::ConnParams. The DSN
 * methods format the fields as they stand. The MySQL parser cuts its text up by hand, while the
 * PostgreSQL one leaves the grammar to libpq and copies the options it knows. Both write straight
 * into the caller's struct: the MySQL parser may have filled some fields before it reports an
 * error, the PostgreSQL one fails before it writes.
 */
#include "service/sqlstore/config.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

#include "service/errors/printf.h"

namespace dms::sqlstore {

std::string MySQL::DSN() const {
  // fmt takes the width from the argument, so %d prints the 64-bit Port whole. Empty Parameters
  // leave a trailing "?", which ParseMySQLDSN reads as no parameters.
  return fmt::sprintf("%s:%s@tcp(%s:%d)/%s?%s", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return fmt::sprintf("host=%s port=%d user=%s dbname=%s password=%s sslmode=%s", Host, Port, User, DBName, Password,
                      SSLMode);
}

namespace {

const Error ErrBadDSN = errors::Plain("invalid DSN: did you forget to escape a param value?");

int Seconds(std::string_view v) {
  // "10s", "1m", "500ms": whole seconds, at least one.
  double n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  std::string_view unit(r.ptr, v.data() + v.size() - r.ptr);
  if (unit == "ms") n /= 1000;
  if (unit == "m") n *= 60;
  if (unit == "h") n *= 3600;
  // "500ms" gives 0.5 and is raised to 1, "1500ms" is cut to 1, and "1m" gives 60. Text without a
  // leading number leaves n at 0 and so gives 1 as well.
  return n < 1 ? 1 : static_cast<int>(n);
}

}  // namespace

Error ParseMySQLDSN(std::string_view dsn, db::ConnParams& out) {
  // The last '@' ends the login and the first ':' ends the user name, so a password may hold both
  // characters.
  size_t at = dsn.rfind('@');
  if (at == std::string_view::npos) return ErrBadDSN;
  std::string_view cred = dsn.substr(0, at);
  std::string_view rest = dsn.substr(at + 1);
  size_t colon = cred.find(':');
  out.user = std::string(cred.substr(0, colon));
  out.password = colon == std::string_view::npos ? "" : std::string(cred.substr(colon + 1));
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return ErrBadDSN;
  std::string_view addr = rest.substr(0, slash);
  std::string_view tail = rest.substr(slash + 1);
  size_t open = addr.find('(');
  if (open != std::string_view::npos) {
    if (addr.back() != ')') return ErrBadDSN;
    // For "tcp(db:3307)" open is 3 and the size 12, so 12 - 3 - 2 = 7 characters remain:
    // "db:3307".
    addr = addr.substr(open + 1, addr.size() - open - 2);
  }
  size_t pc = addr.rfind(':');
  out.host = std::string(addr.substr(0, pc));
  out.port = 3306;
  if (pc != std::string_view::npos) {
    int port = 0;
    std::string_view p = addr.substr(pc + 1);
    auto r = std::from_chars(p.data(), p.data() + p.size(), port);
    // The number must reach the end of the address: "3306x" is refused, and so is a ':' with
    // nothing after it.
    if (r.ec != std::errc() || r.ptr != p.data() + p.size()) return ErrBadDSN;
    out.port = port;
  }
  size_t q = tail.find('?');
  out.dbname = std::string(tail.substr(0, q));
  if (q == std::string_view::npos) return nullptr;
  std::string_view params = tail.substr(q + 1);
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    size_t eq = kv.find('=');
    std::string_view k = kv.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
    if (k == "charset" && !v.empty()) {
      // The value may be a list in order of preference: "utf8mb4,utf8" gives "utf8mb4".
      std::string_view first = v.substr(0, v.find(','));
      out.charset = std::string(first);
    } else if (k == "timeout" && !v.empty()) {
      out.connect_timeout_s = Seconds(v);
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return nullptr;
}

Error ParsePostgresDSN(std::string_view dsn, db::ConnParams& out) {
  // libpq reads up to a NUL, which a string_view does not promise, hence the copy.
  std::string text(dsn);
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string msg = errmsg ? errmsg : "invalid connection text";
    if (errmsg) PQfreemem(errmsg);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return errors::Plain(msg);
  }
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // libpq lists every option it knows and fills in no defaults here. One the text does not name
    // has a null val, and the field in `out` keeps its value.
    if (!o->val) continue;
    std::string_view k = o->keyword;
    std::string v = o->val;
    if (k == "host") out.host = v;
    if (k == "port") out.port = std::atoi(v.c_str());
    if (k == "user") out.user = v;
    if (k == "password") out.password = v;
    if (k == "dbname") out.dbname = v;
    if (k == "sslmode") out.sslmode = v;
    if (k == "application_name") out.application_name = v;
    if (k == "connect_timeout") out.connect_timeout_s = std::atoi(v.c_str());
  }
  PQconninfoFree(opts);
  return nullptr;
}

}  // namespace dms::sqlstore
