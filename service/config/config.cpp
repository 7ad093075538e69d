/*
 * Builds a settings tree from the configured sources and folds it into the loader's one store,
 * which the header's templates then decode into the caller's record. Both loads gather items
 * source by source, merge them, resolve encrypted values and require a map before touching the
 * store, so a load that fails in here leaves earlier settings as they were.
 */
#include "service/config/config.h"

#include <cstdio>

#include "service/logger/logger.h"

namespace dms::config {

namespace detail {
Error Because(std::string_view what, const Error& cause) {
  return errors::New(std::string(what) + ", " + cause.Text());
}
}  // namespace detail

Error Loader::mergeLocal(const std::string& path, const json::Value& shape) {
  auto file = FileSource(path);
  if (file.err) return detail::Because("config local load err", file.err);
  std::vector<Item> items = std::move(file.value());
  for (auto& e : EnvSource(false)) items.push_back(std::move(e));
  auto tree = MergeItems(items);
  if (tree.err) return detail::Because("config local load err", tree.err);
  if (Error e = ResolveEncrypted(tree.value(), shape)) return detail::Because("config local load err", e);
  if (!tree.value().is_object()) return errors::New("config local scan err, the settings are not a map");
  MergeFold(store_, tree.value());
  return nullptr;
}

Error Loader::mergeRemote(const Context& ctx, const std::string& path, const std::string& prefix,
                          const etcd::Config& etcd_cfg, const json::Value& shape) {
  // Closed when it goes out of scope, on every way out.
  auto conn = etcd::New(ctx, etcd_cfg);
  // This failure goes back without the "config load err" prefix that the later source and merge
  // steps add.
  if (conn.err) {
    // The error alone ("context deadline exceeded") does not say what was dialled.
    std::string endpoints;
    // The comma goes in only once something is collected: "a:1" and "b:2" give "a:1,b:2".
    for (const auto& ep : etcd_cfg.Endpoints) endpoints += (endpoints.empty() ? "" : ",") + ep;
    logger::WithContext(ctx).Errorf("加载配置时连接etcd失败，地址：%s", endpoints);
    return conn.err;
  }

  // Checked after dialling, so an unreachable etcd is reported ahead of an empty prefix, which in
  // etcd would match every key.
  if (prefix.empty()) return errors::New("get etcd config err, path invalid");
  auto remote = EtcdSource(ctx, *conn.value(), prefix);
  if (remote.err) return detail::Because("config load err", remote.err);
  std::vector<Item> items = std::move(remote.value());
  auto file = FileSource(path);
  if (file.err) return detail::Because("config load err", file.err);
  for (auto& e : file.value()) items.push_back(std::move(e));
  for (auto& e : EnvSource(true)) items.push_back(std::move(e));
  auto tree = MergeItems(items);
  if (tree.err) return detail::Because("config load err", tree.err);
  if (Error e = ResolveEncrypted(tree.value(), shape)) return detail::Because("config load err", e);
  if (!tree.value().is_object()) return errors::New("config scan err, the settings are not a map");
  // Folds over what the first load stored; settings absent from this tree keep their earlier
  // values.
  MergeFold(store_, tree.value());
  return nullptr;
}

Loader& ProcessLoader() {
  // Initialised once even when threads race to the first call; that covers creation only, not
  // concurrent loads.
  static Loader* loader = new Loader();  // never destroyed: read until the process ends
  return *loader;
}

}  // namespace dms::config
