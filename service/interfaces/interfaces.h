// The data facade: platform data addressed by a table name ("user", "flow", "systemVariable" …) or, for the
// records of a user table, by the table's id. Made once at start-up and shared by every task; nothing to close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apiclient/proxy.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::interfaces {

// Where a reply is decoded: the caller's own record, list or map, or nothing when only the bytes matter.
class Into {
 public:
  // Leaves decode_ empty, which is the state that means no target.
  Into() = default;
  // Lets callers pass a bare nullptr, from which the template below could not deduce T.
  Into(std::nullptr_t) {}  // NOLINT: nothing to decode into
  // Implicit, so a caller can pass `&record` straight to an operation. The type T is known only
  // here and is hidden inside the stored function, which lets the virtual methods take one plain
  // type. Only the pointer is captured, so the target must outlive every copy of this object that
  // may still decode. A typed null pointer gives the same empty state as nullptr.
  template <class T>
  Into(T* target)  // NOLINT: any value the JSON codec knows
      : decode_(target == nullptr ? Decoder{} : Decoder([target](std::string_view bytes) {
          return json::Unmarshal(bytes, *target);
        })) {}

  // Tells whether there is a target, not whether a decode succeeded.
  explicit operator bool() const { return static_cast<bool>(decode_); }
  // Decodes `bytes` into the target; nothing to do without one.
  [[nodiscard]] Error Decode(std::string_view bytes) const { return decode_ ? decode_(bytes) : nullptr; }

 private:
  using Decoder = std::function<Error(std::string_view)>;
  // Empty when there is no target; Decode tests this first, because calling an empty std::function
  // throws.
  Decoder decode_;
};

using Bytes = std::string;  // a reply's raw JSON document

// The interface that callers depend on, so that the real client and the test Recorder are
// interchangeable. Operations on named tables take `tableName` before `project`, while those on
// user tables take `project` before `tableID`. All of these are strings, so swapped arguments
// still compile. A new pure virtual method must also be overridden in Recorder, or that class can
// no longer be created.
class DataAquisitionClient {
 public:
  // Virtual because owners hold implementations through pointers to this class, such as the
  // unique_ptr from NewDataAquisitionClient, and delete them that way.
  virtual ~DataAquisitionClient() = default;

  // `result` is taken by value, here and below, so a pointer or nullptr converts at the call;
  // copying it copies the decoder, not the target.
  virtual Error BatchCommand(const Context& ctx, const std::string& project, const json::Value& data, Into result) = 0;
  virtual Error ChangeCommand(const Context& ctx, const std::string& project, const std::string& id,
                              const json::Value& data, Into result) = 0;
  // `data` is an object.
  virtual Result<std::shared_ptr<apiclient::ProxyResult>> DataSourceProxy(const Context& ctx,
                                                                          const std::string& project,
                                                                          const std::string& opName,
                                                                          const json::Value& data) = 0;
  virtual Error Delete(const Context& ctx, const std::string& tableName, const std::string& project,
                       const std::string& id, Into result) = 0;
  virtual Error DeleteData(const Context& ctx, const std::string& project, const std::string& tableID,
                           const std::string& id, Into result) = 0;
  virtual Error DeleteManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                               const json::Value& query, Into result) = 0;
  // Hands back the raw document besides decoding it, so a caller that wants only the bytes passes
  // nullptr as `result`.
  virtual Result<Bytes> Get(const Context& ctx, const std::string& tableName, const std::string& project,
                            const std::string& id, Into result) = 0;
  virtual Result<Bytes> GetData(const Context& ctx, const std::string& project, const std::string& tableID,
                                const std::string& id, Into result) = 0;
  virtual Error GetPermissionFilter(const Context& ctx, const std::string& permissionType, const std::string& project,
                                    const std::string& id, Into result) = 0;
  virtual Result<Bytes> GetWarn(const Context& ctx, const std::string& project, const std::string& archive,
                                const std::string& id, Into result) = 0;
  virtual Error Post(const Context& ctx, const std::string& tableName, const std::string& project,
                     const json::Value& data, Into result) = 0;
  virtual Error PostData(const Context& ctx, const std::string& project, const std::string& tableID,
                         const json::Value& data, Into result) = 0;
  // The number travels in the Result while the document goes into `result`, so a caller must check
  // for an error before using either.
  virtual Result<int64_t> Query(const Context& ctx, const std::string& tableName, const std::string& project,
                                const json::Value& query, Into result) = 0;
  virtual Error QueryData(const Context& ctx, const std::string& project, const std::string& tableID,
                          const json::Value& query, Into result) = 0;
  // Takes a `token` that the other operations do not have, placed between `project` and `archive`;
  // all three are strings, so their order matters.
  virtual Result<int64_t> QueryWarn(const Context& ctx, const std::string& project, const std::string& token,
                                    const std::string& archive, const json::Value& query, Into result) = 0;
  virtual Error Replace(const Context& ctx, const std::string& tableName, const std::string& project,
                        const std::string& id, const json::Value& data, Into result) = 0;
  virtual Error ReplaceData(const Context& ctx, const std::string& project, const std::string& tableID,
                            const std::string& id, const json::Value& data, Into result) = 0;
  // `query` holds the records to create.
  virtual Error SaveManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                             const json::Value& query, Into result) = 0;
  virtual Error Update(const Context& ctx, const std::string& tableName, const std::string& project,
                       const std::string& id, const json::Value& data, Into result) = 0;
  virtual Error UpdateData(const Context& ctx, const std::string& project, const std::string& tableID,
                           const std::string& id, const json::Value& data, Into result) = 0;
  // `query` comes before `data`, and both are JSON values, so the compiler does not catch a swap.
  virtual Error UpdateManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                               const json::Value& query, const json::Value& data, Into result) = 0;
};

}  // namespace dms::interfaces
