/*
 * Answers gRPC calls of any protocol method through one generic reactor, with message types found
 * by descriptor at run time. A call is decoded, turned into a Plan by the shared State, written to
 * the journal, delayed if the plan says so, and then ended with a status, one reply or a stream of
 * chunks. Each call has its own CallReactor, which deletes itself when gRPC is done with it, while
 * the State and the instance data are only referenced and must outlive the calls.
 * LinkProtocolFiles checks that the descriptors the lookup depends on are in the binary.
 */
#include "tools/fake-platform/service.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/alarm.h>

#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "api/api.pb.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "flow/flow.pb.h"
#include "report/report.pb.h"
#include "service/exec/tsan.h"
#include "spm/spm.pb.h"
#include "tools/fake-platform/protojson.h"
#include "warning/warning.pb.h"

namespace dms::fakeplatform {

namespace pb = google::protobuf;

namespace {

// Names as the descriptors carry them. A new protocol file needs an entry here, or its methods
// stay unknown, and one in the table list of LinkProtocolFiles, which keeps it linked.
const std::set<std::string>& protocolFiles() {
  static const std::set<std::string> files = {"api/api.proto",   "driver/driver.proto",  "core/core.proto",
                                              "spm/spm.proto",   "dataService/ds.proto", "engine/engine.proto",
                                              "flow/flow.proto", "report/report.proto",  "warning/warning.proto"};
  return files;
}

// A received buffer may be split over several slices, so they are joined before parsing.
std::string bufferText(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer toBuffer(const std::string& bytes) {
  grpc::Slice s(bytes);
  return grpc::ByteBuffer(&s, 1);
}

// RFC 3339 in UTC with milliseconds.
std::string timeText(std::chrono::system_clock::time_point t) {
  // Seconds and milliseconds come from the same count: 1500 gives second 1 and ".500".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// The prototype belongs to the factory; New makes a separate message that the caller owns. Null
// when the factory has no type for the descriptor.
std::unique_ptr<pb::Message> newMessage(const pb::Descriptor* d) {
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  return std::unique_ptr<pb::Message>(proto == nullptr ? nullptr : proto->New());
}

constexpr size_t kDefaultChunk = 1024;
// Limits only the decoded messages kept for the journal; the chunk sizes and the upload still
// cover every message of the stream.
constexpr size_t kMaxJournalMessages = 100;

// One call of any method. Unary and server-streaming calls take one request, client-streaming and bidirectional
// ones read until the client closes its side; then the call is answered from its plan, after the plan's delay.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // Fills the journal line with what is known on arrival, then starts the first operation. gRPC
  // holds back operations started in a reactor's constructor until the reactor is bound to the
  // call, so finishing or reading here is allowed.
  CallReactor(State& state, const InstanceInfo& instance, grpc::GenericCallbackServerContext* ctx)
      : state_(state), instance_(instance), method_(ctx->method()), arrival_(std::chrono::system_clock::now()) {
    line_["time"] = timeText(arrival_);
    line_["instance"] = {{"name", instance_.name}, {"id", instance_.id}};
    line_["method"] = method_;
    json::Value md = json::Value::array();
    for (const auto& [k, v] : ctx->client_metadata()) {
      md.push_back(json::Value::array({std::string(k.data(), k.size()), std::string(v.data(), v.size())}));
    }
    line_["metadata"] = std::move(md);
    const auto deadline = ctx->deadline();
    // A call without a deadline reports a time point in the far future; whatever lies a hundred
    // years or more ahead is journaled as null.
    if (deadline - arrival_ < std::chrono::hours(24 * 365 * 100)) {
      line_["deadline"] = timeText(deadline);
      line_["timeout_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - arrival_).count();
    } else {
      line_["deadline"] = nullptr;
      line_["timeout_ms"] = nullptr;
    }

    md_ = lookup(method_);
    if (md_ == nullptr) {
      line_["error"] = "unknown method";
      state_.Append(std::move(line_));
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method_));
      return;
    }
    streaming_in_ = md_->client_streaming();
    streaming_out_ = md_->server_streaming();
    read();
  }

  // A failed read means that no further message comes. That is the normal end of a client stream
  // and leads to the answer, but an error for a method that needs its one request.
  void OnReadDone(bool ok) override {
    const exec::TsanReaction mark(this);
    if (!ok) {
      if (!streaming_in_) {
        line_["error"] = "no request";
        state_.Append(std::move(line_));
        finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        return;
      }
      answer();
      return;
    }
    const std::string bytes = bufferText(in_);
    std::unique_ptr<pb::Message> msg = newMessage(md_->input_type());
    if (msg == nullptr || !msg->ParseFromString(bytes)) {
      line_["error"] = "cannot decode request";
      state_.Append(std::move(line_));
      finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "cannot decode " + md_->input_type()->full_name()));
      return;
    }
    if (!streaming_in_) {
      line_["request"] = MessageToJson(*msg);
      req_ = std::move(msg);
      answer();
      return;
    }
    // This is the size of the whole encoded message, so it is slightly larger than the "data"
    // bytes it carries.
    chunks_.push_back(bytes.size());
    upload_ += StringField(*msg, "data");
    if (messages_.size() < kMaxJournalMessages) messages_.push_back(MessageToJson(*msg));
    read();
  }

  // Chunks go out one at a time: the next is built only after the last write is done, which lets
  // out_ be reused.
  void OnWriteDone(bool ok) override {
    const exec::TsanReaction mark(this);
    if (!ok) {
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    ++next_chunk_;
    writeNext();
  }

  // Covers both orders of cancel and delay. If the alarm is already set, it is cancelled and its
  // callback finishes the call; if not, answer() finds cancelled_ and sets no alarm.
  void OnCancel() override {
    const exec::TsanReaction mark(this);
    bool delayed = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      cancelled_ = true;
      delayed = delayed_;
    }
    // Outside the lock: a cancelled alarm may run its callback on this thread, and the callback takes the lock.
    if (delayed) alarm_.Cancel();
  }

  // gRPC calls this last, after the other reactions have returned, so nothing uses the object
  // afterwards.
  void OnDone() override {
    const exec::TsanReaction mark(this);
    delete this;
  }

 private:
  // Every operation is started through these, so the reaction that follows sees what led to it.
  void finish(grpc::Status st) {
    exec::TsanRelease(this);
    Finish(std::move(st));
  }
  void read() {
    exec::TsanRelease(this);
    StartRead(&in_);
  }
  void write() {
    exec::TsanRelease(this);
    StartWrite(&out_);
  }

  static const pb::MethodDescriptor* lookup(const std::string& path) {
    // "/package.Service/Method" is "package.Service.Method" in the pool.
    if (path.size() < 4 || path[0] != '/') return nullptr;
    std::string name = path.substr(1);
    const size_t slash = name.find('/');
    if (slash == std::string::npos) return nullptr;
    name[slash] = '.';
    const pb::MethodDescriptor* md = pb::DescriptorPool::generated_pool()->FindMethodByName(name);
    // The pool holds every generated file linked into the binary; the file check keeps methods
    // from outside the protocol files unknown.
    if (md == nullptr || protocolFiles().count(md->file()->name()) == 0) return nullptr;
    return md;
  }

  // Runs once, when the request side is complete. The order matters: prepareDownload may still
  // change the plan's status, and the journal line is appended before anything is sent, so a
  // client that has its reply also finds the call in the journal. After the append line_ is moved
  // from and must not be filled further.
  void answer() {
    // req_ is null for client-streaming and bidirectional calls, whose messages are not kept as
    // one request.
    plan_ = state_.MakePlan(method_, req_.get());
    if (streaming_in_) {
      line_["chunks"] = chunks_;
      if (streaming_out_) {
        line_["messages"] = messages_;
      } else {
        line_["upload"] = state_.AddUpload(std::move(upload_));
      }
    }
    if (streaming_out_ && !streaming_in_) prepareDownload();
    // With fail_after_ set, prepareDownload has already written the answer, so this branch is for
    // calls that fail before sending anything.
    if (plan_.grpc_code && !fail_after_) {
      line_["answer"] = {{"grpc_code", *plan_.grpc_code}, {"grpc_message", plan_.grpc_message}};
    } else if (!streaming_out_) {
      line_["answer"] = plan_.answer;
    }
    state_.Append(std::move(line_));
    if (plan_.delay.count() <= 0) {
      respond();
      return;
    }
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      cancelled = cancelled_;
      if (!cancelled) {
        // Set under the same lock as the alarm, so OnCancel cannot see delayed_ before the alarm
        // exists once it gets the lock.
        delayed_ = true;
        // The alarm calls back once: when it rings, or with false when the call is cancelled. The callback waits
        // for this block to let go of the lock, since the call may end (and this object go) in the callback.
        exec::TsanRelease(this);
        alarm_.Set(std::chrono::system_clock::now() + plan_.delay, [this](bool rang) {
          const exec::TsanReaction mark(this);
          { std::lock_guard<std::mutex> wait(mu_); }
          if (rang) {
            respond();
          } else {
            finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
          }
        });
      }
    }
    // Done after the lock is released, since finishing can lead to OnDone, which destroys the
    // mutex with the object.
    if (cancelled) finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
  }

  // The chunks of the backup to stream, or the status to end with when there is none.
  void prepareDownload() {
    // A status without kFailAfter ends the call before the first chunk, so no backup is looked up.
    if (plan_.grpc_code && !plan_.step.contains(kFailAfter)) return;
    std::string file;
    // The step's own content comes first, then the backup the step names, then the id in the
    // request.
    if (plan_.step.contains(kContent) && plan_.step[kContent].is_string()) {
      file = plan_.step[kContent].get<std::string>();
    } else {
      std::string id = req_ ? StringField(*req_, "id") : std::string();
      if (plan_.step.contains(kBackup) && plan_.step[kBackup].is_string()) id = plan_.step[kBackup].get<std::string>();
      auto r = state_.Backup(id);
      if (r.err) {
        plan_.grpc_code = static_cast<int>(grpc::StatusCode::NOT_FOUND);
        plan_.grpc_message = r.err.Text();
        return;
      }
      file = std::move(r.value());
    }
    size_t size = kDefaultChunk;
    if (plan_.step.contains(kChunkSize) && plan_.step[kChunkSize].is_number_unsigned() &&
        plan_.step[kChunkSize].get<size_t>() > 0) {
      size = plan_.step[kChunkSize].get<size_t>();
    }
    // A file of 2500 bytes with chunks of 1024 gives 1024, 1024 and 452. An empty file gives no
    // chunk, and the stream then ends without a message.
    for (size_t off = 0; off < file.size(); off += size) out_chunks_.push_back(file.substr(off, size));
    std::vector<size_t> sizes;
    for (const auto& c : out_chunks_) sizes.push_back(c.size());
    if (plan_.step.contains(kFailAfter) && plan_.step[kFailAfter].is_number_unsigned()) {
      fail_after_ = plan_.step[kFailAfter].get<size_t>();
      // Cuts the journaled sizes to the chunks that will be sent: with three chunks and a break
      // after 2, two sizes remain.
      if (*fail_after_ < sizes.size()) sizes.resize(*fail_after_);
      if (!plan_.grpc_code) plan_.grpc_code = static_cast<int>(grpc::StatusCode::UNAVAILABLE);
      if (plan_.grpc_message.empty()) plan_.grpc_message = fmt::format("download broken after {} chunks", *fail_after_);
      line_["answer"] = {{"grpc_code", *plan_.grpc_code}, {"grpc_message", plan_.grpc_message}};
    }
    line_["chunks"] = sizes;
  }

  // Reached directly or from the alarm, and starts the operation that ends the call or the first
  // write. A plain error status ends it at once; with fail_after_ set the status waits for
  // writeNext. Bidirectional calls end with OK and no message.
  void respond() {
    if (plan_.grpc_code && !fail_after_) {
      finish(grpc::Status(static_cast<grpc::StatusCode>(*plan_.grpc_code), plan_.grpc_message));
      return;
    }
    if (streaming_out_) {
      if (streaming_in_) {
        finish(grpc::Status::OK);
      } else {
        writeNext();
      }
      return;
    }
    std::unique_ptr<pb::Message> reply = newMessage(md_->output_type());
    // Passing the step as `strict` makes a scripted value that does not fit the reply end the call
    // with INTERNAL, while a default that does not fit is dropped.
    Error err = reply == nullptr ? errors::New("no reply type") : FillMessage(plan_.answer, plan_.step, *reply);
    if (err) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, err.Text()));
      return;
    }
    out_ = toBuffer(reply->SerializeAsString());
    exec::TsanRelease(this);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // Sends one chunk or ends the stream; OnWriteDone calls it again. The break is tested before the
  // end of the data, so with three chunks a break after 3 still ends with the error status, and a
  // break after 0 sends nothing.
  void writeNext() {
    if (fail_after_ && next_chunk_ >= *fail_after_) {
      finish(grpc::Status(static_cast<grpc::StatusCode>(*plan_.grpc_code), plan_.grpc_message));
      return;
    }
    if (next_chunk_ >= out_chunks_.size()) {
      finish(grpc::Status::OK);
      return;
    }
    std::unique_ptr<pb::Message> chunk = newMessage(md_->output_type());
    const pb::FieldDescriptor* f = chunk->GetDescriptor()->FindFieldByName("data");
    if (f != nullptr && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING && !f->is_repeated()) {
      chunk->GetReflection()->SetString(chunk.get(), f, out_chunks_[next_chunk_]);
    }
    out_ = toBuffer(chunk->SerializeAsString());
    write();
  }

  State& state_;
  const InstanceInfo& instance_;
  const std::string method_;
  const std::chrono::system_clock::time_point arrival_;
  const pb::MethodDescriptor* md_ = nullptr;
  bool streaming_in_ = false;
  bool streaming_out_ = false;
  json::Value line_ = json::Value::object();
  // gRPC works on these two buffers until the read or write is done, so they are members, not
  // locals.
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::unique_ptr<pb::Message> req_;
  std::vector<size_t> chunks_;
  json::Value messages_ = json::Value::array();
  std::string upload_;
  Plan plan_;
  std::vector<std::string> out_chunks_;
  size_t next_chunk_ = 0;
  // Whenever this is set, plan_.grpc_code is set too; writeNext relies on that.
  std::optional<size_t> fail_after_;
  // Needed because OnCancel can run at the same time as other reactions. The remaining state has
  // no lock, as reads, the answer and writes follow one another.
  std::mutex mu_;
  bool delayed_ = false;    // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
  grpc::Alarm alarm_;
};

}  // namespace

grpc::ServerGenericBidiReactor* GenericService::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  // Not owned by the caller: the reactor deletes itself in OnDone.
  return new CallReactor(state_, instance_, ctx);
}

void LinkProtocolFiles() {
  // Referencing each file's table keeps its object file, and so its registration, in the binary.
  static const std::array<const pb::internal::DescriptorTable*, 9> tables = {
      &descriptor_table_api_2fapi_2eproto,        &descriptor_table_driver_2fdriver_2eproto,
      &descriptor_table_core_2fcore_2eproto,      &descriptor_table_spm_2fspm_2eproto,
      &descriptor_table_dataService_2fds_2eproto, &descriptor_table_engine_2fengine_2eproto,
      &descriptor_table_flow_2fflow_2eproto,      &descriptor_table_report_2freport_2eproto,
      &descriptor_table_warning_2fwarning_2eproto};
  for (const auto* t : tables) {
    if (t == nullptr) std::abort();
  }
  for (const auto& f : protocolFiles()) {
    // A file missing from the pool stops the program at start; otherwise its methods would be
    // answered as unknown later.
    if (pb::DescriptorPool::generated_pool()->FindFileByName(f) == nullptr) std::abort();
  }
}

}  // namespace dms::fakeplatform
