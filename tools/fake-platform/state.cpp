#include "tools/fake-platform/state.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <sstream>

#include "tools/fake-platform/protojson.h"

namespace dms::fakeplatform {

namespace fs = std::filesystem;

namespace {

std::string dump(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

Result<json::Value> parse(const std::string& text) {
  json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded()) return errors::New("not a JSON document");
  return v;
}

Result<std::string> readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return errors::New("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

json::Value ok(const json::Value& result, std::optional<int64_t> count = std::nullopt) {
  json::Value a = {{"status", true}, {"result", dump(result)}};
  if (count) a["count"] = *count;
  return a;
}

json::Value notFound(const std::string& what, const std::string& id) {
  return {{"status", false}, {"code", 404}, {"info", "not found"}, {"detail", what + " " + id + " not found"}};
}

bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

// Equality, a plain list (any of its values), "$eq", "$ne" and "$in" on top-level keys; other operators let every
// record pass.
bool matches(const json::Value& rec, const json::Value& filter) {
  if (!filter.is_object()) return true;
  for (const auto& [key, cond] : filter.items()) {
    if (key.starts_with("$")) continue;
    const json::Value got = rec.is_object() && rec.contains(key) ? rec.at(key) : json::Value();
    if (cond.is_array() && !got.is_array()) {
      if (std::none_of(cond.begin(), cond.end(), [&](const json::Value& x) { return sameValue(got, x); })) return false;
      continue;
    }
    if (!cond.is_object()) {
      if (!sameValue(got, cond)) return false;
      continue;
    }
    for (const auto& [op, arg] : cond.items()) {
      if (op == "$eq" && !sameValue(got, arg)) return false;
      if (op == "$ne" && sameValue(got, arg)) return false;
      if (op == "$in" && arg.is_array() &&
          std::none_of(arg.begin(), arg.end(), [&](const json::Value& x) { return sameValue(got, x); })) {
        return false;
      }
    }
  }
  return true;
}

// The records of `list` a query document selects: its filter, then skip and limit; the count is taken before
// paging.
json::Value query(const json::Value& list, const std::string& query_text, int64_t& count) {
  json::Value out = json::Value::array();
  count = 0;
  if (!list.is_array()) return out;
  json::Value q = query_text.empty() ? json::Value::object() : json::Value::parse(query_text, nullptr, false);
  if (q.is_discarded() || !q.is_object()) q = json::Value::object();
  const json::Value filter = q.value("filter", json::Value::object());
  const int64_t skip = q.contains("skip") && q["skip"].is_number() ? q["skip"].get<int64_t>() : 0;
  const int64_t limit = q.contains("limit") && q["limit"].is_number() ? q["limit"].get<int64_t>() : 0;
  for (const auto& rec : list) {
    if (!matches(rec, filter)) continue;
    ++count;
    if (count <= skip || (limit > 0 && static_cast<int64_t>(out.size()) >= limit)) continue;
    out.push_back(rec);
  }
  return out;
}

template <class J>
J* findById(J& list, const std::string& id) {
  if (!list.is_array()) return nullptr;
  for (auto& rec : list) {
    if (!rec.is_object()) continue;
    auto it = rec.find("id");
    if (it != rec.end() && it->is_string() && it->template get_ref<const std::string&>() == id) return &rec;
  }
  return nullptr;
}

constexpr std::array<const char*, 17> kCodeNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

}  // namespace

bool ValidBackupId(const std::string& id) {
  if (id.empty() || id.size() > 200 || id[0] == '.') return false;
  return std::all_of(id.begin(), id.end(),
                     [](unsigned char ch) { return std::isalnum(ch) != 0 || ch == '.' || ch == '_' || ch == '-'; });
}

std::optional<int> ParseStatusCode(const json::Value& v) {
  if (v.is_number_integer()) {
    const int c = v.get<int>();
    if (c >= 0 && c < static_cast<int>(kCodeNames.size())) return c;
    return std::nullopt;
  }
  if (v.is_string()) {
    for (size_t i = 0; i < kCodeNames.size(); ++i) {
      if (v.get<std::string>() == kCodeNames[i]) return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

State::State(fs::path fixture_dir, fs::path journal_file) : dir_(std::move(fixture_dir)) {
  if (!journal_file.empty()) journal_file_.open(journal_file, std::ios::app);
  writer_ = std::thread([this] { writeLoop(); });
}

State::~State() {
  {
    std::lock_guard<std::mutex> g(journal_mu_);
    stop_ = true;
  }
  work_cv_.notify_one();
  writer_.join();
}

void State::writeLoop() {
  pthread_setname_np(pthread_self(), "fp-journal");
  std::unique_lock<std::mutex> l(journal_mu_);
  while (!stop_) {
    work_cv_.wait(l, [this] { return stop_ || (!pending_.empty() && !draining_); });
    drain(l);
  }
}

void State::drain(std::unique_lock<std::mutex>& l) {
  for (;;) {
    idle_cv_.wait(l, [this] { return !draining_; });
    if (pending_.empty()) break;
    std::vector<json::Value> batch;
    batch.swap(pending_);
    draining_ = true;
    l.unlock();
    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (const auto& v : batch) texts.push_back(dump(v));
    if (journal_file_.is_open()) {
      for (const auto& t : texts) journal_file_ << t << '\n';
      journal_file_.flush();
    }
    l.lock();
    journal_.insert(journal_.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    draining_ = false;
    idle_cv_.notify_all();
    work_cv_.notify_one();
  }
}

Error State::Load() {
  if (dir_.empty()) return nullptr;
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) return errors::New("fixture directory " + dir_.string() + " not found");
  std::map<std::string, json::Value> loaded;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    auto text = readFile(entry.path());
    if (text.err) return text.err;
    auto v = parse(text.value());
    if (v.err) return errors::New("fixture " + entry.path().string() + ": " + v.err.Text());
    loaded[entry.path().stem().string()] = std::move(v.value());
  }
  if (ec) return errors::New("cannot list " + dir_.string() + ": " + ec.message());
  std::lock_guard<std::mutex> g(mu_);
  fixtures_ = std::move(loaded);
  return nullptr;
}

Error State::SetFixture(const std::string& name, const std::string& text) {
  auto v = parse(text);
  if (v.err) return v.err;
  std::lock_guard<std::mutex> g(mu_);
  fixtures_[name] = std::move(v.value());
  return nullptr;
}

std::optional<std::string> State::Fixture(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = fixtures_.find(name);
  if (it == fixtures_.end()) return std::nullopt;
  return dump(it->second);
}

const json::Value& State::fixtureLocked(const std::string& name) const {
  static const json::Value kNone;
  auto it = fixtures_.find(name);
  return it == fixtures_.end() ? kNone : it->second;
}

Error State::SetScript(const std::string& method, const std::string& text) {
  auto v = parse(text);
  if (v.err) return v.err;
  std::deque<json::Value> steps;
  if (v.value().is_object()) {
    steps.push_back(v.value());
  } else if (v.value().is_array() && !v.value().empty()) {
    for (const auto& s : v.value()) {
      if (!s.is_object()) return errors::New("a script step is a JSON object");
      steps.push_back(s);
    }
  } else {
    return errors::New("a script is a step object or a non-empty list of them");
  }
  for (const auto& s : steps) {
    if (s.contains(kGrpcCode) && !ParseStatusCode(s[kGrpcCode])) return errors::New("unknown grpc_code");
  }
  std::lock_guard<std::mutex> g(mu_);
  scripts_[method] = std::move(steps);
  return nullptr;
}

void State::ClearScript(const std::string& method) {
  std::lock_guard<std::mutex> g(mu_);
  scripts_.erase(method);
}

void State::ClearScripts() {
  std::lock_guard<std::mutex> g(mu_);
  scripts_.clear();
}

Plan State::MakePlan(const std::string& method, const google::protobuf::Message* request) {
  Plan p;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = scripts_.find(method);
    if (it != scripts_.end() && !it->second.empty()) {
      p.step = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
  }
  p.answer = defaultAnswer(method, request);
  for (const auto& [key, v] : p.step.items()) {
    if (key == kDelayMs) {
      if (v.is_number()) p.delay = std::chrono::milliseconds(static_cast<int64_t>(v.get<double>()));
    } else if (key == kGrpcCode) {
      p.grpc_code = ParseStatusCode(v);
    } else if (key == kGrpcMessage) {
      p.grpc_message = v.is_string() ? v.get<std::string>() : dump(v);
    } else if (key == kChunkSize || key == kFailAfter || key == kBackup || key == kContent) {
      continue;
    } else if (v.is_null()) {
      p.answer.erase(key);
    } else if ((key == "result" || key == "headers") && !v.is_string()) {
      p.answer[key] = dump(v);
    } else {
      p.answer[key] = v;
    }
  }
  if (p.grpc_code && *p.grpc_code == 0) p.grpc_code.reset();
  return p;
}

json::Value State::defaultAnswer(const std::string& method, const google::protobuf::Message* req) {
  const auto field = [req](const char* name) { return req == nullptr ? std::string() : StringField(*req, name); };
  std::lock_guard<std::mutex> g(mu_);

  const auto list = [&](const char* fixture) {
    int64_t count = 0;
    json::Value rows = query(fixtureLocked(fixture), field("query"), count);
    return ok(rows, count);
  };
  const auto get = [&](const char* fixture, const char* what) {
    const std::string id = field("id");
    const json::Value* rec = findById(fixtureLocked(fixture), id);
    return rec == nullptr ? notFound(what, id) : ok(*rec);
  };
  // Merges the request's data object into the stored record and answers the result.
  const auto update = [&](json::Value& all, const char* what) {
    const std::string id = field("id");
    json::Value* rec = findById(all, id);
    if (rec == nullptr) return notFound(what, id);
    json::Value data = json::Value::parse(field("data"), nullptr, false);
    if (data.is_discarded() || !data.is_object()) {
      return json::Value{{"status", false}, {"code", 400}, {"info", "bad data"}, {"detail", "data is no object"}};
    }
    for (const auto& [k, v] : data.items()) (*rec)[k] = v;
    return ok(*rec);
  };
  const auto tableRecords = [&]() -> json::Value& {
    json::Value& all = fixtures_["records"];
    if (!all.is_object()) all = json::Value::object();
    json::Value& rows = all[field("table")];
    if (!rows.is_array()) rows = json::Value::array();
    return rows;
  };

  if (method == "/core.AppService/GetToken" || method == "/spm.UserService/GetToken") {
    return ok(fixtureLocked("token"));
  }
  if (method == "/spm.ProjectService/Query") return list("projects");
  if (method == "/spm.ProjectService/Get") return get("projects", "project");
  if (method == "/core.TableSchemaService/Query") return list("tables");
  if (method == "/core.TableSchemaService/Get") return get("tables", "table");
  if (method == "/core.TableSchemaService/QueryDeviceByDriverAndGroup") {
    json::Value out = json::Value::array();
    const json::Value& tables = fixtureLocked("tables");
    if (tables.is_array()) {
      for (const auto& t : tables) {
        if (!t.is_object() || !t.contains("device") || !t["device"].is_object()) continue;
        const json::Value& dev = t["device"];
        if (dev.value("driver", "") == field("driver") && dev.value("groupId", "") == field("group")) out.push_back(t);
      }
    }
    return ok(out, static_cast<int64_t>(out.size()));
  }
  if (method == "/core.TableDataService/Query" || method == "/core.TableDataService/QueryByTableId") {
    int64_t count = 0;
    json::Value rows = query(tableRecords(), field("query"), count);
    return ok(rows, count);
  }
  if (method == "/core.TableDataService/Get") {
    const json::Value* rec = findById(tableRecords(), field("id"));
    return rec == nullptr ? notFound("record", field("id")) : ok(*rec);
  }
  if (method == "/core.TableDataService/Update") return update(tableRecords(), "record");
  if (method == "/core.UserService/Query") return list("users");
  if (method == "/core.UserService/Get") return get("users", "user");
  if (method == "/core.UserService/GetCurrentUserInfo") {
    const json::Value& users = fixtureLocked("users");
    if (users.is_array() && !users.empty()) return ok(users.front());
    return notFound("user", "of the token");
  }
  if (method == "/core.DeptService/Query") return list("depts");
  if (method == "/core.DeptService/Get") return get("depts", "department");
  if (method == "/core.SystemVariableService/Query") return list("sysvars");
  if (method == "/core.SystemVariableService/Get") return get("sysvars", "system variable");
  if (method == "/flow.FlowService/Query") return list("flows");
  if (method == "/flow.FlowService/Get") return get("flows", "flow");
  if (method == "/flow.FlowService/Update") return update(fixtures_["flows"], "flow");
  if (method == "/core.SettingService/Query" || method == "/spm.SettingService/Query") {
    const json::Value& s = fixtureLocked("settings");
    if (s.is_array()) return list("settings");
    return ok(s.is_null() ? json::Value::object() : s);
  }
  if (method == "/dataService.DataService/Proxy") {
    return {{"status", true}, {"result", "{}"}, {"http_code", 200}};
  }
  return ok(json::Value::object());
}

void State::Append(json::Value line) {
  bool first = false;
  {
    std::lock_guard<std::mutex> g(journal_mu_);
    line["seq"] = ++seq_;
    pending_.push_back(std::move(line));
    first = pending_.size() == 1;
  }
  if (first) work_cv_.notify_one();
}

std::string State::Journal() {
  std::unique_lock<std::mutex> l(journal_mu_);
  drain(l);
  std::string out;
  for (const auto& line : journal_) {
    out += line;
    out += '\n';
  }
  return out;
}

void State::ClearJournal() {
  std::unique_lock<std::mutex> l(journal_mu_);
  drain(l);
  journal_.clear();
}

void State::PutBackup(const std::string& id, std::string bytes) {
  std::lock_guard<std::mutex> g(mu_);
  backups_[id] = std::move(bytes);
}

Result<std::string> State::Backup(const std::string& id) const {
  if (!ValidBackupId(id)) return errors::New("invalid backup id");
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = backups_.find(id);
    if (it != backups_.end()) return it->second;
  }
  if (dir_.empty()) return errors::New("backup " + id + " not found");
  std::error_code ec;
  const fs::path p = dir_ / "backups" / id;
  if (!fs::is_regular_file(p, ec)) return errors::New("backup " + id + " not found");
  return readFile(p);
}

size_t State::AddUpload(std::string bytes) {
  std::lock_guard<std::mutex> g(mu_);
  uploads_.push_back(std::move(bytes));
  return uploads_.size() - 1;
}

std::optional<std::string> State::Upload(size_t index) const {
  std::lock_guard<std::mutex> g(mu_);
  if (index >= uploads_.size()) return std::nullopt;
  return uploads_[index];
}

size_t State::UploadCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return uploads_.size();
}

}  // namespace dms::fakeplatform
