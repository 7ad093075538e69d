/*
 * Connects the business layer's store and platform ports to the concrete models and the API client
 * by plain forwarding. Each factory at the end takes a shared pointer, wraps it in the matching
 * class and returns it as the port type, so callers see only the interface. An adapter co-owns
 * what it wraps, which therefore lives at least as long as the adapter. Store calls return the
 * model's result unchanged, and the adapters keep no state besides that one pointer.
 */
#include "internal/bll/adapters.h"

#include "apiclient/core_methods.h"

namespace dms::bll {
namespace {

// `Base` is the port to implement and defaults to the plain row store; a family with extra calls
// passes its own port, which must declare these same virtual methods or the overrides do not
// compile. `Model` needs no common base class, only methods of matching names and compatible
// arguments.
template <class Row, class Model, class Base = RowStore<Row>>
class RowStoreOver : public Base {
 public:
  explicit RowStoreOver(std::shared_ptr<Model> m) : m_(std::move(m)) {}
  Error Create(const Context& ctx, std::string_view db, Row* row) override { return m_->Create(ctx, db, row); }
  // The caller's own row is passed on by reference, so whatever the model writes into it is
  // visible to the caller after the call.
  Result<int64_t> Update(const Context& ctx, std::string_view db, std::string_view id, Row& row) override {
    return m_->Update(ctx, db, id, row);
  }
  Result<int64_t> Replace(const Context& ctx, std::string_view db, std::string_view id, Row& row) override {
    return m_->Replace(ctx, db, id, row);
  }
  Error Delete(const Context& ctx, std::string_view db, std::string_view id) override {
    return m_->Delete(ctx, db, id);
  }
  Result<Row> Get(const Context& ctx, std::string_view db, std::string_view id) override {
    return m_->Get(ctx, db, id);
  }
  Result<model::Page<Row>> Query(const Context& ctx, std::string_view db, const sqlstore::QueryOption& query) override {
    return m_->Query(ctx, db, query);
  }

 protected:
  // Protected, so that a derived store can reach model methods that the plain row port does not
  // have.
  std::shared_ptr<Model> m_;
};

// Adds the relation calls to the inherited row calls. With InstructLogStore as `Base`, one object
// over one model pointer answers the whole port.
class InstructLogStoreOver final
    : public RowStoreOver<entity::DriverInstructLog, model::DriverInstructLog, InstructLogStore> {
 public:
  using RowStoreOver::RowStoreOver;
  Result<model::Page<entity::DriverInstructRelation>> QueryRelations(const Context& ctx, std::string_view db,
                                                                     const sqlstore::QueryOption& query) override {
    return m_->QueryRelations(ctx, db, query);
  }
  Error CreateInstructLogRelation(const Context& ctx, std::string_view db,
                                  entity::DriverInstructRelation* relation) override {
    return m_->CreateInstructLogRelation(ctx, db, relation);
  }
};

// RowStoreOver does not fit this port: Query takes a non-const option and gives
// DriverInstanceSchema items while Get gives DriverInstance, so the template's single row type and
// const option would not override it.
class InstanceStoreOver final : public InstanceStore {
 public:
  explicit InstanceStoreOver(std::shared_ptr<model::DriverInstance> m) : m_(std::move(m)) {}
  Error CheckID(const Context& ctx, std::string_view db, const std::string& id) override {
    return m_->CheckID(ctx, db, id);
  }
  Error CheckName(const Context& ctx, std::string_view db, const std::string& id, const std::string& name) override {
    return m_->CheckName(ctx, db, id, name);
  }
  Error Create(const Context& ctx, std::string_view db, entity::DriverInstance* row) override {
    return m_->Create(ctx, db, row);
  }
  Result<int64_t> Update(const Context& ctx, std::string_view db, std::string_view id,
                         entity::DriverInstance& row) override {
    return m_->Update(ctx, db, id, row);
  }
  Result<int64_t> Replace(const Context& ctx, std::string_view db, std::string_view id,
                          entity::DriverInstance& row) override {
    return m_->Replace(ctx, db, id, row);
  }
  Error Delete(const Context& ctx, std::string_view db, std::string_view id) override {
    return m_->Delete(ctx, db, id);
  }
  Result<entity::DriverInstance> Get(const Context& ctx, std::string_view db, std::string_view id) override {
    return m_->Get(ctx, db, id);
  }
  // The option goes on as the caller's object, so a change made to it by the model stays visible
  // after the call.
  Result<model::Page<entity::DriverInstanceSchema>> Query(const Context& ctx, std::string_view db,
                                                          sqlstore::QueryOption& query) override {
    return m_->Query(ctx, db, query);
  }

 private:
  std::shared_ptr<model::DriverInstance> m_;
};

// The client's calls come in two shapes: some return an Error directly, others an object of which
// only `err` is passed on, as the port hands its data over through `out`.
class ApiPlatform final : public Platform {
 public:
  explicit ApiPlatform(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}

  Error QueryUser(const Context& ctx, std::string_view project, const sqlstore::QueryOption& query,
                  std::vector<entitys::UserSchema>& out) override {
    // The view is copied into a temporary string, which lives until the call returns.
    return apiclient::QueryUser(*c_, ctx, std::string(project), query, out);
  }
  Error GetTableSchema(const Context& ctx, const std::string& project, const std::string& id,
                       entitys::TableSchema& out) override {
    return apiclient::GetTableSchema(*c_, ctx, project, id, out).err;
  }
  Error GetTableData(const Context& ctx, const std::string& project, const std::string& table, const std::string& id,
                     json::Value& out) override {
    return apiclient::GetTableData(*c_, ctx, project, table, id, out).err;
  }
  Error QueryTableData(const Context& ctx, const std::string& project, const std::string& table,
                       const sqlstore::QueryOption& query, json::Value& out) override {
    return apiclient::QueryTableData(*c_, ctx, project, table, query, out);
  }
  Error QueryTableDataByTableId(const Context& ctx, const std::string& project, const std::string& table,
                                const sqlstore::QueryOption& query, json::Value& out) override {
    return apiclient::QueryTableDataByTableId(*c_, ctx, project, table, query, out);
  }
  Error GetUser(const Context& ctx, const std::string& project, const std::string& id,
                entitys::UserSchema& out) override {
    return apiclient::GetUser(*c_, ctx, project, id, out).err;
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

}  // namespace

// This compiles only while EventStore is RowStore of the event row or a base of it; a port derived
// from that would have to be passed as `Base`, as the command log's is.
std::shared_ptr<EventStore> EventStoreOf(std::shared_ptr<model::DriverEvent> m) {
  return std::make_shared<RowStoreOver<entity::DriverEvent, model::DriverEvent>>(std::move(m));
}
std::shared_ptr<InstructStore> InstructStoreOf(std::shared_ptr<model::DriverInstruct> m) {
  return std::make_shared<RowStoreOver<entity::DriverInstruct, model::DriverInstruct>>(std::move(m));
}
std::shared_ptr<InstructLogStore> InstructLogStoreOf(std::shared_ptr<model::DriverInstructLog> m) {
  return std::make_shared<InstructLogStoreOver>(std::move(m));
}
std::shared_ptr<InstanceStore> InstanceStoreOf(std::shared_ptr<model::DriverInstance> m) {
  return std::make_shared<InstanceStoreOver>(std::move(m));
}
std::shared_ptr<Platform> PlatformOf(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<ApiPlatform>(std::move(client));
}

}  // namespace dms::bll
