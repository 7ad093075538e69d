// What the business objects need of the stores: one interface per table kind, implemented by the stores themselves
// and, in tests, by in-memory fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/entity/entity.h"
#include "service/context/context.h"
#include "service/entitys/user.h"
#include "service/errors/errors.h"
#include "service/sqlstore/query_option.h"

namespace dms::model {

// The one platform call of the stores: the user lookup of the instance list.
class UserQuerier {
 public:
  virtual ~UserQuerier() = default;
  [[nodiscard]] virtual Error QueryUser(const Context& ctx, std::string_view projectId,
                                        const sqlstore::QueryOption& query, std::vector<entitys::UserSchema>& out) = 0;
};

// A page of a list: the count the store gives (the total when the query asked for one) and the items.
template <class T>
struct Page {
  int64_t Count = 0;
  std::vector<T> Items;
  // What the items' memory is charged to, if anything: given back when the last copy of the page goes.
  std::shared_ptr<void> Room;
};

// One driver table's rows.
template <class Row>
class RowStore {
 public:
  virtual ~RowStore() = default;
  // An empty id gets a new one, written into the row.
  [[nodiscard]] virtual Error Create(const Context& ctx, std::string_view db, Row* row) = 0;
  [[nodiscard]] virtual Result<int64_t> Update(const Context& ctx, std::string_view db, std::string_view id,
                                               Row& row) = 0;
  [[nodiscard]] virtual Result<int64_t> Replace(const Context& ctx, std::string_view db, std::string_view id,
                                                Row& row) = 0;
  [[nodiscard]] virtual Error Delete(const Context& ctx, std::string_view db, std::string_view id) = 0;
  // No row with the id gives an empty row (empty ID) and no error.
  [[nodiscard]] virtual Result<Row> Get(const Context& ctx, std::string_view db, std::string_view id) = 0;
  [[nodiscard]] virtual Result<Page<Row>> Query(const Context& ctx, std::string_view db,
                                                const sqlstore::QueryOption& query) = 0;
  // Query with the rows handed to `each` one at a time, in order, so that the caller need not hold them all; the
  // answer is the count. An error of `each` ends the read and is answered. Stores that read rows as they come
  // override this; here the page is read whole first.
  [[nodiscard]] virtual Result<int64_t> QueryEach(const Context& ctx, std::string_view db,
                                                  const sqlstore::QueryOption& query,
                                                  const std::function<Error(Row&)>& each) {
    auto page = Query(ctx, db, query);
    if (page.err) return page.err;
    for (auto& row : page.value().Items) {
      if (Error err = each(row)) return err;
    }
    return page.value().Count;
  }
};

using EventStore = RowStore<entity::DriverEvent>;
using InstructStore = RowStore<entity::DriverInstruct>;

class InstructLogStore : public RowStore<entity::DriverInstructLog> {
 public:
  [[nodiscard]] virtual Result<Page<entity::DriverInstructRelation>> QueryRelations(
      const Context& ctx, std::string_view db, const sqlstore::QueryOption& query) = 0;
  [[nodiscard]] virtual Error CreateInstructLogRelation(const Context& ctx, std::string_view db,
                                                        entity::DriverInstructRelation* relation) = 0;
  // A command record and its relation in one transaction: both are stored or neither. Empty ids get new ones;
  // the relation takes the record's id. On a failure `relationFailed` tells whether the relation's statement (or
  // the commit) failed rather than the record's.
  [[nodiscard]] virtual Error CreateInstructWithRelation(const Context& ctx, std::string_view db,
                                                         entity::DriverInstruct& instruct,
                                                         entity::DriverInstructRelation& relation,
                                                         bool* relationFailed) = 0;
};

class InstanceStore {
 public:
  virtual ~InstanceStore() = default;
  [[nodiscard]] virtual Error CheckID(const Context& ctx, std::string_view db, const std::string& id) = 0;
  [[nodiscard]] virtual Error CheckName(const Context& ctx, std::string_view db, const std::string& id,
                                        const std::string& name) = 0;
  [[nodiscard]] virtual Error Create(const Context& ctx, std::string_view db, entity::DriverInstance* row) = 0;
  [[nodiscard]] virtual Result<int64_t> Update(const Context& ctx, std::string_view db, std::string_view id,
                                               entity::DriverInstance& row) = 0;
  [[nodiscard]] virtual Result<int64_t> Replace(const Context& ctx, std::string_view db, std::string_view id,
                                                entity::DriverInstance& row) = 0;
  [[nodiscard]] virtual Error Delete(const Context& ctx, std::string_view db, std::string_view id) = 0;
  [[nodiscard]] virtual Result<entity::DriverInstance> Get(const Context& ctx, std::string_view db,
                                                           std::string_view id) = 0;
  // Rewrites the caller's projection in place; joins users when the projection asks for them.
  [[nodiscard]] virtual Result<Page<entity::DriverInstanceSchema>> Query(const Context& ctx, std::string_view db,
                                                                         sqlstore::QueryOption& query) = 0;
};

}  // namespace dms::model
