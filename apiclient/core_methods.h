// The typed methods over the core service: each makes one call on the core connection, sends its values as JSON
// documents in the request's bytes fields and decodes the reply's `result` into the caller's target.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <type_traits>

#include "apiclient/client.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::apiclient {

// A value for the JSON encoder, or no value at all. An absent value encodes as null; the methods that need a
// value tell absent apart from a present JSON null.
class Arg {
 public:
  // An absent value, which is also what `{}` gives when passed for an Arg parameter. To send an
  // empty JSON object, pass a real empty object, because `{}` leaves encode_ unset and encodes as
  // `null`.
  Arg() = default;
  // Leaves encode_ empty, exactly like the default constructor. This holds for the literal nullptr
  // only: a typed pointer variable that happens to be null goes to the template below and counts
  // as present.
  Arg(std::nullptr_t) {}  // NOLINT: absent, like a nil interface
  // Stores the address of `v` and encodes later, when Encode runs, so nothing is copied here. A
  // temporary passed straight into a call lives until that full expression ends, but an Arg
  // variable initialised from a temporary dangles on the next statement. The constraint keeps
  // another Arg, or nullptr, from being wrapped as though it were a value to encode.
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Arg> && !std::is_same_v<std::decay_t<T>, std::nullptr_t>)
      Arg(const T& v)  // NOLINT: any encodable value converts
      : encode_([p = &v] { return json::Marshal(*p); }) {}

  // Asks whether a value was bound, not what it encodes to. For example, Arg(nullptr) gives false
  // while an Arg bound to a JSON null gives true, although Encode yields `null` for both.
  bool Present() const { return static_cast<bool>(encode_); }
  [[nodiscard]] Result<std::string> Encode() const {
    // The absent case must be tested first, since calling an empty std::function throws
    // std::bad_function_call. A bound value is encoded afresh on each call, so changes made to it
    // since the Arg was built show up, and an encoding failure comes back through the Result.
    return encode_ ? encode_() : Result<std::string>(std::string("null"));
  }

 private:
  // Doubles as the presence flag: empty means absent. It holds only a pointer to the caller's
  // value, so copies of an Arg all refer to the same object, which must outlive every one of them.
  std::function<Result<std::string>()> encode_;
};

// The caller's decode target: a record, map, list or single value it owns, or none.
class Target {
 public:
  // The state behind the `Target result = {}` defaults in the declarations below: no decode
  // function, so Present is false.
  Target() = default;
  // Needed beside the pointer template, which cannot deduce its T from a bare nullptr.
  Target(std::nullptr_t) {}  // NOLINT
  // Binds a modifiable lvalue by address, so the slot must stay alive until decoding is over; a
  // temporary or a const object does not compile. Excluding Target matters when copying a
  // non-const Target: this constructor would otherwise match better than the copy constructor and
  // try to decode JSON into the Target itself. Excluding pointers sends pointer variables to the
  // next constructor, which checks for null.
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Target> && !std::is_const_v<T> && !std::is_pointer_v<T>)
      Target(T& v)  // NOLINT: any decodable slot converts
      : decode_([p = &v](std::string_view data) { return json::Unmarshal(data, *p); }) {}
  // Copies the pointer's value, so pointing the caller's variable elsewhere afterwards does not
  // move the slot. The pointee stays owned by the caller.
  template <class T>
  Target(T* v)  // NOLINT: a null pointer is no target
  {
    // A null pointer leaves decode_ empty, so callers can forward an optional output pointer
    // unchecked: `T* out = nullptr` behaves the same as leaving the argument out.
    if (v != nullptr) decode_ = [v](std::string_view data) { return json::Unmarshal(data, *v); };
  }

  // A target that hands the reply's raw result to `decode`; an empty function is no target.
  static Target Func(std::function<Error(std::string_view)> decode) {
    // Starts from an empty Target and sets decode_ directly, because passing a std::function to
    // the converting constructor would treat the function object itself as the slot to decode
    // into. The string_view handed to `decode` does not own its bytes, so a function that keeps
    // the text must copy it.
    Target t;
    t.decode_ = std::move(decode);
    return t;
  }

  // True once a slot or function is bound; it tells nothing about whether decoding has happened or
  // succeeded.
  bool Present() const { return static_cast<bool>(decode_); }
  [[nodiscard]] Error Decode(std::string_view data) const;

 private:
  // Type-erased decoder that holds a raw pointer when built from a slot. Copies of a Target
  // therefore write into the same object, and taking Target by value in the methods below still
  // fills the caller's variable.
  std::function<Error(std::string_view)> decode_;
};

// Users, audit logs, table schemas, table records and table data.
[[nodiscard]] Error GetCurrentUserInfo(Client& c, const Context& ctx, const std::string& projectId,
                                       const std::string& token, Target result = {});
// Arg accepts any encodable value, so leaving out `query` and passing just the output object
// compiles: the output is then sent as the query and nothing is decoded. Pass nullptr for an
// absent query when a target follows.
[[nodiscard]] Error QueryUser(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                              Target result = {});
// Returns a string on success in addition to filling `result`, unlike the neighbours that return
// only an Error. Check the Result before using the string.
[[nodiscard]] Result<std::string> GetUser(Client& c, const Context& ctx, const std::string& projectId,
                                          const std::string& id, Target result = {});
[[nodiscard]] Error DeleteUser(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                               Target result = {});
[[nodiscard]] Error UpdateUser(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                               Arg updateData, Target result = {});
// Has the same parameter list as UpdateUser, so the compiler cannot catch one being called in
// place of the other.
[[nodiscard]] Error ReplaceUser(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                                Arg updateData, Target result = {});
[[nodiscard]] Error CreateLog(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                              Target result = {});
[[nodiscard]] Error CreateUser(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                               Target result = {});
[[nodiscard]] Error StatsQuery(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                               Target result = {});
[[nodiscard]] Error QueryTableSchema(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                     Target result = {});
// Both ids are plain strings, driver first and group second, so swapped arguments compile
// unnoticed.
[[nodiscard]] Error QueryTableSchemaDeviceByDriverAndGroup(Client& c, const Context& ctx, const std::string& projectId,
                                                           const std::string& driverId, const std::string& groupId,
                                                           Target result = {});
// Takes no query, so the argument after `projectId` is the decode target here, whereas in the
// query methods around it that position is what gets sent.
[[nodiscard]] Error QueryEmulator(Client& c, const Context& ctx, const std::string& projectId, Target result = {});
[[nodiscard]] Result<std::string> GetTableSchema(Client& c, const Context& ctx, const std::string& projectId,
                                                 const std::string& id, Target result = {});
[[nodiscard]] Error DeleteTableSchema(Client& c, const Context& ctx, const std::string& projectId,
                                      const std::string& id, Target result = {});
[[nodiscard]] Error UpdateTableSchema(Client& c, const Context& ctx, const std::string& projectId,
                                      const std::string& id, Arg updateData, Target result = {});
[[nodiscard]] Error ReplaceTableSchema(Client& c, const Context& ctx, const std::string& projectId,
                                       const std::string& id, Arg updateData, Target result = {});
[[nodiscard]] Error CreateTableSchema(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                      Target result = {});
[[nodiscard]] Error QueryTableRecord(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                     Target result = {});
[[nodiscard]] Result<std::string> GetTableRecord(Client& c, const Context& ctx, const std::string& projectId,
                                                 const std::string& id, Target result = {});
[[nodiscard]] Error DeleteTableRecord(Client& c, const Context& ctx, const std::string& projectId,
                                      const std::string& id, Target result = {});
[[nodiscard]] Error UpdateTableRecord(Client& c, const Context& ctx, const std::string& projectId,
                                      const std::string& id, Arg updateData, Target result = {});
[[nodiscard]] Error ReplaceTableRecord(Client& c, const Context& ctx, const std::string& projectId,
                                       const std::string& id, Arg updateData, Target result = {});
[[nodiscard]] Error CreateTableRecord(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                      Target result = {});
[[nodiscard]] Error QueryTableData(Client& c, const Context& ctx, const std::string& projectId,
                                   const std::string& tableName, Arg query, Target result = {});
[[nodiscard]] Error QueryTableDataByTableId(Client& c, const Context& ctx, const std::string& projectId,
                                            const std::string& tableId, Arg query, Target result = {});
// Three strings in a row: project, table name, then record id. The order is not checked by type.
[[nodiscard]] Result<std::string> GetTableData(Client& c, const Context& ctx, const std::string& projectId,
                                               const std::string& tableName, const std::string& id, Target result = {});
[[nodiscard]] Error DeleteTableData(Client& c, const Context& ctx, const std::string& projectId,
                                    const std::string& tableName, const std::string& id, Target result = {});
// The fifth argument is an Arg, where DeleteTableData has a string id. An id passed here by
// mistake still compiles and is encoded as a JSON string, so "42" would go out as a quoted string
// in place of a filter document.
[[nodiscard]] Error DeleteManyTableData(Client& c, const Context& ctx, const std::string& projectId,
                                        const std::string& tableName, Arg query, Target result = {});
[[nodiscard]] Error UpdateTableData(Client& c, const Context& ctx, const std::string& projectId,
                                    const std::string& tableName, const std::string& id, Arg updateData,
                                    Target result = {});
[[nodiscard]] Error ReplaceTableData(Client& c, const Context& ctx, const std::string& projectId,
                                     const std::string& tableName, const std::string& id, Arg updateData,
                                     Target result = {});
[[nodiscard]] Error CreateTableData(Client& c, const Context& ctx, const std::string& projectId,
                                    const std::string& tableName, Arg createData, Target result = {});
// `createData` is bound by address and must stay unchanged and alive for the duration of the call,
// which matters if another thread shares a large batch.
[[nodiscard]] Error CreateManyTableData(Client& c, const Context& ctx, const std::string& projectId,
                                        const std::string& tableName, Arg createData, Target result = {});

// Messages, data queries, roles, catalogs, departments, settings, apps, system variables and backups.
[[nodiscard]] Error CreateMessage(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                  Target result = {});
[[nodiscard]] Result<std::string> GetLog(Client& c, const Context& ctx, const std::string& projectId,
                                         const std::string& id, Target result = {});
[[nodiscard]] Error PostLatest(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                               Target result = {});
[[nodiscard]] Error GetQuery(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                             Target result = {});
[[nodiscard]] Error PostQuery(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                              Target result = {});
[[nodiscard]] Error QueryRole(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                              Target result = {});
// The return value is an Error alone, so whatever the reply carries in its `result` reaches the
// caller only through the target.
[[nodiscard]] Error AdminRoleCheck(Client& c, const Context& ctx, const std::string& projectId,
                                   const std::string& token, Target result = {});
[[nodiscard]] Result<std::string> GetRole(Client& c, const Context& ctx, const std::string& projectId,
                                          const std::string& id, Target result = {});
// A temporary list of ids may be built in the argument itself, since it outlives the call.
[[nodiscard]] Error FindTableDataDeptByDeptIDs(Client& c, const Context& ctx, const std::string& projectId, Arg ids,
                                               Target result = {});
// `query` comes before `updateData`, and both are Arg, so swapping them compiles and sends the new
// values as the filter.
[[nodiscard]] Error UpdateManyTableData(Client& c, const Context& ctx, const std::string& projectId,
                                        const std::string& tableName, Arg query, Arg updateData, Target result = {});
[[nodiscard]] Error GetWarningFilterIDs(Client& c, const Context& ctx, const std::string& projectId,
                                        const std::string& token, Target result = {});
[[nodiscard]] Error QueryCatalog(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                 Target result = {});
[[nodiscard]] Result<std::string> GetCatalog(Client& c, const Context& ctx, const std::string& projectId,
                                             const std::string& id, Target result = {});
[[nodiscard]] Error QueryDept(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                              Target result = {});
[[nodiscard]] Result<std::string> GetDept(Client& c, const Context& ctx, const std::string& projectId,
                                          const std::string& id, Target result = {});
[[nodiscard]] Error QuerySetting(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                 Target result = {});
[[nodiscard]] Error QueryApp(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                             Target result = {});
[[nodiscard]] Result<std::string> GetApp(Client& c, const Context& ctx, const std::string& projectId,
                                         const std::string& id, Target result = {});
[[nodiscard]] Error QuerySystemVariable(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                        Target result = {});
[[nodiscard]] Result<std::string> GetSystemVariable(Client& c, const Context& ctx, const std::string& projectId,
                                                    const std::string& id, Target result = {});
[[nodiscard]] Error DeleteSystemVariable(Client& c, const Context& ctx, const std::string& projectId,
                                         const std::string& id, Target result = {});
[[nodiscard]] Error UpdateSystemVariable(Client& c, const Context& ctx, const std::string& projectId,
                                         const std::string& id, Arg updateData, Target result = {});
[[nodiscard]] Error ReplaceSystemVariable(Client& c, const Context& ctx, const std::string& projectId,
                                          const std::string& id, Arg updateData, Target result = {});
[[nodiscard]] Error CreateSystemVariable(Client& c, const Context& ctx, const std::string& projectId, Arg createData,
                                         Target result = {});
[[nodiscard]] Error QueryBackup(Client& c, const Context& ctx, const std::string& projectId, Arg query,
                                Target result = {});
[[nodiscard]] Result<std::string> GetBackup(Client& c, const Context& ctx, const std::string& projectId,
                                            const std::string& id, Target result = {});
[[nodiscard]] Error DeleteBackup(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                                 Target result = {});
[[nodiscard]] Error UpdateBackup(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                                 Arg updateData, Target result = {});
// The reply's raw result as text, undecoded; empty on every failure.
[[nodiscard]] Result<std::string> ExportBackup(Client& c, const Context& ctx, const std::string& projectId, Arg query);
// Takes no Target, so a caller that wants typed values must decode the returned text itself.
[[nodiscard]] Result<std::string> ImportBackup(Client& c, const Context& ctx, const std::string& projectId, Arg query);

// A byte source for the backup upload: each read fills up to `n` bytes of `buf` and tells the count, the end of
// input, or an error.
struct ReadResult {
  // Number of bytes placed at the start of `buf`; it must not exceed the `n` passed to the read,
  // and may be smaller.
  size_t n = 0;
  // Kept apart from the count, so one read can describe both its bytes and the end of input.
  bool eof = false;
  Error err;
};
using ByteSource = std::function<ReadResult(char* buf, size_t n)>;
// A byte sink for the backup download: each write tells the count it took, or an error.
using ByteSink = std::function<Result<size_t>(std::string_view data)>;

// Sends exactly `size` bytes of `r` in chunks of at most 1024 bytes. A source that ends early cancels the stream
// and fails; so does a reply with status false.
[[nodiscard]] Error UploadBackup(Client& c, const Context& ctx, const std::string& projectId,
                                 const std::string& password, int64_t size, const ByteSource& r);
// Writes the backup's chunks to `w` in arrival order; a failure may follow chunks already written.
[[nodiscard]] Error DownloadBackup(Client& c, const Context& ctx, const std::string& projectId, const std::string& id,
                                   const std::string& password, const ByteSink& w);

}  // namespace dms::apiclient
