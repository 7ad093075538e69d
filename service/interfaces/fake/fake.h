// A data facade for tests: every call is recorded with its arguments, and each operation answers with what the
// test set for it (the last answer set stays), by default the empty object and no error.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/interfaces/interfaces.h"

namespace dms::interfaces::fake {

struct Call {
  std::string op;    // "Get", "UpdateData" …
  json::Value args;  // the arguments after the context, by name ("tableName", "project", "id", "data", …)
};

struct Answer {
  Bytes bytes = "{}";            // decoded into the caller's result, and returned by the operations that return bytes
  int64_t count = 0;             // returned by Query and QueryWarn
  std::string error;             // when set, the operation fails with this text and decodes nothing
  apiclient::ProxyResult proxy;  // returned by DataSourceProxy

  static Answer Of(Bytes bytes, int64_t count = 0) {
    Answer a;
    a.bytes = std::move(bytes);
    a.count = count;
    return a;
  }
  static Answer Fail(std::string error) {
    Answer a;
    a.error = std::move(error);
    return a;
  }
};

class Recorder final : public DataAquisitionClient {
 public:
  // Answers for `op`: each call takes the next; the last one stays.
  void Set(const std::string& op, std::vector<Answer> answers);
  void Set(const std::string& op, Answer answer) { Set(op, std::vector<Answer>{std::move(answer)}); }
  std::vector<Call> Calls() const;
  std::vector<Call> Calls(const std::string& op) const;
  void Reset();

  Error BatchCommand(const Context& ctx, const std::string& project, const json::Value& data, Into result) override;
  Error ChangeCommand(const Context& ctx, const std::string& project, const std::string& id, const json::Value& data,
                      Into result) override;
  Result<std::shared_ptr<apiclient::ProxyResult>> DataSourceProxy(const Context& ctx, const std::string& project,
                                                                  const std::string& opName,
                                                                  const json::Value& data) override;
  Error Delete(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
               Into result) override;
  Error DeleteData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                   Into result) override;
  Error DeleteManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                       const json::Value& query, Into result) override;
  Result<Bytes> Get(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
                    Into result) override;
  Result<Bytes> GetData(const Context& ctx, const std::string& project, const std::string& tableID,
                        const std::string& id, Into result) override;
  Error GetPermissionFilter(const Context& ctx, const std::string& permissionType, const std::string& project,
                            const std::string& id, Into result) override;
  Result<Bytes> GetWarn(const Context& ctx, const std::string& project, const std::string& archive,
                        const std::string& id, Into result) override;
  Error Post(const Context& ctx, const std::string& tableName, const std::string& project, const json::Value& data,
             Into result) override;
  Error PostData(const Context& ctx, const std::string& project, const std::string& tableID, const json::Value& data,
                 Into result) override;
  Result<int64_t> Query(const Context& ctx, const std::string& tableName, const std::string& project,
                        const json::Value& query, Into result) override;
  Error QueryData(const Context& ctx, const std::string& project, const std::string& tableID, const json::Value& query,
                  Into result) override;
  Result<int64_t> QueryWarn(const Context& ctx, const std::string& project, const std::string& token,
                            const std::string& archive, const json::Value& query, Into result) override;
  Error Replace(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
                const json::Value& data, Into result) override;
  Error ReplaceData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                    const json::Value& data, Into result) override;
  Error SaveManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                     const json::Value& query, Into result) override;
  Error Update(const Context& ctx, const std::string& tableName, const std::string& project, const std::string& id,
               const json::Value& data, Into result) override;
  Error UpdateData(const Context& ctx, const std::string& project, const std::string& tableID, const std::string& id,
                   const json::Value& data, Into result) override;
  Error UpdateManyData(const Context& ctx, const std::string& project, const std::string& tableID,
                       const json::Value& query, const json::Value& data, Into result) override;

 private:
  // Records the call and returns its answer.
  Answer take(const std::string& op, json::Value args);
  // The answer's error, else the decoding of its bytes into `result`.
  static Error finish(const Answer& a, const Into& result);

  mutable std::mutex mu_;
  std::vector<Call> calls_;                            // guarded by mu_
  std::map<std::string, std::deque<Answer>> answers_;  // guarded by mu_
};

}  // namespace dms::interfaces::fake
