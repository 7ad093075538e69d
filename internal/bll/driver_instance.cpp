/*
 * Keeps the driver instance records of a project and matches them with the containers that run
 * them. Writes check their input, fill in defaults, convert the record to a stored row and hand it
 * to the store, so a refused request stores nothing. Reads go the other way, and the user or the
 * container states are joined from the platform and the container backend after the store has
 * answered. The object keeps no state between calls beyond its three borrowed ports. Errors from
 * the ports end an operation at once and go back to the caller.
 */
#include "internal/bll/driver_instance.h"

#include <map>
#include <utility>

#include "internal/codes/codes.h"
#include "internal/model/model/model.h"
#include "service/logger/logger.h"

namespace dms::bll {
namespace {

// Builds a 400 answer that carries the code, the message and the name of the offending field.
Error Coded(int64_t code, std::string field, const char* msg) {
  return errors::NewResponseWithFieldText(400, std::move(field), code, errors::EmptyData(), msg);
}

// The match is exact and case-sensitive: "cluster" passes where "Cluster" does not.
bool IsOneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// The container list as a readable record; names and states only.
std::string ServiceInfoText(const entity::ServiceInfo& info) {
  std::string out = "{RunEnv:" + info.RunEnv + " Services:[";
  for (size_t i = 0; i < info.Services.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{Name:" + info.Services[i].Name + " State:" + info.Services[i].State + "}";
  }
  return out + "]}";
}

// This must give the same text as the backend's service name, since Query looks states up by it.
// For project "p1", id "7" and type "modbus", docker and k3s give "p1-7-modbus" and windows gives
// "7-modbus"; any other environment uses the instance's own name.
std::string ContainerName(const std::string& runEnv, const std::string& project,
                          const entity::DriverInstanceSchema& inst) {
  if (runEnv == "docker" || runEnv == "k3s") return project + "-" + inst.ID + "-" + inst.DriverType;
  if (runEnv == "windows") return inst.ID + "-" + inst.DriverType;
  return inst.Name;
}

// Both flags are always written: a body without them stores false.
void FillFlags(entity::DriverInstanceSchema& rec) {
  rec.Disable = rec.Disable.value_or(false);
  rec.IsDriverTemplate = rec.IsDriverTemplate.value_or(false);
}

// Accepts 1 and 1.0, but not true or "1". The null value that stands for an absent projection key
// is not a number and gives false.
bool IsNumberOne(const json::Value& v) { return v.is_number() && v.get<double>() == 1.0; }

}  // namespace

DriverInstanceBase::DriverInstanceBase(InstanceStore& store, Platform& platform, Containers& containers)
    : store_(&store), platform_(&platform), containers_(&containers) {}

Error DriverInstanceBase::Create(const Context& ctx, const std::string& project, const std::string& userId,
                                 entity::DriverInstanceSchema& rec) {
  // Both ids are made before the checks below, so they stay in the caller's record even when the
  // create is refused.
  if (rec.ID.empty()) rec.ID = model::NewObjectID();
  if (rec.GroupId.empty()) rec.GroupId = model::NewObjectID();
  if (rec.DriverType.empty()) return Coded(codes::kInstanceDriverTypeEmpty, "driverType", "驱动类型不能为空");
  if (!IsOneOf(rec.RunMode, {"one", "cluster", "node"})) {
    return Coded(codes::kInstanceRunMode, "runMode", "运行模式不是[One,Cluster,node]之一");
  }
  // A "node" instance needs no distribution, so whatever it carries in that field passes
  // unchecked.
  if (rec.RunMode != "node" && !IsOneOf(rec.Distributed, {"all", "average", "customized"})) {
    return Coded(codes::kInstanceDistributed, "distributed", "分配方式不是[all,average,customized]之一");
  }
  if (Error err = store_->CheckID(ctx, project, rec.ID)) return err;
  if (Error err = store_->CheckName(ctx, project, rec.ID, rec.Name)) return err;
  // Replaces any user sent in the body, so the stored user comes from `userId` alone.
  entitys::UserSchema user;
  user.ID = userId;
  rec.User = std::move(user);
  FillFlags(rec);
  auto row = rec.ToEntity();
  if (row.err) return row.err;
  return store_->Create(ctx, project, &row.value());
}

Error DriverInstanceBase::rewrite(const Context& ctx, const std::string& project, const std::string& id,
                                  entity::DriverInstanceSchema rec, Write write) {
  // The id of the call wins over one in the body.
  rec.ID = id;
  // An empty name skips the name check, so an update may leave the name out.
  if (!rec.Name.empty()) {
    if (Error err = store_->CheckName(ctx, project, id, rec.Name)) return err;
  }
  FillFlags(rec);
  auto row = rec.ToEntity();
  if (row.err) return row.err;
  // `write` points to the store's Update or Replace, the one step in which the two operations
  // differ. Only the error of its result is passed on; the number is dropped.
  return (store_->*write)(ctx, project, id, row.value()).err;
}

Error DriverInstanceBase::Update(const Context& ctx, const std::string& project, const std::string& id,
                                 entity::DriverInstanceSchema rec) {
  return rewrite(ctx, project, id, std::move(rec), &InstanceStore::Update);
}

Error DriverInstanceBase::Replace(const Context& ctx, const std::string& project, const std::string& id,
                                  entity::DriverInstanceSchema rec) {
  return rewrite(ctx, project, id, std::move(rec), &InstanceStore::Replace);
}

Result<entity::DriverInstanceSchema> DriverInstanceBase::Get(const Context& ctx, const std::string& project,
                                                             const std::string& id) {
  auto row = store_->Get(ctx, project, id);
  if (row.err) return row.err;
  // The store reports a missing row as one with an empty id, not as an error.
  if (row.value().ID.empty()) return errors::ErrNotFound;
  entity::DriverInstanceSchema rec;
  if (Error err = rec.FromEntity(row.value())) return err;
  // A row that never had a user (a replace without one) is answered without it.
  if (row.value().UserId) {
    entitys::UserSchema user;
    // A failed user lookup fails the whole read; the instance is not answered without its user.
    if (Error err = platform_->GetUser(ctx, project, *row.value().UserId, user))
      return codes::Wrap(err, codes::kInstanceUser);
    rec.User = std::move(user);
  }
  return rec;
}

Result<model::Page<entity::DriverInstanceSchema>> DriverInstanceBase::Query(const Context& ctx,
                                                                            const std::string& project,
                                                                            sqlstore::QueryOption& query) {
  json::Value state;
  if (query.Project.is_object()) {
    if (auto it = query.Project.find("state"); it != query.Project.end()) {
      // Copied before the erase, which invalidates the iterator. The key is taken out of the
      // caller's query whatever its value, so the store is never asked for "state".
      state = *it;
      query.Project.erase(it);
    }
  }
  auto page = store_->Query(ctx, project, query);
  if (page.err) return page.err;
  // Without "state": 1 the page goes back as stored and the backend is not called.
  if (!IsNumberOne(state)) return page;

  auto services = containers_->ServiceList(ctx);
  if (services.err) return services.err;
  auto log = logger::WithContext(ctx);
  log.Infof("容器状态列表:%s", ServiceInfoText(services.value()));
  std::map<std::string, std::string> stateOf;
  // If two services share a name, the later one's state is kept.
  for (const auto& s : services.value().Services) stateOf[s.Name] = s.State;
  for (auto& inst : page.value().Items) {
    const std::string name = ContainerName(services.value().RunEnv, project, inst);
    // Only the identity: the device and template maps can hold device passwords.
    log.Infof("driverInstanceSchemas:{ID:%s Name:%s} name:%s", inst.ID, inst.Name, name);
    auto it = stateOf.find(name);
    // An instance with no container of its name is answered with "none", which replaces any state
    // it had.
    inst.State = it == stateOf.end() ? "none" : it->second;
  }
  return page;
}

Error DriverInstanceBase::Delete(const Context& ctx, const std::string& project, const std::string& id) {
  // Read first because the container's name below needs the row's driver type.
  auto row = store_->Get(ctx, project, id);
  if (row.err) return row.err;
  if (row.value().ID.empty()) return errors::ErrNotFound;
  if (Error err = store_->Delete(ctx, project, id)) return err;
  // Reached only once the row is deleted, so an error here means that the row is gone but the
  // removal failed.
  return containers_->RemoveContainer(ctx, project + "-" + row.value().ID + "-" + row.value().DriverType);
}

Result<std::vector<entity::DriverInstanceSchema>> DriverInstanceBase::QueryInstance(const Context& ctx,
                                                                                    const std::string& project,
                                                                                    const std::string& groupId) {
  sqlstore::QueryOption q;
  q.Filter = json::Value{{"groupId", groupId}};
  q.Project = json::Value{{"id", 1},      {"name", 1},        {"device", 1},  {"runMode", 1},   {"driverType", 1},
                          {"groupId", 1}, {"distributed", 1}, {"disable", 1}, {"autoReload", 1}};
  // Goes straight to the store, so the backend is not involved.
  auto page = store_->Query(ctx, project, q);
  if (page.err) return page.err;
  if (page.value().Items.empty()) return errors::New400Response(codes::kInstanceNotFound, "未查到对应的驱动实例");
  return std::move(page.value().Items);
}

Result<std::vector<entity::DriverInstanceSchema>> DriverInstanceBase::QueryOneOrClusterInstance(
    const Context& ctx, const std::string& project, const std::string& groupId) {
  sqlstore::QueryOption q;
  q.Filter = json::Value{{"groupId", groupId}, {"runMode", {{"$ne", "node"}}}};
  q.Project = json::Value{{"id", 1},      {"name", 1},        {"device", 1},  {"driverType", 1},
                          {"groupId", 1}, {"distributed", 1}, {"disable", 1}, {"autoReload", 1}};
  // The projection has no "state", so Query returns before it reads container states.
  auto page = Query(ctx, project, q);
  if (page.err) return page.err;
  if (page.value().Items.empty()) return errors::New400Response(codes::kInstanceNotFound, "未查到对应的驱动实例");
  return std::move(page.value().Items);
}

Result<std::vector<std::string>> DriverInstanceBase::QueryDisabledInstance(const std::string& project,
                                                                           const std::string& groupId) {
  sqlstore::QueryOption q;
  q.Filter = json::Value{{"groupId", groupId}, {"disable", true}};
  q.Project = json::Value{{"id", 1}, {"disable", 1}};
  // There is no caller's context to pass, so the query runs under the background one.
  auto page = store_->Query(Context::Background(), project, q);
  if (page.err) return page.err;
  std::vector<std::string> ids;
  for (const auto& inst : page.value().Items) {
    // Reads the flag again from the row, which is why the projection asks for "disable"; an unset
    // flag counts as enabled.
    if (inst.Disable.value_or(false)) ids.push_back(inst.ID);
  }
  // A group with no disabled instance gives an empty list, not the not-found error of the two
  // queries above.
  return ids;
}

}  // namespace dms::bll
