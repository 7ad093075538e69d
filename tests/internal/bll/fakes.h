// In-memory stand-ins for the business objects' ports: rows in insertion order, platform records by table, a
// container list, a flow trigger and a task runner that keep what they were asked.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/bll/ports.h"
#include "internal/model/model/model.h"

namespace dms::bll::fakes {

// Answers the ports from public vectors and maps that a test fills beforehand and reads
// afterwards. Rows is the base: Create appends to rows and Query copies them back, while Update
// and Replace only record the row they were given, so Get still returns it as created. LogRows
// adds relations to that, and Instances wraps a Rows and converts its entities on Query. Platform
// logs a call before looking anything up, so failed lookups are logged too. Runner holds its tasks
// until RunAll and counts the room they take.
template <class Row, class Base = RowStore<Row>>
class Rows : public Base {
 public:
  Error Create(const Context&, std::string_view, Row* row) override {
    // A set failCreate ends the call before an ID is given or a row stored, so the caller's row
    // stays untouched.
    if (failCreate) return failCreate;
    // The new ID is written through the pointer, so the caller sees the same ID as the stored
    // copy; an ID already set is kept, with no check for duplicates.
    if (row->ID.empty()) row->ID = model::NewObjectID();
    rows.push_back(*row);
    return nullptr;
  }
  // Sets the ID on the caller's own row as well, and reports one row changed even when no stored
  // row has that id.
  Result<int64_t> Update(const Context&, std::string_view, std::string_view id, Row& row) override {
    row.ID = std::string(id);
    updates.push_back(row);
    return int64_t{1};
  }
  Result<int64_t> Replace(const Context&, std::string_view, std::string_view id, Row& row) override {
    row.ID = std::string(id);
    replaces.push_back(row);
    return int64_t{1};
  }
  Error Delete(const Context&, std::string_view, std::string_view id) override {
    std::erase_if(rows, [&](const Row& r) { return r.ID == id; });
    return nullptr;
  }
  Result<Row> Get(const Context&, std::string_view, std::string_view id) override {
    for (const auto& r : rows) {
      if (r.ID == id) return r;
    }
    // An unknown id is no error here: the caller gets a default Row and has to tell by its empty
    // ID.
    return Row{};
  }
  // Every row, in insertion order; the option is kept.
  Result<model::Page<Row>> Query(const Context&, std::string_view, const sqlstore::QueryOption& q) override {
    // The option is recorded but not applied, so filters and paging have no effect on the rows
    // returned; tests check them through queries.
    queries.push_back(q);
    return model::Page<Row>{static_cast<int64_t>(rows.size()), rows, nullptr};
  }

  std::vector<Row> rows, updates, replaces;
  std::vector<sqlstore::QueryOption> queries;
  Error failCreate;
};

class LogRows : public Rows<entity::DriverInstructLog, InstructLogStore> {
 public:
  Result<model::Page<entity::DriverInstructRelation>> QueryRelations(const Context&, std::string_view,
                                                                     const sqlstore::QueryOption& q) override {
    relationQueries.push_back(q);
    return model::Page<entity::DriverInstructRelation>{0, relations, nullptr};
  }
  Error CreateInstructLogRelation(const Context&, std::string_view, entity::DriverInstructRelation* r) override {
    if (r->ID.empty()) r->ID = model::NewObjectID();
    relations.push_back(*r);
    return nullptr;
  }
  // Stores both records in one call and does not consult failCreate. The instruct needs its ID
  // before r.InstructID is copied from it, or the relation would point at an empty ID.
  // relationFailed may be null.
  Error CreateInstructWithRelation(const Context&, std::string_view, entity::DriverInstruct& instruct,
                                   entity::DriverInstructRelation& r, bool* relationFailed) override {
    if (relationFailed != nullptr) *relationFailed = false;
    if (instruct.ID.empty()) instruct.ID = model::NewObjectID();
    if (r.ID.empty()) r.ID = model::NewObjectID();
    r.InstructID = instruct.ID;
    instructs.push_back(instruct);
    relations.push_back(r);
    return nullptr;
  }
  std::vector<entity::DriverInstructRelation> relations;
  std::vector<entity::DriverInstruct> instructs;  // written with their relations
  std::vector<sqlstore::QueryOption> relationQueries;
};

// Instances: CheckID/CheckName against the rows; Query converts every row.
class Instances : public InstanceStore {
 public:
  Error CheckID(const Context&, std::string_view, const std::string& id) override {
    // True for an empty string and for one of spaces only, so "  " gets the error for a missing
    // id, not the one for a taken id.
    if (id.find_first_not_of(' ') == std::string::npos)
      return errors::NewResponseWithFieldText(400, "id", 130030011, errors::EmptyData(), "驱动实例编号为空");
    for (const auto& r : rows.rows) {
      if (r.ID == id)
        return errors::NewResponseWithFieldText(400, "id", 130030012, errors::EmptyData(), "驱动实例编号已被占用");
    }
    return nullptr;
  }
  Error CheckName(const Context&, std::string_view, const std::string& id, const std::string& name) override {
    if (name.find_first_not_of(' ') == std::string::npos)
      return errors::NewResponseWithFieldText(400, "name", 130030013, errors::EmptyData(), "驱动实例名称为空");
    for (const auto& r : rows.rows) {
      // Skipping the row with the same ID lets an instance keep its own name: with row 1 named
      // "x", CheckName passes for id 1 and "x" but reports "x" as taken for id 2.
      if (r.ID != id && r.Name == name)
        return errors::NewResponseWithFieldText(400, "name", 130030016, errors::EmptyData(), "驱动实例名称已被占用");
    }
    return nullptr;
  }
  Error Create(const Context& c, std::string_view db, entity::DriverInstance* row) override {
    return rows.Create(c, db, row);
  }
  Result<int64_t> Update(const Context& c, std::string_view db, std::string_view id,
                         entity::DriverInstance& row) override {
    return rows.Update(c, db, id, row);
  }
  Result<int64_t> Replace(const Context& c, std::string_view db, std::string_view id,
                          entity::DriverInstance& row) override {
    return rows.Replace(c, db, id, row);
  }
  Error Delete(const Context& c, std::string_view db, std::string_view id) override { return rows.Delete(c, db, id); }
  Result<entity::DriverInstance> Get(const Context& c, std::string_view db, std::string_view id) override {
    return rows.Get(c, db, id);
  }
  Result<model::Page<entity::DriverInstanceSchema>> Query(const Context&, std::string_view,
                                                          sqlstore::QueryOption& q) override {
    queries.push_back(q);
    model::Page<entity::DriverInstanceSchema> page;
    page.Count = static_cast<int64_t>(rows.rows.size());
    for (const auto& r : rows.rows) {
      entity::DriverInstanceSchema s;
      // The first row that fails to convert ends the whole query with its error; no partial page
      // is returned.
      if (Error err = s.FromEntity(r)) return err;
      page.Items.push_back(std::move(s));
    }
    return page;
  }
  Rows<entity::DriverInstance> rows;
  // Options given to Instances::Query land here; rows.queries stays empty, since that Query reads
  // rows.rows directly.
  std::vector<sqlstore::QueryOption> queries;
};

class Platform : public bll::Platform {
 public:
  Error QueryUser(const Context&, std::string_view, const sqlstore::QueryOption& q,
                  std::vector<entitys::UserSchema>& out) override {
    note("QueryUser", q);
    for (const auto& id : q.Filter["id"]) {
      // Ids with no user are skipped without an error, so out may gain fewer entries than the
      // filter lists. Found users are appended to whatever out already holds.
      if (auto it = users.find(id.get<std::string>()); it != users.end()) out.push_back(it->second);
    }
    return nullptr;
  }
  Error GetTableSchema(const Context&, const std::string&, const std::string& id, entitys::TableSchema& out) override {
    note("GetTableSchema:" + id, {});
    auto it = tables.find(id);
    if (it == tables.end()) return errors::New("表[" + id + "]不存在");
    out = it->second;
    return nullptr;
  }
  Error GetTableData(const Context&, const std::string&, const std::string& table, const std::string& id,
                     json::Value& out) override {
    note("GetTableData:" + table, {});
    for (const auto& r : records[table]) {
      if (r["id"] == id) {
        // Hands out the whole record, with the fields that select leaves out; if two records share
        // an id, the first one added wins.
        out = r;
        return nullptr;
      }
    }
    return errors::New("记录不存在");
  }
  Error QueryTableData(const Context&, const std::string&, const std::string& table, const sqlstore::QueryOption& q,
                       json::Value& out) override {
    note("QueryTableData:" + table, q);
    return select(table, q, out);
  }
  Error QueryTableDataByTableId(const Context&, const std::string&, const std::string& table,
                                const sqlstore::QueryOption& q, json::Value& out) override {
    note("QueryTableDataByTableId:" + table, q);
    return select(table, q, out);
  }
  Error GetUser(const Context&, const std::string&, const std::string& id, entitys::UserSchema& out) override {
    note("GetUser", {});
    auto it = users.find(id);
    if (it == users.end()) return errors::New("用户不存在");
    out = it->second;
    return nullptr;
  }

  void AddTable(const std::string& id) {
    entitys::TableSchema t;
    t.ID = id;
    t.Title = "title of " + id;
    tables[id] = t;
  }
  void AddRecord(const std::string& table, const std::string& id) {
    // The secret field comes back from GetTableData but not from the two table queries, which
    // makes the difference visible to a test.
    records[table].push_back(json::Value{{"id", id}, {"name", "name of " + id}, {"secret", "x"}});
  }
  void AddUser(const std::string& id) {
    entitys::UserSchema u;
    u.ID = id;
    u.Name = "user " + id;
    users[id] = u;
  }
  // Counts logged calls whose text starts with prefix. "QueryTableData" also matches
  // "QueryTableDataByTableId:t", while "QueryTableData:" with the colon counts only the first
  // kind.
  int Calls(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.first.rfind(prefix, 0) == 0;
    return n;
  }

  std::map<std::string, entitys::TableSchema> tables;
  std::map<std::string, std::vector<json::Value>> records;
  std::map<std::string, entitys::UserSchema> users;
  std::vector<std::pair<std::string, sqlstore::QueryOption>> calls;

 private:
  void note(std::string what, sqlstore::QueryOption q) { calls.emplace_back(std::move(what), std::move(q)); }
  // Walks the records, not the filter, so the result is in the order they were added. The break
  // keeps a record from appearing twice when its id is listed twice; an unknown table gives an
  // empty array.
  Error select(const std::string& table, const sqlstore::QueryOption& q, json::Value& out) {
    out = json::Value::array();
    for (const auto& r : records[table]) {
      for (const auto& id : q.Filter["id"]) {
        if (r["id"] == id) {
          out.push_back(json::Value{{"id", r["id"]}, {"name", r["name"]}});
          break;
        }
      }
    }
    return nullptr;
  }
};

class Containers : public bll::Containers {
 public:
  Result<entity::ServiceInfo> ServiceList(const Context&) override {
    ++listCalls;
    return info;
  }
  Error RemoveContainer(const Context&, const std::string& name) override {
    // Recorded before failRemove is returned, so removed lists failed attempts too; info is left
    // as the test set it.
    removed.push_back(name);
    return failRemove;
  }
  entity::ServiceInfo info;
  int listCalls = 0;
  std::vector<std::string> removed;
  Error failRemove;
};

class Trigger : public EventTrigger {
 public:
  Error TriggerExecDriverEvent(const Context&, const std::string& project, const entitys::DriverEvent& e) override {
    // Events may be added from several threads; a test that reads events while triggers can still
    // run must hold mu as well.
    std::lock_guard<std::mutex> l(mu);
    events.emplace_back(project, e);
    return nullptr;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, entitys::DriverEvent>> events;  // guarded by mu
};

// Keeps the tasks; the test runs them when it chooses. Its room is `room` tasks, given back as they run.
class Runner : public TaskRunner {
 public:
  Result<TaskSlot> Reserve(const Context& ctx) override {
    // Never waits: with room 1, a second Reserve fails until the first slot is released. The
    // context only picks the error text, so an ended context still gets a slot while there is
    // room.
    if (taken >= room) return errors::Plain(ctx.Done() ? std::string(ctx.ErrText()) : "no room");
    ++taken;
    // The slot's callback points back at this Runner, which must therefore outlive any slot still
    // to be released.
    return TaskSlot([this] { --taken; });
  }
  void Go(TaskSlot slot, std::function<void()> task) override {
    // std::function needs a copyable callable, so the slot is held through a shared_ptr. It is
    // released before the task's body runs, so a running task no longer counts in taken.
    tasks.push_back([s = std::make_shared<TaskSlot>(std::move(slot)), task = std::move(task)] {
      s->Release();
      task();
    });
  }
  bool TryGo(std::function<void()> task) override {
    Result<TaskSlot> slot = Reserve(Context::Background());
    if (slot.err) return false;
    Go(std::move(slot.value()), std::move(task));
    return true;
  }
  void RunAll() {
    for (auto& t : tasks) t();
    // Cleared after the loop so that a second RunAll does not run the same tasks again.
    tasks.clear();
  }
  std::size_t room = 1024;
  std::size_t taken = 0;
  std::vector<std::function<void()>> tasks;
};

}  // namespace dms::bll::fakes
