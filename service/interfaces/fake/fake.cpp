/*
 * Plays the data facade for tests by logging calls and replaying prepared answers. Each operation
 * hands its name and its arguments to take, which logs the call and picks an answer under the
 * lock; the answer then becomes an error, a decoded result or a returned value with the lock
 * released. Answers have to be set before the code under test makes its calls, since an operation
 * without any succeeds with the defaults of Answer. The log can be read at any point, and Reset
 * drops log and answers together.
 */
#include "service/interfaces/fake/fake.h"

namespace dms::interfaces::fake {

// Replaces what was left of the earlier answers for `op` instead of adding to them; other
// operations keep theirs. The name must match the text the method passes to take, for example
// "GetData". An empty vector leaves an empty queue, which take treats like an operation that was
// never set.
void Recorder::Set(const std::string& op, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> g(mu_);
  answers_[op] = std::deque<Answer>(answers.begin(), answers.end());
}

// The copy is in call order and stays unchanged while other threads go on recording.
std::vector<Call> Recorder::Calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

// Gives an empty vector when `op` was not called. It walks calls_ itself because going through the
// other overload would lock mu_ twice on one thread, which std::mutex does not allow.
std::vector<Call> Recorder::Calls(const std::string& op) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Both are cleared under one lock, so a concurrent call is logged and answered either wholly
// before the reset or wholly after it.
void Recorder::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  calls_.clear();
  answers_.clear();
}

Answer Recorder::take(const std::string& op, json::Value args) {
  std::lock_guard<std::mutex> g(mu_);
  // Logged before the answer is looked up, so calls that fail or have no prepared answer still
  // appear in Calls.
  calls_.push_back(Call{op, std::move(args)});
  auto it = answers_.find(op);
  if (it == answers_.end() || it->second.empty()) return Answer{};
  // A copy, because the pop below destroys the front element and the caller uses the answer after
  // the lock is gone.
  Answer a = it->second.front();
  // With answers A and B set, the first call gets A and removes it, the second gets B and leaves
  // it, and the third gets B again.
  if (it->second.size() > 1) it->second.pop_front();
  return a;
}

// A set error wins over the bytes and leaves the target untouched. Without a target the bytes are
// not parsed, so even malformed JSON gives no error here.
Error Recorder::finish(const Answer& a, const Into& result) {
  if (!a.error.empty()) return errors::Plain(a.error);
  return result.Decode(a.bytes);
}

// There is no target to decode into, so this checks the error itself instead of using finish, and
// ignores the answer's bytes and count. Each success allocates a new ProxyResult, even when the
// last answer repeats.
Result<std::shared_ptr<apiclient::ProxyResult>> Recorder::DataSourceProxy(const Context&, const std::string& project,
                                                                          const std::string& opName,
                                                                          const json::Value& data) {
  Answer a = take("DataSourceProxy", {{"project", project}, {"opName", opName}, {"data", data}});
  if (!a.error.empty()) return errors::Plain(a.error);
  return std::make_shared<apiclient::ProxyResult>(a.proxy);
}

// The context is unnamed here and in the other operations: it is neither logged nor consulted, so
// a cancelled one does not change the answer.
Error Recorder::BatchCommand(const Context&, const std::string& project, const json::Value& data, Into result) {
  Answer a = take("BatchCommand", {{"project", project}, {"data", data}});
  return finish(a, result);
}

Error Recorder::ChangeCommand(const Context&, const std::string& project, const std::string& id,
                              const json::Value& data, Into result) {
  Answer a = take("ChangeCommand", {{"project", project}, {"id", id}, {"data", data}});
  return finish(a, result);
}

Error Recorder::Delete(const Context&, const std::string& tableName, const std::string& project, const std::string& id,
                       Into result) {
  Answer a = take("Delete", {{"tableName", tableName}, {"project", project}, {"id", id}});
  return finish(a, result);
}

Error Recorder::DeleteData(const Context&, const std::string& project, const std::string& tableID,
                           const std::string& id, Into result) {
  Answer a = take("DeleteData", {{"project", project}, {"tableID", tableID}, {"id", id}});
  return finish(a, result);
}

Error Recorder::DeleteManyData(const Context&, const std::string& project, const std::string& tableID,
                               const json::Value& query, Into result) {
  Answer a = take("DeleteManyData", {{"project", project}, {"tableID", tableID}, {"query", query}});
  return finish(a, result);
}

// The bytes come back exactly as set, with or without a target. If they do not decode into the
// target, the caller gets that error and no bytes.
Result<Bytes> Recorder::Get(const Context&, const std::string& tableName, const std::string& project,
                            const std::string& id, Into result) {
  Answer a = take("Get", {{"tableName", tableName}, {"project", project}, {"id", id}});
  if (Error err = finish(a, result)) return err;
  return a.bytes;
}

Result<Bytes> Recorder::GetData(const Context&, const std::string& project, const std::string& tableID,
                                const std::string& id, Into result) {
  Answer a = take("GetData", {{"project", project}, {"tableID", tableID}, {"id", id}});
  if (Error err = finish(a, result)) return err;
  return a.bytes;
}

Error Recorder::GetPermissionFilter(const Context&, const std::string& permissionType, const std::string& project,
                                    const std::string& id, Into result) {
  Answer a = take("GetPermissionFilter", {{"permissionType", permissionType}, {"project", project}, {"id", id}});
  return finish(a, result);
}

Result<Bytes> Recorder::GetWarn(const Context&, const std::string& project, const std::string& archive,
                                const std::string& id, Into result) {
  Answer a = take("GetWarn", {{"project", project}, {"archive", archive}, {"id", id}});
  if (Error err = finish(a, result)) return err;
  return a.bytes;
}

Error Recorder::Post(const Context&, const std::string& tableName, const std::string& project, const json::Value& data,
                     Into result) {
  Answer a = take("Post", {{"tableName", tableName}, {"project", project}, {"data", data}});
  return finish(a, result);
}

Error Recorder::PostData(const Context&, const std::string& project, const std::string& tableID,
                         const json::Value& data, Into result) {
  Answer a = take("PostData", {{"project", project}, {"tableID", tableID}, {"data", data}});
  return finish(a, result);
}

// The count is the one set in the answer and is not derived from the bytes: Answer::Of("[{}]", 40)
// returns 40 although the document holds one element.
Result<int64_t> Recorder::Query(const Context&, const std::string& tableName, const std::string& project,
                                const json::Value& query, Into result) {
  Answer a = take("Query", {{"tableName", tableName}, {"project", project}, {"query", query}});
  if (Error err = finish(a, result)) return err;
  return a.count;
}

// Unlike Query, this reports no count, so one set in the answer has no effect.
Error Recorder::QueryData(const Context&, const std::string& project, const std::string& tableID,
                          const json::Value& query, Into result) {
  Answer a = take("QueryData", {{"project", project}, {"tableID", tableID}, {"query", query}});
  return finish(a, result);
}

Result<int64_t> Recorder::QueryWarn(const Context&, const std::string& project, const std::string& token,
                                    const std::string& archive, const json::Value& query, Into result) {
  Answer a = take("QueryWarn", {{"project", project}, {"token", token}, {"archive", archive}, {"query", query}});
  if (Error err = finish(a, result)) return err;
  return a.count;
}

// Differs from Update only in the name it logs and looks up, so answers set for "Update" do not
// serve this call.
Error Recorder::Replace(const Context&, const std::string& tableName, const std::string& project, const std::string& id,
                        const json::Value& data, Into result) {
  Answer a = take("Replace", {{"tableName", tableName}, {"project", project}, {"id", id}, {"data", data}});
  return finish(a, result);
}

Error Recorder::ReplaceData(const Context&, const std::string& project, const std::string& tableID,
                            const std::string& id, const json::Value& data, Into result) {
  Answer a = take("ReplaceData", {{"project", project}, {"tableID", tableID}, {"id", id}, {"data", data}});
  return finish(a, result);
}

// The records are logged under "query", the parameter's name, so a test looks for them there and
// not under "data".
Error Recorder::SaveManyData(const Context&, const std::string& project, const std::string& tableID,
                             const json::Value& query, Into result) {
  Answer a = take("SaveManyData", {{"project", project}, {"tableID", tableID}, {"query", query}});
  return finish(a, result);
}

Error Recorder::Update(const Context&, const std::string& tableName, const std::string& project, const std::string& id,
                       const json::Value& data, Into result) {
  Answer a = take("Update", {{"tableName", tableName}, {"project", project}, {"id", id}, {"data", data}});
  return finish(a, result);
}

Error Recorder::UpdateData(const Context&, const std::string& project, const std::string& tableID,
                           const std::string& id, const json::Value& data, Into result) {
  Answer a = take("UpdateData", {{"project", project}, {"tableID", tableID}, {"id", id}, {"data", data}});
  return finish(a, result);
}

Error Recorder::UpdateManyData(const Context&, const std::string& project, const std::string& tableID,
                               const json::Value& query, const json::Value& data, Into result) {
  Answer a = take("UpdateManyData", {{"project", project}, {"tableID", tableID}, {"query", query}, {"data", data}});
  return finish(a, result);
}

}  // namespace dms::interfaces::fake
