// The store's data operations: plain statements, the list flows, and the self-repairing family around them.
#include <chrono>

#include "service/errors/codes.h"
#include "service/sqlstore/db/pool.h"
#include "service/sqlstore/group.h"
#include "service/sqlstore/store.h"

namespace dms::sqlstore {

namespace {

using db::Cond;
using db::Fragment;

// The cast cuts the system clock's finer ticks down to the resolution of db::Time, since a time
// point does not convert by itself to a coarser unit.
db::Time Now() { return std::chrono::time_point_cast<db::Time::duration>(std::chrono::system_clock::now()); }

// The column name is fixed to "id" and the value travels as a bound text parameter, so nothing in
// the id can become part of the SQL text.
Cond IdCond(std::string_view id) { return Cond::Of(Fragment().Ident("id").Sql(" = ").Bind(std::string(id))); }

// Pairs the error with a count of 0 after StoreError has wrapped it. Errors that already carry
// their answer, such as those from Refused, are returned without it.
Result<int64_t> Failed(Error err) { return Result<int64_t>(int64_t{0}, StoreError(std::move(err))); }

// A request the store will not run: status 400, code 100020001.
Error Refused(const std::string& why) {
  // The reason is passed twice: as the cause, and as the argument that fills the %s of the
  // message.
  return errors::WrapResponseWithField(errors::Plain(why), 400, "", errors::codes::kBadRequest, errors::EmptyData(),
                                       "解析请求参数发生错误 - %s", why);
}

// Walks objects and arrays to any depth and looks at keys alone, so a NUL inside a string value is
// not reported. In {"a": [{"b\0": 1}]} the key "a" passes, the recursion goes through the array
// into the inner object, and its key gives true. Scalars and null give false.
bool KeysHoldNul(const json::Value& v) {
  if (v.is_object()) {
    for (const auto& [k, inner] : v.items()) {
      if (k.find('\0') != std::string::npos || KeysHoldNul(inner)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (KeysHoldNul(e)) return true;
    }
  }
  return false;
}

// Names of the option become quoted identifiers, which cannot hold a NUL; refused before anything runs, also
// where a key would be dropped as no column of the model.
Error CheckOptionNames(const QueryOption& o) {
  // Filter, Sort and Project are the parts tested here; GroupFields has its own check,
  // CheckGroupFields, which the callers run next.
  if (KeysHoldNul(o.Filter) || KeysHoldNul(o.Sort) || KeysHoldNul(o.Project)) {
    return Refused(db::ErrNulName.Text());
  }
  return nullptr;
}

// A write whose filter lost an entry would touch more rows than asked for.
Error RefuseWidenedWrite(const FilterReport& report) {
  // An empty list means each filter entry became a condition or at least was not reported as
  // dropped, so the write may go ahead.
  if (report.dropped.empty()) return nullptr;
  std::string keys;
  // Joins the names with a comma between them: dropped entries age and name read as "age, name".
  for (const auto& k : report.dropped) {
    if (!keys.empty()) keys += ", ";
    keys += k;
  }
  return Refused("filter entries of the wrong type give no condition, the write is refused: " + keys);
}

const Error ErrUnsupportedItem = errors::Plain("unsupported data type");

// The update primitive: the non-zero fields of a record (a set optional counts) or every key of a map, to the rows
// matching `where`; a record's non-zero key adds its own condition.
Result<int64_t> UpdateRows(db::Executor& ex, const Context& ctx, const db::TableRef& t, Cond where, const Item& item) {
  // A map names its columns itself, so all its keys are assigned, zero values included, and no key
  // condition is added. Anything but a JSON object has no columns to name and is refused.
  if (const json::Value* m = item.map()) {
    if (!m->is_object()) return ErrUnsupportedItem;
    return ex.Update(ctx, t, db::MapAssignments(*m), where);
  }
  const db::Model& model = item.model();
  if (model.record() == nullptr || model.is_list()) return ErrUnsupportedItem;
  std::vector<void*> recs = model.Records();
  // The assignments and the key condition come from recs[0], so exactly one record is required;
  // none or several are refused.
  if (recs.size() != 1) return ErrUnsupportedItem;
  const db::TableInfo& info = *model.record();
  // The record's key can only narrow the update. With where id = "a" and a record whose id is "b",
  // both conditions are joined by AND and no row matches; the row "a" is not renamed.
  Cond key = db::KeyCond(info, recs[0]);
  if (!key.empty()) where = Cond::And({std::move(where), std::move(key)});
  // Zero fields are left out of the assignments, so a record with Age 0 leaves the stored age
  // alone. A caller who must write the zero passes a map or uses the save path, which takes AllOf.
  return ex.Update(ctx, t, db::NonZeroOf(info, recs[0], Now()), where);
}

// Builds one insert statement for a record or a list. With upsert set, model.record() is
// dereferenced without a test, so the caller must have ruled out null, as SaveRows does.
Result<int64_t> InsertRows(db::Executor& ex, const Context& ctx, const db::TableRef& t, const db::Model& model,
                           bool upsert) {
  Result<db::InsertStmt> ins = db::InsertOf(model, t, Now());
  if (ins.err) return ins.err;
  if (upsert) {
    const db::TableInfo& info = *model.record();
    // Sorts each column into one of two lists: for id (primary key), name and age, the conflict
    // key is id and the columns rewritten on a conflict are name and age.
    for (const auto& c : info.columns) {
      if (c.ann.primary_key) {
        ins.value().conflict_keys.push_back(c.name);
      } else {
        ins.value().update_columns.push_back(c.name);
      }
    }
    // Without a primary key there is no conflict to name, so the update list is emptied too and
    // the statement stays a plain insert.
    if (ins.value().conflict_keys.empty()) ins.value().update_columns.clear();
  }
  return ex.Insert(ctx, ins.value());
}

// The save primitive: a record with a zero key is inserted; otherwise every column is written to the rows matching
// `where` and the key, and inserted when no row matched. A list is inserted, updating every column on a key
// conflict.
Result<int64_t> SaveRows(db::Executor& ex, const Context& ctx, const db::TableRef& t, Cond where, const Item& item) {
  // A save writes whole records, and a map may lack columns, so maps are turned away before the
  // model is read.
  if (item.map() != nullptr) return ErrUnsupportedItem;
  const db::Model& model = item.model();
  if (model.record() == nullptr) return ErrUnsupportedItem;
  // For a list neither `where` nor the single-record rule below applies; conflicts are settled row
  // by row through the key.
  if (model.is_list()) return InsertRows(ex, ctx, t, model, true);
  std::vector<void*> recs = model.Records();
  if (recs.size() != 1) return ErrUnsupportedItem;
  const db::TableInfo& info = *model.record();
  Cond key = db::KeyCond(info, recs[0]);
  // With a zero key there is no stored row to look for, so the record is inserted at once and
  // `where` plays no part.
  if (key.empty()) return InsertRows(ex, ctx, t, model, false);
  // AllOf writes zero fields as well, unlike NonZeroOf in UpdateRows: this replaces the row
  // instead of patching it.
  Result<int64_t> n = ex.Update(ctx, t, db::AllOf(info, recs[0], Now()), Cond::And({std::move(where), std::move(key)}));
  // An update error ends the save here; falling through to the insert is reserved for a clean
  // answer of 0 rows. A row that has this key but lies outside `where` also counts as no match.
  if (n.err || n.value() > 0) return n;
  return InsertRows(ex, ctx, t, model, false);
}

// Replacing by id: an item without a key takes the id; an item with another key is refused.
Error BindKey(const Item& item, std::string_view id) {
  // Maps, lists and items without a record type pass unchanged; SaveRows decides what becomes of
  // them.
  if (item.map() != nullptr || item.model().record() == nullptr || item.model().is_list()) return nullptr;
  const db::TableInfo& info = *item.model().record();
  // One id text can fill just one column, so a model with no key or a composite key is left alone.
  if (info.primary_key.size() != 1) return nullptr;
  const db::ColumnInfo& c = info.columns[info.primary_key[0]];
  for (void* rec : item.model().Records()) {
    // Works on the item's own record, so the caller sees the key afterwards. For id "42", a zero
    // key becomes 42, while a record keyed 7 is refused because "7" differs from "42". An id that
    // the column cannot take, such as letters for a number, is refused with the setter's error.
    if (c.is_zero(rec)) {
      if (Error err = c.set(rec, std::string(id))) return Refused(err.Text());
    } else if (db::ParamText(c.get(rec)) != id) {
      return Refused("the item's key " + db::ParamText(c.get(rec)) + " is not the id " + std::string(id));
    }
  }
  return nullptr;
}

// A condition text with "?" placeholders, from the program.
Result<Fragment> WhereText(std::string_view text, std::vector<db::Param> values) {
  // Alternates SQL text and bound values. "a = ? AND b = ?" with two values gives "a = ", the
  // first value, " AND b = ", the second value, and an empty tail. Each "?" counts as a
  // placeholder, also one inside a quoted SQL literal.
  Fragment f;
  size_t next = 0;
  size_t start = 0;
  for (;;) {
    size_t q = text.find('?', start);
    if (q == std::string_view::npos) break;
    // Leaving with `start` still before the surplus "?" lets the check after the loop find it.
    if (next >= values.size()) break;
    f.Sql(text.substr(start, q - start)).Bind(std::move(values[next++]));
    start = q + 1;
  }
  // The first test catches too many values, the second too many placeholders; either way no
  // fragment is returned.
  if (next != values.size() || text.find('?', start) != std::string_view::npos) {
    return errors::Plain("sql: the condition's placeholders do not match its " + std::to_string(values.size()) +
                         " values");
  }
  f.Sql(text.substr(start));
  return f;
}

// What a missing database or table means to an operation: kEmpty answers 0 without an error,
// kNotFound answers with NotFoundError.
enum class Missing { kEmpty, kNotFound };
// How a lacking column is recognised: kClassOrText also accepts an error whose text contains that
// of ErrLackColumn, kClassOnly needs the class ErrUnknownColumn.
enum class ColumnRepair { kClassOrText, kClassOnly };

// The settings by which SelfRepair treats one operation. `code` is read just for kNotFound, so
// families that answer empty can keep the default.
struct Family {
  Missing missing = Missing::kEmpty;
  int64_t code = kStoreErrorCode;
  ColumnRepair repair = ColumnRepair::kClassOrText;
};

// One attempt; on failure at most one repair and one more attempt, whose answer is returned as it is.
// A list query's own bound within its caller's context; an error it caused reads as ErrListTimeout.
struct ListBound {
  // The limited context is derived from `outer`, which is kept beside it so that mapped() can tell
  // whose end came first.
  ListBound(Context in, std::chrono::milliseconds limit) : outer(std::move(in)) {
    auto [c, cancel] = Context::WithTimeout(outer, limit);
    ctx = std::move(c);
    stop = std::move(cancel);
  }
  // Cancels on every way out, early returns included, so the timer does not outlive the call.
  // References to ctx must not be used after this.
  ~ListBound() { stop(); }
  // A copy would share the cancel function and stop the original's context when the copy dies.
  ListBound(const ListBound&) = delete;
  ListBound& operator=(const ListBound&) = delete;
  Error mapped(Error err) const {
    // The limit is to blame only if this context has ended while the caller's has not. If the
    // caller cancelled or ran out of time, both are done and the error stays as it came.
    if (err && ctx.Done() && !outer.Done()) return ErrListTimeout;
    return err;
  }
  Context outer;
  Context ctx;
  CancelFunc stop;
};

// `attempt` may be called twice, so a callable must give the same request each time and not use up
// what it captured. CheckErr classifies the first failure, and the class picks one of: an answer
// for a missing table, a table update with a retry, a bare retry, or the classified error.
template <class F>
Result<int64_t> SelfRepair(Store& s, const Context& ctx, std::string_view projectId, std::string_view tableId,
                           const db::Model& model, Family fam, F attempt) {
  Result<int64_t> r = attempt();
  if (!r.err) return r;
  Error cls = s.CheckErr(projectId, r.err);
  if (errors::Is(cls, ErrDBNotExist) || errors::Is(cls, ErrTableNotExist)) {
    // Nothing is created here: a table that does not exist holds no rows, so the count is 0 and
    // the result is left as it is.
    if (fam.missing == Missing::kEmpty) return int64_t{0};
    Error cause = r.err;
    // Takes the cause out of an error that is already a response, so that the new not-found answer
    // does not wrap one response in another.
    if (const auto* re = errors::AsResponse(r.err); re != nullptr && re->ERR) cause = re->ERR;
    return Result<int64_t>(int64_t{0}, NotFoundError(fam.code, cause));
  }
  const bool column = errors::Is(cls, ErrUnknownColumn) || (fam.repair == ColumnRepair::kClassOrText &&
                                                            cls.Text().find(ErrLackColumn.Text()) != std::string::npos);
  if (column) {
    // The model supplies the columns the table should have. If the update fails, its error is
    // returned in place of the first one and no second attempt is made.
    if (Error err = s.UpdateTable(ctx, projectId, tableId, model)) return Result<int64_t>(int64_t{0}, err);
    return attempt();
  }
  // A stale cached plan needs no schema change, so running the statement again is the whole
  // repair.
  if (errors::Is(cls, ErrCachePlan)) return attempt();
  return Result<int64_t>(int64_t{0}, cls);
}

// The working projection of the list flow: the caller's keys, without the empty one unless kept.
json::Value Projection(const json::Value& project, bool keepEmptyKey) {
  json::Value out = json::Value::object();
  // A project that is null or of another type counts as no projection and gives an empty object.
  if (!project.is_object()) return out;
  for (const auto& [k, v] : project.items()) {
    if (k.empty() && !keepEmptyKey) continue;
    out[k] = v;
  }
  return out;
}

}  // namespace

// ---- Plain operations ---------------------------------------------------------------------------------------------

Result<int64_t> Store::Create(const Context& in, std::string_view projectId, std::string_view tableId,
                              const Model& row) {
  // The pool key puts the call in its project's turn for a connection. The project id is checked
  // before it goes into TableRef.
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  if (row.record() == nullptr) return Failed(ErrUnsupportedItem);
  Result<int64_t> n = InsertRows(*db_, ctx, TableRef(projectId, tableId), row, false);
  if (n.err) return Failed(n.err);
  return n;
}

// The number of deleted rows is dropped, so an id that matches nothing reads as success as long as
// the statement gives no error.
Error Store::DeleteByID(const Context& in, std::string_view projectId, std::string_view tableId, std::string_view id) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return err;
  Result<int64_t> n = db_->Delete(ctx, TableRef(projectId, tableId), IdCond(id));
  return n.err ? StoreError(n.err) : nullptr;
}

Result<int64_t> Store::DeleteFilter(const Context& in, std::string_view projectId, std::string_view tableId,
                                    QueryOption option) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckOptionNames(option)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckGroupFields(option.GroupFields)) return Result<int64_t>(int64_t{0}, err);
  db::Query q(TableRef(projectId, tableId));
  FilterReport report;
  // The filter is turned into conditions first and `report` collects what was lost on the way. For
  // a filter on status and age where age is dropped, deleting by status alone would hit too many
  // rows, so the report must be checked before Delete runs.
  queryOptionFilter(*this, q, &option, &report);
  if (Error err = RefuseWidenedWrite(report)) return Result<int64_t>(int64_t{0}, err);
  Result<int64_t> n = db_->Delete(ctx, q.table, q.where);
  if (n.err) return Failed(n.err);
  return n;
}

Error Store::Find(const Context& in, std::string_view projectId, std::string_view tableId, std::string_view id,
                  const Model& result) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return err;
  // Reads by id without a projection or a time bound of its own; how an empty result set is
  // treated is up to result.Fill.
  Result<db::ResultSet> rs = db_->Find(ctx, db::Query(TableRef(projectId, tableId)).Where(IdCond(id)));
  if (rs.err) return StoreError(rs.err);
  if (Error err = result.Fill(rs.value())) return StoreError(err);
  return nullptr;
}

Result<int64_t> Store::FindCount(const Context& in, std::string_view projectId, std::string_view tableId,
                                 QueryOption option) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckOptionNames(option)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckGroupFields(option.GroupFields)) return Result<int64_t>(int64_t{0}, err);
  db::Query q(TableRef(projectId, tableId));
  // The filter scope comes first and the grouped count scope is added on top of it, the same order
  // as for the count in FindMany.
  q.AddScope(QueryOptionScope(*this, &option)).AddScope(GroupedCountScope(*this, &option));
  Result<int64_t> n = db_->Count(ctx, q);
  if (n.err) return Failed(n.err);
  return n;
}

Result<int64_t> Store::FindMany(const Context& in, std::string_view projectId, std::string_view tableId,
                                QueryOption option, const Model& result) {
  // One time limit covers the count and the rows together, so a slow count leaves less for the
  // query after it. `ctx` refers into `bound`, which therefore has to live to the end of the
  // method.
  ListBound bound(db::WithPoolKey(in, projectId), list_timeout_);
  const Context& ctx = bound.ctx;
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckOptionNames(option)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckGroupFields(option.GroupFields)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckAggregateKinds(option.GroupFields, result.record())) return Result<int64_t>(int64_t{0}, err);
  QueryOption& o = option;
  // Goes to the separate field `project`; the caller's `Project` keeps its form.
  o.project = Projection(o.Project, false);
  // Projection and sort are matched against the result's model only for ungrouped lists; with
  // GroupBy they go on as given.
  if (!HasEntries(o.GroupBy)) {
    filterProject(result, o.project);
    filterSort(result, o.Sort);
  }
  db::Query q(TableRef(projectId, tableId));
  // The scopes receive the address of `o`, so the option must stay alive and in place until both
  // queries have run.
  q.AddScope(QueryOptionScope(*this, &o));
  int64_t count = 0;
  if (o.WithoutBody.value_or(false) || o.WithCount.value_or(false)) {
    // The copy is taken before the page scope is added, so the count covers all matches: with 95
    // matches and a page of 20, the answer is 95 while the result gets 20 rows.
    db::Query cq = q;
    cq.AddScope(GroupedCountScope(*this, &o));
    Result<int64_t> n = db_->Count(ctx, cq);
    if (n.err) return Failed(bound.mapped(n.err));
    // The caller wants the number alone; `result` is not touched.
    if (o.WithoutBody.value_or(false)) return n;
    count = n.value();
  }
  q.AddScope(QueryPageScope(*this, &o));
  if (result.Streams()) {
    // The rows go on as the server sends them: the answer is never held whole.
    Result<db::ResultSet> rs = db_->FindEach(ctx, q, [&](db::ResultSet& batch) { return result.Drain(batch); });
    if (rs.err) return Failed(bound.mapped(rs.err));
    return count;
  }
  Result<db::ResultSet> rs = db_->Find(ctx, q);
  if (rs.err) return Failed(bound.mapped(rs.err));
  // This too can fail because the bound ran out, hence the same mapping as for the query.
  if (Error err = result.Drain(rs.value())) return Failed(bound.mapped(err));
  // Stays 0 when no count was asked for, even if rows were found.
  return count;
}

// Takes the option by reference and changes its project and possibly its sort, so a caller who
// needs the original again must pass a copy, as FindFilterTable does. Unlike FindMany it keeps the
// empty projection key and fills the result in one go, without streaming.
Result<int64_t> Store::FindManyTable(const Context& in, std::string_view projectId, std::string_view tableId,
                                     QueryOption& option, const Model& result, const ColumnMap& columns) {
  ListBound bound(db::WithPoolKey(in, projectId), list_timeout_);
  const Context& ctx = bound.ctx;
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckOptionNames(option)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckGroupFields(option.GroupFields)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckAggregateKinds(option.GroupFields, result.record())) return Result<int64_t>(int64_t{0}, err);
  option.project = Projection(option.Project, true);
  if (!HasEntries(option.GroupBy)) {
    filterProject(result, option.project);
    filterSort(result, option.Sort);
  }
  db::Query q(TableRef(projectId, tableId));
  queryOptionFilterTable(*this, q, &option, columns);
  int64_t count = 0;
  if (option.WithoutBody.value_or(false) || option.WithCount.value_or(false)) {
    db::Query cq = q;
    // The scope is called directly on the copy, which leaves `q` ungrouped by it for the page
    // query below.
    GroupedCountScope(*this, &option)(cq);
    Result<int64_t> n = db_->Count(ctx, cq);
    if (n.err) return Failed(bound.mapped(n.err));
    if (option.WithoutBody.value_or(false)) return n;
    count = n.value();
  }
  queryOptionPage(q, &option);
  Result<db::ResultSet> rs = db_->Find(ctx, q);
  if (rs.err) return Failed(bound.mapped(rs.err));
  if (Error err = result.Fill(rs.value())) return Failed(bound.mapped(err));
  return count;
}

Result<int64_t> Store::Update(const Context& in, std::string_view projectId, std::string_view tableId,
                              std::string_view id, const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  Result<int64_t> n = UpdateRows(*db_, ctx, TableRef(projectId, tableId), IdCond(id), item);
  if (n.err) return Failed(n.err);
  return n;
}

Result<int64_t> Store::UpdateOne(const Context& in, std::string_view projectId, std::string_view tableId,
                                 const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  // Starts from an empty condition, so for a record its own non-zero key is what picks the row.
  Result<int64_t> n = UpdateRows(*db_, ctx, TableRef(projectId, tableId), Cond::And({}), item);
  if (n.err) return Failed(n.err);
  return n;
}

Result<int64_t> Store::UpdateMany(const Context& in, std::string_view projectId, std::string_view tableId,
                                  QueryOption option, const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckOptionNames(option)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckGroupFields(option.GroupFields)) return Result<int64_t>(int64_t{0}, err);
  db::Query q(TableRef(projectId, tableId));
  FilterReport report;
  queryOptionFilter(*this, q, &option, &report);
  if (Error err = RefuseWidenedWrite(report)) return Result<int64_t>(int64_t{0}, err);
  // Only the table and the condition of `q` go on; the sort and page settings of the option have
  // no effect on the write.
  Result<int64_t> n = UpdateRows(*db_, ctx, q.table, q.where, item);
  if (n.err) return Failed(n.err);
  return n;
}

Result<int64_t> Store::Replace(const Context& in, std::string_view projectId, std::string_view tableId,
                               std::string_view id, const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  // Has to come before SaveRows, which inserts any record with a zero key. For id "42" and a
  // keyless item, the key becomes 42, the update looks for that row, and if there is none the
  // insert carries 42 as well.
  if (Error err = BindKey(item, id)) return Result<int64_t>(int64_t{0}, err);
  Result<int64_t> n = SaveRows(*db_, ctx, TableRef(projectId, tableId), IdCond(id), item);
  if (n.err) return Failed(n.err);
  return n;
}

Result<int64_t> Store::ReplaceOne(const Context& in, std::string_view projectId, std::string_view tableId,
                                  const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  // With an empty condition the record's key decides alone: a zero key inserts, any other updates
  // that row or inserts it.
  Result<int64_t> n = SaveRows(*db_, ctx, TableRef(projectId, tableId), Cond::And({}), item);
  if (n.err) return Result<int64_t>(int64_t{0}, n.err);
  return n;
}

Result<int64_t> Store::ReplaceMany(const Context& in, std::string_view projectId, std::string_view tableId,
                                   QueryOption option, const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckOptionNames(option)) return Result<int64_t>(int64_t{0}, err);
  if (Error err = CheckGroupFields(option.GroupFields)) return Result<int64_t>(int64_t{0}, err);
  db::Query q(TableRef(projectId, tableId));
  FilterReport report;
  queryOptionFilter(*this, q, &option, &report);
  if (Error err = RefuseWidenedWrite(report)) return Result<int64_t>(int64_t{0}, err);
  // The filter joins the record's key in the update; a list or a record with a zero key is
  // inserted without regard to the filter.
  Result<int64_t> n = SaveRows(*db_, ctx, q.table, q.where, item);
  if (n.err) return Failed(n.err);
  return n;
}

Error Store::FindWhere(const Context& in, std::string_view projectId, std::string_view tableId, const Model& result,
                       std::string_view where, std::vector<db::Param> values) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return err;
  Result<Fragment> f = WhereText(where, std::move(values));
  if (f.err) return f.err;
  db::Query q(TableRef(projectId, tableId));
  // An empty text adds no condition, so the query covers the whole table. Errors leave this method
  // and CountWhere as they came, without StoreError.
  if (!f.value().empty()) q.Where(std::move(f.value()));
  Result<db::ResultSet> rs = db_->Find(ctx, q);
  if (rs.err) return rs.err;
  return result.Fill(rs.value());
}

Result<int64_t> Store::CountWhere(const Context& in, std::string_view projectId, std::string_view tableId,
                                  std::string_view where, std::vector<db::Param> values) {
  const Context ctx = db::WithPoolKey(in, projectId);
  if (Error err = CheckProjectId(projectId)) return Result<int64_t>(int64_t{0}, err);
  Result<Fragment> f = WhereText(where, std::move(values));
  if (f.err) return Result<int64_t>(int64_t{0}, f.err);
  db::Query q(TableRef(projectId, tableId));
  if (!f.value().empty()) q.Where(std::move(f.value()));
  Result<int64_t> n = db_->Count(ctx, q);
  if (n.err) return Result<int64_t>(int64_t{0}, n.err);
  return n;
}

Error Store::Transaction(const Context& ctx, const TxFunc& fn) {
  // db_ is either the root pool or a running transaction; the cast fails for the latter, which is
  // how nesting is noticed.
  auto root = std::dynamic_pointer_cast<db::DB>(db_);
  if (!root) return StoreError(errors::Plain("sql: a transaction cannot begin inside a transaction"));
  Result<std::unique_ptr<db::Tx>> begun = root->Begin(ctx);
  if (begun.err) return begun.err;
  std::shared_ptr<db::Tx> tx(std::move(begun.value()));
  // The inner store works on the transaction itself. `fn` must use the store it is given: calls on
  // the outer one go through the pool and are not part of the transaction. The shared pointer is
  // kept here too, because rollback and commit still need it.
  Store inner(tx);
  Error err;
  try {
    err = fn(inner);
  } catch (...) {
    (void)tx->Rollback();  // the exception is the caller's answer
    throw;
  }
  if (err) {
    (void)tx->Rollback();  // the callback's error is the answer
    return err;
  }
  // Reached only when the callback returned no error; a failed commit is the answer in that case.
  return tx->Commit();
}

Error Client::CreateAll(const Context& ctx, const std::vector<NewRow>& rows, size_t* failed) {
  *failed = 0;
  // Creates row after row in one transaction, so the first error undoes the earlier ones. `failed`
  // is moved ahead of each attempt and keeps the index of the row that stopped the loop; after a
  // success it holds the last index and has no meaning.
  return Transaction(ctx, [&](SimpleClient& tx) -> Error {
    for (size_t i = 0; i < rows.size(); ++i) {
      *failed = i;
      if (Error err = tx.Create(ctx, rows[i].projectId, rows[i].tableId, *rows[i].row).err) return err;
    }
    return nullptr;
  });
}

Error Store::CreateAll(const Context& ctx, const std::vector<NewRow>& rows, size_t* failed) {
  *failed = 0;
  // All statements are built before any is run, so a bad project id or an unsupported row anywhere
  // in the list is reported with nothing sent.
  std::vector<db::Statement> sts;
  std::vector<size_t> of;  // the row of each statement: a list without rows has none
  for (size_t i = 0; i < rows.size(); ++i) {
    *failed = i;
    if (Error err = CheckProjectId(rows[i].projectId)) return err;
    if (rows[i].row == nullptr || rows[i].row->record() == nullptr) return StoreError(ErrUnsupportedItem);
    Result<db::InsertStmt> ins = db::InsertOf(*rows[i].row, TableRef(rows[i].projectId, rows[i].tableId), Now());
    if (ins.err) return StoreError(ins.err);
    // Skipping here shifts statement numbers against row numbers. With rows 0, 1 and 2, where 1 is
    // an empty list, `of` is {0, 2}, and a failure of statement 1 is reported as row 2.
    if (ins.value().rows.empty()) continue;
    sts.push_back(db_->InsertStatement(ins.value()));
    of.push_back(i);
  }
  // Set by RunAll to a statement's position; if it lies outside `of`, the reported row falls back
  // to 0.
  size_t at = 0;
  // The rows of one project wait in its turn for a connection.
  const Context keyed = rows.empty() ? ctx : db::WithPoolKey(ctx, rows.front().projectId);
  Result<std::vector<db::ResultSet>> r = db_->RunAll(keyed, sts, &at);
  *failed = r.err && at < of.size() ? of[at] : 0;
  return r.err ? StoreError(r.err) : nullptr;
}

// ---- Self-repairing operations ------------------------------------------------------------------------------------

Error Store::FindByID(const Context& in, std::string_view projectId, std::string_view tableId, std::string_view id,
                      const Model& result) {
  const Context ctx = db::WithPoolKey(in, projectId);
  // A missing database or table is answered like a missing record, with kNotFoundCode, instead of
  // an empty success.
  return SelfRepair(*this, ctx, projectId, tableId, result, {Missing::kNotFound, kNotFoundCode},
                    [&]() -> Result<int64_t> {
                      // Find yields a bare error, so it is paired with a dummy 0 to fit
                      // SelfRepair, and the 0 is dropped again by taking `.err`.
                      return Result<int64_t>(int64_t{0}, Find(ctx, projectId, tableId, id, result));
                    })
      .err;
}

Result<int64_t> Store::Count(const Context& in, std::string_view projectId, std::string_view tableId,
                             QueryOption option, const Model& model) {
  const Context ctx = db::WithPoolKey(in, projectId);
  // FindCount takes the option by value, so a second attempt starts from the same option as the
  // first.
  return SelfRepair(*this, ctx, projectId, tableId, model, {},
                    [&] { return FindCount(ctx, projectId, tableId, option); });
}

Result<int64_t> Store::FindFilter(const Context& in, std::string_view projectId, std::string_view tableId,
                                  QueryOption option, const Model& result) {
  const Context ctx = db::WithPoolKey(in, projectId);
  // The time limit is set inside FindMany, so the attempt after a repair gets a fresh one.
  return SelfRepair(*this, ctx, projectId, tableId, result, {},
                    [&] { return FindMany(ctx, projectId, tableId, option, result); });
}

Result<int64_t> Store::FindFilterTable(const Context& in, std::string_view projectId, std::string_view tableId,
                                       QueryOption option, const Model& result, const ColumnMap& columns) {
  const Context ctx = db::WithPoolKey(in, projectId);
  return SelfRepair(*this, ctx, projectId, tableId, result, {}, [&] {
    // FindManyTable rewrites the option it is given; without a copy for each attempt, a retry
    // would start from the already filtered projection and sort.
    QueryOption o = option;
    return FindManyTable(ctx, projectId, tableId, o, result, columns);
  });
}

Result<int64_t> Store::FindManyWithType(const Context& in, std::string_view projectId, std::string_view tableId,
                                        QueryOption option, const Model& model, const Model& result) {
  const Context ctx = db::WithPoolKey(in, projectId);
  // Two repairs are nested: FindFilter first repairs the table from `result`, and if the error is
  // still an unknown column, this level updates it from `model` and calls FindFilter again. One
  // call can thus run the list up to four times.
  return SelfRepair(*this, ctx, projectId, tableId, model, {Missing::kEmpty, kStoreErrorCode, ColumnRepair::kClassOnly},
                    [&] { return FindFilter(ctx, projectId, tableId, option, result); });
}

Result<int64_t> Store::UpdateByID(const Context& in, std::string_view projectId, std::string_view tableId,
                                  std::string_view id, const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  // The not-found answer is for a missing database or table; an id that matches no row gives a
  // count of 0 without an error.
  return SelfRepair(*this, ctx, projectId, tableId, item.model(), {Missing::kNotFound, kStoreErrorCode},
                    [&] { return Update(ctx, projectId, tableId, id, item); });
}

Result<int64_t> Store::UpdateModel(const Context& in, std::string_view projectId, std::string_view tableId,
                                   const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  return SelfRepair(*this, ctx, projectId, tableId, item.model(), {Missing::kNotFound, kStoreErrorCode},
                    [&] { return UpdateOne(ctx, projectId, tableId, item); });
}

Result<int64_t> Store::UpdateFilter(const Context& in, std::string_view projectId, std::string_view tableId,
                                    QueryOption option, const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  // A missing table means no row can match the filter, so the answer is 0 and not an error.
  return SelfRepair(*this, ctx, projectId, tableId, item.model(), {},
                    [&] { return UpdateMany(ctx, projectId, tableId, option, item); });
}

Result<int64_t> Store::ReplaceByID(const Context& in, std::string_view projectId, std::string_view tableId,
                                   std::string_view id, const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  // Although Replace can insert, a missing table is not created here but answered as not found;
  // Save is the operation that creates it.
  return SelfRepair(*this, ctx, projectId, tableId, item.model(), {Missing::kNotFound, kStoreErrorCode},
                    [&] { return Replace(ctx, projectId, tableId, id, item); });
}

Result<int64_t> Store::ReplaceModel(const Context& in, std::string_view projectId, std::string_view tableId,
                                    const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  return SelfRepair(*this, ctx, projectId, tableId, item.model(), {Missing::kNotFound, kStoreErrorCode},
                    [&] { return ReplaceOne(ctx, projectId, tableId, item); });
}

Result<int64_t> Store::ReplaceFilter(const Context& in, std::string_view projectId, std::string_view tableId,
                                     QueryOption option, const Item& item) {
  const Context ctx = db::WithPoolKey(in, projectId);
  return SelfRepair(*this, ctx, projectId, tableId, item.model(), {},
                    [&] { return ReplaceMany(ctx, projectId, tableId, option, item); });
}

Result<int64_t> Store::Save(const Context& in, std::string_view projectId, std::string_view tableId, const Model& row) {
  const Context ctx = db::WithPoolKey(in, projectId);
  // Tries the insert first and looks at the schema only after a failure, so the usual write costs
  // one statement. For the first row of a new project the path is: insert fails, database, table,
  // insert again.
  Result<int64_t> r = Create(ctx, projectId, tableId, row);
  if (!r.err) return r;
  Error cls = CheckErr(projectId, r.err);
  Error repair;
  if (errors::Is(cls, ErrDBNotExist)) {
    // A concurrent first write may create the database or schema at the same moment: ours failing then is no
    // reason to skip the table.
    repair = CreateDB(projectId);
    Error table = CreateTable(ctx, projectId, tableId, row);
    // The earlier error wins, since a table that cannot be created is often just the result of the
    // database that could not.
    if (!repair) repair = table;
  } else if (errors::Is(cls, ErrTableNotExist)) {
    repair = CreateTable(ctx, projectId, tableId, row);
  } else if (errors::Is(cls, ErrUnknownColumn) || cls.Text().find(ErrLackColumn.Text()) != std::string::npos) {
    // The table exists but lacks a column of the row, so it is extended from the row's model.
    repair = UpdateTable(ctx, projectId, tableId, row);
  } else if (!errors::Is(cls, ErrCachePlan)) {
    // A stale cached plan skips this return and goes to the second insert with no repair; every
    // other class ends here.
    return Result<int64_t>(int64_t{0}, cls);
  }
  Result<int64_t> again = Create(ctx, projectId, tableId, row);
  // A failed repair that lost a race to another writer's leaves the table in place, and the row goes in; else the
  // repair's error is the cause.
  if (again.err && repair) return Result<int64_t>(int64_t{0}, repair);
  // A second insert that succeeds is the answer even if a repair step reported an error.
  return again;
}

}  // namespace dms::sqlstore
