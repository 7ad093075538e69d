/*
 * Shows the entries of a host JSON map to scripts as properties of a proxy object. New stores a
 * heap-held Ref in the proxy's private slot; the property hooks read it back and pass it to
 * GetOwn, Define, Keys or Delete, so no entry is cached here and scripts see the map's current
 * content. Of goes the other way, from an object to its Ref.
 */
#include "jsrun/mapview.h"

#include <js/Realm.h>

namespace dms::jsrun::view {
namespace {

class Handler final : public js::BaseProxyHandler {
 public:
  static const char kFamily;
  constexpr Handler() : js::BaseProxyHandler(&kFamily, /*hasPrototype=*/true) {}

  // The cast is unchecked, so the proxy must be one made with kHandler.
  static Ref* RefOf(JSObject* proxy) { return static_cast<Ref*>(js::GetProxyPrivate(proxy).toPrivate()); }

  bool getOwnPropertyDescriptor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
    return GetOwn(cx, *RefOf(proxy), id, desc);
  }
  bool defineProperty(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::Handle<JS::PropertyDescriptor> desc,
                      JS::ObjectOpResult& result) const override {
    return Define(cx, *RefOf(proxy), id, desc) && result.succeed();
  }
  bool ownPropertyKeys(JSContext* cx, JS::HandleObject proxy, JS::MutableHandleIdVector props) const override {
    return Keys(cx, *RefOf(proxy), props);
  }
  bool delete_(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, JS::ObjectOpResult& result) const override {
    // A missing key or a symbol removes nothing and still counts as success.
    Delete(cx, *RefOf(proxy), id);
    return result.succeed();
  }
  bool getPrototypeIfOrdinary(JSContext*, JS::HandleObject, bool* is_ordinary, JS::MutableHandleObject) const override {
    *is_ordinary = false;  // the static prototype given at creation applies
    return true;
  }
  bool preventExtensions(JSContext*, JS::HandleObject, JS::ObjectOpResult& result) const override {
    // Object.freeze and its like fail on a view, since the map behind it can gain keys.
    return result.failCantPreventExtensions();
  }
  bool isExtensible(JSContext*, JS::HandleObject, bool* extensible) const override {
    *extensible = true;
    return true;
  }
  const char* className(JSContext*, JS::HandleObject) const override { return "Object"; }
  // Keeps finalize, and so the release of the shared Root, off the collector's background threads.
  bool finalizeInBackground(const JS::Value&) const override { return false; }
  void finalize(JS::GCContext*, JSObject* proxy) const override { delete RefOf(proxy); }
};
const char Handler::kFamily = 0;
const Handler kHandler;

}  // namespace

JSObject* New(JSContext* cx, Ref ref) {
  JS::RootedObject proto(cx, JS::GetRealmObjectPrototype(cx));
  if (!proto) return nullptr;
  auto* owned = new Ref(std::move(ref));
  JS::RootedValue priv(cx, JS::PrivateValue(owned));
  JSObject* obj = js::NewProxyObject(cx, &kHandler, priv, proto, js::ProxyOptions());
  // Without a proxy, no finalizer will ever free the Ref.
  if (obj == nullptr) delete owned;
  return obj;
}

const Ref* Of(JSObject* obj) {
  // The handler's address is the type check that makes RefOf's cast valid.
  if (!js::IsProxy(obj) || js::GetProxyHandler(obj) != &kHandler) return nullptr;
  return Handler::RefOf(obj);
}

}  // namespace dms::jsrun::view
