/*
 * Turns statement structures into SQL text plus a list of bound values. A Fragment gathers pieces,
 * a Cond arranges fragments in a tree, and a Query holds both; the dialect plays no part until a
 * render function walks them. Rendering appends to one text and one value list from left to right,
 * so the placeholders in the text stand in the same order as the values. It takes the query as it
 * is and runs no scopes, so ApplyScopes has to come first when a query has some.
 */
#include "service/sqlstore/db/sql.h"

namespace dms::sqlstore::db {

std::string_view DialectName(Dialect d) { return d == Dialect::kMySQL ? "mysql" : "postgres"; }

std::string QuoteIdent(Dialect d, std::string_view name) {
  const char q = d == Dialect::kMySQL ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(q);
  for (char c : name) {
    // Doubling keeps a quote character in the name from ending the identifier: a"b becomes "a""b"
    // for PostgreSQL, while a backtick is copied unchanged there.
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

std::string QuoteLiteral(Dialect d, std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    // MySQL by default reads a backslash in a string as an escape, so a text ending in one would
    // otherwise swallow the closing quote.
    if (c == '\\' && d == Dialect::kMySQL) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

Fragment& Fragment::Sql(std::string_view sql) {
  // Empty text adds no piece, so a fragment built from "" still reports empty() and a condition
  // made of it is left out.
  if (sql.empty()) return *this;
  if (!pieces_.empty()) {
    if (auto* s = std::get_if<std::string>(&pieces_.back())) {
      s->append(sql);
      return *this;
    }
  }
  pieces_.emplace_back(std::string(sql));
  return *this;
}

Fragment& Fragment::Ident(std::string_view name) {
  pieces_.emplace_back(IdentPiece{{std::string(name)}});
  return *this;
}

Fragment& Fragment::Ident(std::string_view a, std::string_view b) {
  // An empty first part is skipped; otherwise an empty quoted name and a point would stand before
  // the second.
  if (a.empty()) return Ident(b);
  pieces_.emplace_back(IdentPiece{{std::string(a), std::string(b)}});
  return *this;
}

Fragment& Fragment::Bind(Param p) {
  pieces_.emplace_back(std::move(p));
  return *this;
}

Fragment& Fragment::BindList(std::vector<Param> list) {
  pieces_.emplace_back(ListPiece{std::move(list)});
  return *this;
}

Fragment& Fragment::Append(const Fragment& other) {
  for (const auto& p : other.pieces_) {
    if (auto* s = std::get_if<std::string>(&p)) {
      // Text goes through Sql so that it merges with a text piece at the end of this fragment;
      // other pieces are copied whole.
      Sql(*s);
    } else {
      pieces_.push_back(p);
    }
  }
  return *this;
}

namespace {

void Placeholder(Dialect d, std::string& sql, std::vector<Param>& params, Param p) {
  // The value is added before the number is taken, so size() is its 1-based position: with two
  // values already in the list, the next one becomes $3. For that, params must hold just the
  // values of this same sql text.
  params.push_back(std::move(p));
  if (d == Dialect::kPostgres) {
    sql += "$" + std::to_string(params.size());
  } else {
    sql += "?";
  }
}

}  // namespace

void Fragment::Render(Dialect d, std::string& sql, std::vector<Param>& params) const {
  for (const auto& piece : pieces_) {
    if (auto* s = std::get_if<std::string>(&piece)) {
      sql += *s;
    } else if (auto* id = std::get_if<IdentPiece>(&piece)) {
      for (size_t i = 0; i < id->parts.size(); ++i) {
        if (i > 0) sql += ".";
        sql += QuoteIdent(d, id->parts[i]);
      }
    } else if (auto* p = std::get_if<Param>(&piece)) {
      Placeholder(d, sql, params, *p);
    } else if (auto* l = std::get_if<ListPiece>(&piece)) {
      sql += "(";
      // SQL does not accept "()" as a list. A comparison with NULL is not true, so both "x in
      // (NULL)" and "x not in (NULL)" select no row; a caller whose empty "not in" should keep the
      // rows has to leave the condition out.
      if (l->values.empty()) sql += "NULL";
      for (size_t i = 0; i < l->values.size(); ++i) {
        if (i > 0) sql += ",";
        Placeholder(d, sql, params, l->values[i]);
      }
      sql += ")";
    }
  }
}

Cond Cond::Of(Fragment f) {
  Cond c;
  c.kind_ = Kind::kLeaf;
  c.leaf_ = std::move(f);
  return c;
}

Cond Cond::And(std::vector<Cond> parts) {
  Cond c;
  c.kind_ = Kind::kAnd;
  c.children_ = std::move(parts);
  return c;
}

Cond Cond::Or(std::vector<Cond> parts) {
  Cond c;
  c.kind_ = Kind::kOr;
  c.children_ = std::move(parts);
  return c;
}

Cond Cond::Not(Cond inner) {
  Cond c;
  c.kind_ = Kind::kNot;
  c.children_.push_back(std::move(inner));
  return c;
}

bool Cond::empty() const {
  if (kind_ == Kind::kLeaf) return leaf_.empty();
  // Groups and negations share this loop, so emptiness is found at any depth: And({Or({}),
  // Not(And({}))}) is empty.
  for (const auto& ch : children_) {
    if (!ch.empty()) return false;
  }
  return true;
}

void Cond::Render(Dialect d, std::string& sql, std::vector<Param>& params) const {
  switch (kind_) {
    case Kind::kLeaf:
      leaf_.Render(d, sql, params);
      return;
    case Kind::kNot:
      // An empty child would give "NOT ()", so empty() has to be tested before rendering, as the
      // group case below and RenderBody do.
      sql += "NOT (";
      children_.front().Render(d, sql, params);
      sql += ")";
      return;
    case Kind::kAnd:
    case Kind::kOr: {
      // Empty children are dropped before anything is written, or the text could contain "(a) AND
      // ()".
      std::vector<const Cond*> live;
      for (const auto& ch : children_) {
        if (!ch.empty()) live.push_back(&ch);
      }
      // A sole leaf or negation stands without parentheses. A sole nested group goes through the
      // loop and gets them.
      if (live.size() == 1 && live[0]->kind_ != Kind::kOr && live[0]->kind_ != Kind::kAnd) {
        live[0]->Render(d, sql, params);
        return;
      }
      const char* sep = kind_ == Kind::kAnd ? " AND " : " OR ";
      for (size_t i = 0; i < live.size(); ++i) {
        if (i > 0) sql += sep;
        // AND binds tighter than OR, so each child is enclosed: And of a=1 and Or(b=2, c=3) gives
        // "(a=1) AND ((b=2) OR (c=3))".
        sql += "(";
        live[i]->Render(d, sql, params);
        sql += ")";
      }
      return;
    }
  }
}

Fragment TableFragment(const TableRef& t) { return Fragment().Ident(t.schema, t.table); }

Query& Query::Select(std::string_view column) {
  select.push_back(Fragment().Ident(column));
  return *this;
}
Query& Query::SelectExpr(Fragment expr) {
  select.push_back(std::move(expr));
  return *this;
}
Query& Query::Where(Cond c) {
  where.Add(std::move(c));
  return *this;
}
Query& Query::GroupBy(Fragment term) {
  group_by.push_back(std::move(term));
  return *this;
}
Query& Query::OrderBy(Fragment term) {
  order_by.push_back(std::move(term));
  return *this;
}
Query& Query::Limit(int64_t n) {
  limit = n;
  return *this;
}
Query& Query::Offset(int64_t n) {
  offset = n;
  return *this;
}
Query& Query::AddScope(Scope s) {
  scopes.push_back(std::move(s));
  return *this;
}

void Query::ApplyScopes() {
  // The scopes are moved out first because a scope receives this query and may call AddScope,
  // which could reallocate the vector being looped over. A scope added that way stays queued for
  // the next call.
  auto run = std::move(scopes);
  scopes.clear();
  for (auto& s : run) s(*this);
}

namespace {

void RenderList(Dialect d, const std::vector<Fragment>& list, std::string& sql, std::vector<Param>& params) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) sql += ",";
    list[i].Render(d, sql, params);
  }
}

void RenderBody(Dialect d, const Query& q, std::string& sql, std::vector<Param>& params) {
  sql += " FROM ";
  TableFragment(q.table).Render(d, sql, params);
  if (!q.where.empty()) {
    sql += " WHERE ";
    q.where.Render(d, sql, params);
  }
  if (!q.group_by.empty()) {
    sql += " GROUP BY ";
    RenderList(d, q.group_by, sql, params);
  }
}

}  // namespace

Statement RenderSelect(Dialect d, const Query& q) {
  Statement st;
  st.sql = "SELECT ";
  if (q.select.empty()) {
    st.sql += "*";
  } else {
    RenderList(d, q.select, st.sql, st.params);
  }
  RenderBody(d, q, st.sql, st.params);
  if (!q.order_by.empty()) {
    st.sql += " ORDER BY ";
    RenderList(d, q.order_by, st.sql, st.params);
  }
  // Limit and offset are integers, so they are written as digits and take no placeholder. An
  // offset of 0 skips nothing and is not written.
  if (q.limit) {
    st.sql += " LIMIT " + std::to_string(*q.limit);
  } else if (q.offset && d == Dialect::kMySQL) {
    st.sql += " LIMIT 18446744073709551615";  // MySQL has no OFFSET without LIMIT
  }
  if (q.offset && *q.offset > 0) st.sql += " OFFSET " + std::to_string(*q.offset);
  return st;
}

Statement RenderCount(Dialect d, const Query& q) {
  Statement st;
  // Order, limit and offset are left out in both forms, so the count covers all pages and not just
  // the selected one.
  if (q.group_by.empty()) {
    st.sql = "SELECT count(*)";
    RenderBody(d, q, st.sql, st.params);
    return st;
  }
  // GROUP BY beside count(*) would return one count per group, so the grouped query becomes a
  // subquery whose rows are counted. MySQL requires a name for such a subquery, hence the alias at
  // the end.
  st.sql = "SELECT count(*) FROM (SELECT ";
  if (q.select.empty()) {
    st.sql += "1";
  } else {
    RenderList(d, q.select, st.sql, st.params);
  }
  RenderBody(d, q, st.sql, st.params);
  st.sql += ") AS dms_count";
  return st;
}

Statement RenderFragment(Dialect d, const Fragment& f) {
  Statement st;
  f.Render(d, st.sql, st.params);
  return st;
}

}  // namespace dms::sqlstore::db
