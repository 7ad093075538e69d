// What the stand-in answers and what it saw: fixtures (JSON documents by name), per-method scripts of replies,
// the journal of calls, backup files to download and uploads received. Shared by every instance of the process
// and by the admin endpoint; every member is safe for concurrent use.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/errors/errors.h"
#include "service/json/json.h"

namespace dms::fakeplatform {

// Keys of a script step that steer the call instead of filling the reply.
inline constexpr const char* kDelayMs = "delay_ms";
inline constexpr const char* kGrpcCode = "grpc_code";
inline constexpr const char* kGrpcMessage = "grpc_message";
inline constexpr const char* kChunkSize = "chunk_size";
inline constexpr const char* kFailAfter = "fail_after";
inline constexpr const char* kBackup = "backup";    // id of the backup a download streams instead of the asked one
inline constexpr const char* kContent = "content";  // text a download streams instead of a backup file

// How one call is answered.
struct Plan {
  json::Value step = json::Value::object();    // the script step, empty when the method has none
  json::Value answer = json::Value::object();  // fields of the reply message
  std::optional<int> grpc_code;                // end the call with this status instead of a reply
  std::string grpc_message;
  std::chrono::milliseconds delay{0};
};

class State {
 public:
  // `fixture_dir` may be empty: no fixtures and no backup files then.
  explicit State(std::filesystem::path fixture_dir, std::filesystem::path journal_file = {});
  // Writes out what is still pending and flushes the journal file.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Reads every "*.json" file of the fixture directory as the fixture named by the file's stem.
  Error Load();

  Error SetFixture(const std::string& name, const std::string& text);
  std::optional<std::string> Fixture(const std::string& name) const;

  // A JSON list of steps, or one step object. Each call takes the next step; the last one stays.
  Error SetScript(const std::string& method, const std::string& text);
  void ClearScript(const std::string& method);
  void ClearScripts();

  // The script step for the call, the answer from the fixtures, and the step laid over it.
  Plan MakePlan(const std::string& method, const google::protobuf::Message* request);

  // Queues the line: the request path only numbers it; a writer thread turns it into text and into the file.
  void Append(json::Value line);
  // The journal as JSON lines, every appended line included; the file is flushed too.
  std::string Journal();
  void ClearJournal();

  void PutBackup(const std::string& id, std::string bytes);
  // A backup put through the admin endpoint, else the file "backups/<id>" of the fixture directory.
  Result<std::string> Backup(const std::string& id) const;

  size_t AddUpload(std::string bytes);
  std::optional<std::string> Upload(size_t index) const;
  size_t UploadCount() const;

 private:
  json::Value defaultAnswer(const std::string& method, const google::protobuf::Message* req);
  // The fixture, or null; a reference into fixtures_, valid while mu_ is held.
  const json::Value& fixtureLocked(const std::string& name) const;
  // Moves the queued lines into the journal and the file; one drainer at a time. Returns with the lock held, the
  // queue empty and no drain running.
  void drain(std::unique_lock<std::mutex>& lock);
  void writeLoop();

  const std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::map<std::string, json::Value> fixtures_;             // guarded by mu_
  std::map<std::string, std::deque<json::Value>> scripts_;  // guarded by mu_
  std::map<std::string, std::string> backups_;              // guarded by mu_
  std::vector<std::string> uploads_;                        // guarded by mu_

  // The journal has a lock of its own, so that appending never waits for fixture work.
  std::mutex journal_mu_;
  std::condition_variable work_cv_;   // the writer: lines queued, or stop
  std::condition_variable idle_cv_;   // a drain has ended
  std::vector<json::Value> pending_;  // guarded by journal_mu_
  uint64_t seq_ = 0;                  // guarded by journal_mu_
  bool draining_ = false;             // guarded by journal_mu_
  bool stop_ = false;                 // guarded by journal_mu_
  std::vector<std::string> journal_;  // guarded by journal_mu_
  std::ofstream journal_file_;        // written by the one drainer only
  std::thread writer_;
};

// A backup id names a file of the fixture directory, so it may hold letters, digits, ".", "_" and "-" only, and
// may not begin with a dot.
bool ValidBackupId(const std::string& id);

// A gRPC status code from its number or its name ("UNAVAILABLE").
std::optional<int> ParseStatusCode(const json::Value& v);

}  // namespace dms::fakeplatform
