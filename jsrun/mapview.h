// Live views of host maps: proxies whose properties are the entries of a host JSON map. The proxy handler sits in
// its own file, built without RTTI as SpiderMonkey is; the property work is done by the functions below.
#pragma once

#include <js/Id.h>
#include <js/PropertyDescriptor.h>
#include <js/Proxy.h>
#include <js/RootingAPI.h>
#include <jsapi.h>
#include <mozilla/Maybe.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dms::jsrun::view {

// The host map a view reads and writes; target is cleared when the map goes out of the script's reach.
struct Root {
  nlohmann::ordered_json* target = nullptr;
  // Roughly what scripts added to the map through its views (negative when they removed more), charged to the
  // engine whose scripts wrote it.
  int64_t bytes = 0;
};

// What a view proxy holds: its root and the keys from the root to the viewed map.
struct Ref {
  std::shared_ptr<Root> root;
  std::vector<std::string> path;
};

// A new view (prototype Object.prototype of the current realm), or null with an exception pending.
JSObject* New(JSContext* cx, Ref ref);
// The view's reference, or null when obj is no view.
const Ref* Of(JSObject* obj);

// Property work of the views, done by the engine.
bool GetOwn(JSContext* cx, const Ref& ref, JS::HandleId id,
            JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc);
bool Define(JSContext* cx, const Ref& ref, JS::HandleId id, JS::Handle<JS::PropertyDescriptor> desc);
bool Keys(JSContext* cx, const Ref& ref, JS::MutableHandleIdVector props);
void Delete(JSContext* cx, const Ref& ref, JS::HandleId id);

}  // namespace dms::jsrun::view
