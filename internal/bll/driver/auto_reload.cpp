/*
 * Arms scheduled jobs that reload a driver group after its configuration changed. AutoReload drops
 * the group's earlier job, reads the setting from the main row and registers a new job that owns
 * snapshots of the device and tables. A run queries the present state, compares it with the
 * snapshots through diffDevice and diff, and on a difference reloads within the group's turn. mu_
 * covers only the map of holders, while a holder's own lock makes arming calls for the same group
 * follow one another.
 */
#include "internal/bll/driver/auto_reload.h"

#include <unordered_map>

#include "internal/bll/driver/auto_reload_detail.h"
#include "internal/bll/driver/driver_detail.h"
#include "service/logger/logger.h"

namespace dms::bll {
namespace {

// The loop goes on after a match, so the last row in mode "one" or "cluster" wins; null when there
// is none. The result points into `rows` and is valid only as long as that vector is unchanged.
const entity::DriverInstanceSchema* mainRow(const std::vector<entity::DriverInstanceSchema>& rows) {
  const entity::DriverInstanceSchema* main = nullptr;
  for (const auto& r : rows) {
    if (r.RunMode == "one" || r.RunMode == "cluster") main = &r;
  }
  return main;
}

// Deep equality with objects compared as maps: the same keys and values in another order are the same settings.
// Numbers compare as numbers (1 equals 1.0).
bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of `a` in `b` proves that the key sets match, so `b`
    // needs no walk of its own.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameValue(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Anything but an object counts as having no entries: null against {} is no difference, while null
// against {"a":1} is one, since 0 and 1 entries differ.
bool diffObjects(const json::Value& a, const json::Value& b) {
  const std::size_t na = a.is_object() ? a.size() : 0, nb = b.is_object() ? b.size() : 0;
  if (na != nb) return true;
  if (na == 0) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || !sameValue(it.value(), *other)) return true;
  }
  return false;
}

// Lists of maps compared by the text under `key`.
bool diffKeyed(const entitys::List<entitys::Object>& a, const entitys::List<entitys::Object>& b,
               const std::string& key) {
  // Checked first, because the walk below starts from `a` alone and would not notice an entry
  // added to `b`.
  if (a.items().size() != b.items().size()) return true;
  auto index = [&](const entitys::List<entitys::Object>& l) {
    std::unordered_map<std::string, const json::Value*> m;
    for (const auto& o : l.items()) {
      const json::Value& id = o.at(key);
      if (id.is_string()) m[id.get<std::string>()] = &o.value();
    }
    return m;
  };
  auto ia = index(a), ib = index(b);
  for (const auto& [id, v] : ia) {
    auto it = ib.find(id);
    if (it == ib.end() || diffObjects(*v, *it->second)) return true;
  }
  return false;
}

}  // namespace

// A missing or null entry keeps its default, so {"cronExpression": null} decodes without error to
// an empty expression, for which AutoReload arms no job. A value of another type is an error.
Result<DriverInstanceAutoReload> DecodeAutoReload(const json::Value& raw) {
  DriverInstanceAutoReload out;
  if (!raw.is_object()) return errors::Plain("自动重载配置格式错误");
  if (auto it = raw.find("disable"); it != raw.end() && !it->is_null()) {
    if (!it->is_boolean()) return errors::Plain("自动重载配置disable不是布尔值");
    out.Disable = it->get<bool>();
  }
  if (auto it = raw.find("cronExpression"); it != raw.end() && !it->is_null()) {
    if (!it->is_string()) return errors::Plain("自动重载配置cronExpression不是字符串");
    out.CronExpression = it->get<std::string>();
  }
  return out;
}

// Converts by writing the map as JSON text and parsing that into the typed schema; a parse error
// goes to the caller.
Result<DeviceSchema> detail::DeviceOf(const entitys::Object& device) {
  DeviceSchema out;
  if (!device.present()) return out;
  if (Error err = json::Unmarshal(device.value().dump(), out)) return err;
  return out;
}

std::shared_ptr<AutoReloadRunning> AutoReloadJobs::holder(const std::string& projectId, const std::string& groupId) {
  std::lock_guard<std::mutex> l(mu_);
  // The separator keeps pairs apart that would otherwise join to the same key, such as "ab" with
  // "c" and "a" with "bc". The holder is shared, so its lock can be taken after mu_ is released.
  auto& h = config_[projectId + '\x1f' + groupId];
  if (!h) h = std::make_shared<AutoReloadRunning>();
  return h;
}

Error AutoReloadJobs::AutoReload(const Context&, Driver& reloads, const std::string& projectId,
                                 const std::string& groupId, const std::vector<entity::DriverInstanceSchema>& rows,
                                 const std::vector<TableSchema>& tables) {
  std::shared_ptr<AutoReloadRunning> h = holder(projectId, groupId);
  std::lock_guard<std::mutex> l(h->lock);
  // Comes before the setting is read, so that each early return below, be it for a disabled
  // setting or an error, leaves the old job removed.
  cron_.Remove(h->EntryID);
  const entity::DriverInstanceSchema* main = mainRow(rows);
  if (main == nullptr || main->AutoReload.empty() || main->Disable.value_or(false)) return nullptr;
  Result<DriverInstanceAutoReload> setting = DecodeAutoReload(main->AutoReload.value());
  if (setting.err) return setting.err;
  if (setting.value().Disable || setting.value().CronExpression.empty()) return nullptr;
  Result<DeviceSchema> device = detail::DeviceOf(main->Device);
  if (device.err) return device.err;

  // The job's snapshots are touched by one run at a time: the scheduler never overlaps runs of a job.
  struct Job {
    std::string project, group;
    std::vector<entity::DriverInstanceSchema> rows;
    DeviceSchema device;
    std::vector<TableSchema> tables;
  };
  // The arguments are references that may be gone when a run starts, so the job owns copies.
  // Copies of the callback share this one object, and with it the updated snapshots.
  auto job = std::make_shared<Job>(Job{projectId, groupId, rows, std::move(device.value()), tables});
  Driver* driver = &reloads;
  InstanceQuerier* instances = &instances_;
  const auto timeout = timeout_;
  Result<cron::EntryID> id = cron_.AddFuncExt(setting.value().CronExpression, [job, driver, instances, timeout] {
    const std::string& p = job->project;
    const std::string& g = job->group;
    logger::Infof("定时重载项目: %s, 实例: %s", p, g);
    // A scheduled run has no request behind it; this one bound covers both queries and the reload
    // together.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
    Result<std::vector<entity::DriverInstanceSchema>> now = instances->QueryInstance(ctx, p, g);
    if (now.err) {
      logger::Errorf("定时重载项目: %s, 实例: %s 查询实例错误 %s", p, g, now.err.Text());
      cancel();
      return;
    }
    const entity::DriverInstanceSchema* m = mainRow(now.value());
    // Without a main row the device decodes to an empty one, and the comparison still takes place.
    entitys::Object deviceMap = m != nullptr ? m->Device : entitys::Object();
    Result<DeviceSchema> dev = detail::DeviceOf(deviceMap);
    if (dev.err) {
      logger::Errorf("定时重载项目: %s, 实例: %s 实例配置解析错误 %s", p, g, dev.err.Text());
      cancel();
      return;
    }
    const std::string driverType = job->rows.empty() ? std::string() : job->rows.front().DriverType;
    Result<std::vector<TableSchema>> tables = detail::DriverSteps::Query(*driver, ctx, p, driverType, g);
    if (tables.err) {
      logger::Errorf("定时重载项目: %s ,实例: %s 查询配置错误 %s", p, g, tables.err.Text());
      cancel();
      return;
    }
    if (!diffDevice(job->device, dev.value()) && !diff(job->tables, tables.value())) {
      cancel();
      return;
    }
    Error err = driver->WithGroupTurn(
        ctx, p, g, [&] { return detail::DriverSteps::Reload(*driver, ctx, p, job->rows, deviceMap, tables.value()); });
    cancel();
    if (err) {
      logger::Errorf("定时重载项目: %s ,实例: %s 重载错误 %s", p, g, err.Text());
      return;
    }
    // Moved forward only after a successful reload: if one fails, the old snapshots still differ
    // from the new state and the next run tries again.
    job->device = std::move(dev.value());
    job->tables = std::move(tables.value());
  });
  if (id.err) return id.err;
  // Kept so that the next AutoReload of this group can remove this job.
  h->EntryID = id.value();
  return nullptr;
}

// Tags pair up by "id" and commands by "name", so a new order is no difference, while a renamed
// command is.
bool AutoReloadJobs::diffDevice(const DeviceSchema& a, const DeviceSchema& b) {
  if (diffObjects(a.Settings.value(), b.Settings.value())) return true;
  if (diffKeyed(a.Tags, b.Tags, "id")) return true;
  return diffKeyed(a.Commands, b.Commands, "name");
}

// Pairs tables by ID, then the records of each by ID. Only the device parts, the record sets and
// the record names count; a change in another field causes no reload. A table going from 3 records
// to 2 differs by count alone, before its records are compared.
bool AutoReloadJobs::diff(const std::vector<TableSchema>& a, const std::vector<TableSchema>& b) {
  if (a.size() != b.size()) return true;
  std::unordered_map<std::string, const TableSchema*> ia, ib;
  for (const auto& t : a) ia[t.ID] = &t;
  for (const auto& t : b) ib[t.ID] = &t;
  for (const auto& [id, ot] : ia) {
    auto it = ib.find(id);
    if (it == ib.end()) return true;
    const TableSchema& nt = *it->second;
    if (diffDevice(ot->Device, nt.Device) || ot->Devices.size() != nt.Devices.size()) return true;
    std::unordered_map<std::string, const TableDataSchema*> ra, rb;
    for (const auto& r : ot->Devices) ra[r.ID] = &r;
    for (const auto& r : nt.Devices) rb[r.ID] = &r;
    for (const auto& [rid, orec] : ra) {
      auto r = rb.find(rid);
      if (r == rb.end() || orec->Name != r->second->Name || diffDevice(orec->Device, r->second->Device)) return true;
    }
  }
  return false;
}

}  // namespace dms::bll
