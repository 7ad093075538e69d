// Statements built as structures. Text only ever comes from the program; names are quoted identifiers and values
// bound parameters, numbered $1..$n for PostgreSQL and written ? for MySQL when the statement is rendered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/sqlstore/db/value.h"

namespace dms::sqlstore::db {

enum class Dialect { kMySQL, kPostgres };

// "mysql" or "postgres".
std::string_view DialectName(Dialect d);

// `name` between backticks (MySQL) or double quotes (PostgreSQL), the quote character doubled inside.
std::string QuoteIdent(Dialect d, std::string_view name);
// 'text' with single quotes doubled (and backslashes doubled on MySQL), for DDL texts such as comments.
std::string QuoteLiteral(Dialect d, std::string_view text);

// A run of SQL text, identifiers and bound values.
class Fragment {
 public:
  Fragment() = default;
  // Program text, written as it stands.
  explicit Fragment(std::string sql) { Sql(std::move(sql)); }

  Fragment& Sql(std::string_view sql);
  // A quoted identifier; several parts are joined with "." (schema.table.column).
  Fragment& Ident(std::string_view name);
  Fragment& Ident(std::string_view a, std::string_view b);
  // One bound value.
  Fragment& Bind(Param p);
  // "(p1,p2,...)" with one bound value per element; "(NULL)" when empty.
  Fragment& BindList(std::vector<Param> list);
  Fragment& Append(const Fragment& other);

  bool empty() const { return pieces_.empty(); }

  // Renders into `sql`, appending the bound values to `params`.
  void Render(Dialect d, std::string& sql, std::vector<Param>& params) const;

 private:
  struct IdentPiece {
    std::vector<std::string> parts;
  };
  struct ListPiece {
    std::vector<Param> values;
  };
  using Piece = std::variant<std::string, IdentPiece, Param, ListPiece>;
  std::vector<Piece> pieces_;
};

// A condition: a fragment, or an AND / OR group, or a negation.
class Cond {
 public:
  enum class Kind { kLeaf, kAnd, kOr, kNot };

  Cond() : kind_(Kind::kAnd) {}
  static Cond Of(Fragment f);
  static Cond And(std::vector<Cond> parts);
  static Cond Or(std::vector<Cond> parts);
  static Cond Not(Cond c);

  Kind kind() const { return kind_; }
  // True when it renders to nothing (an empty group, or a negation of one).
  bool empty() const;
  const std::vector<Cond>& children() const { return children_; }
  void Add(Cond c) { children_.push_back(std::move(c)); }

  void Render(Dialect d, std::string& sql, std::vector<Param>& params) const;

 private:
  Kind kind_;
  Fragment leaf_;
  std::vector<Cond> children_;
};

// A table inside a database (MySQL) or schema (PostgreSQL); `schema` may be empty.
struct TableRef {
  std::string schema;
  std::string table;
};
Fragment TableFragment(const TableRef& t);

// A SELECT on one table. Scopes run when the statement executes, once per execution, before it is rendered.
class Query {
 public:
  using Scope = std::function<void(Query&)>;

  Query() = default;
  explicit Query(TableRef t) : table(std::move(t)) {}

  // A column by name, quoted.
  Query& Select(std::string_view column);
  // A select expression written as it stands (grouping's expressions).
  Query& SelectExpr(Fragment expr);
  Query& Where(Cond c);
  Query& Where(Fragment f) { return Where(Cond::Of(std::move(f))); }
  Query& GroupBy(Fragment term);
  Query& OrderBy(Fragment term);
  Query& Limit(int64_t n);
  Query& Offset(int64_t n);
  Query& AddScope(Scope s);

  // Runs and drops the scopes.
  void ApplyScopes();

  TableRef table;
  std::vector<Fragment> select;
  Cond where = Cond::And({});
  std::vector<Fragment> group_by;
  std::vector<Fragment> order_by;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  std::vector<Scope> scopes;
};

// A rendered statement.
struct Statement {
  std::string sql;
  std::vector<Param> params;
};

Statement RenderSelect(Dialect d, const Query& q);
// count(*) of the rows the query selects; a grouped query counts its groups.
Statement RenderCount(Dialect d, const Query& q);
Statement RenderFragment(Dialect d, const Fragment& f);

}  // namespace dms::sqlstore::db
