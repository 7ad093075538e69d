// The registry of connected driver instances: per instance id one entry with the identity of the stream that
// made it, the instance's six stream ends and one reply correlator per stream kind; and the errors queued for
// the instances' heartbeats.
//
// Locks: registry, then entry, never the reverse; no correlator lock is taken under either. Callers that walk
// all entries use the snapshot of ServiceMap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver/driver.pb.h"
#include "internal/model/registry/correlator.h"
#include "internal/model/registry/driver_list.h"
#include "internal/model/registry/identity.h"
#include "internal/model/registry/stream_handle.h"
#include "service/errors/errors.h"
#include "service/json/record.h"

namespace dms::model {

namespace pb = ::driver;

enum class StreamKind : std::size_t { kSchema = 0, kStart, kRun, kWriteTag, kBatchRun, kDebug };
inline constexpr std::size_t kStreamKinds = 6;

template <StreamKind K>
struct StreamTraits;
template <>
struct StreamTraits<StreamKind::kSchema> {
  using Request = pb::SchemaRequest;
  using Reply = pb::SchemaResult;
  static constexpr const char* kName = "schema";
};
template <>
struct StreamTraits<StreamKind::kStart> {
  using Request = pb::StartRequest;
  using Reply = pb::StartResult;
  static constexpr const char* kName = "start";
};
template <>
struct StreamTraits<StreamKind::kRun> {
  using Request = pb::RunRequest;
  using Reply = pb::RunResult;
  static constexpr const char* kName = "run";
};
template <>
struct StreamTraits<StreamKind::kWriteTag> {
  using Request = pb::RunRequest;
  using Reply = pb::RunResult;
  static constexpr const char* kName = "writeTag";
};
template <>
struct StreamTraits<StreamKind::kBatchRun> {
  using Request = pb::BatchRunRequest;
  using Reply = pb::BatchRunResult;
  static constexpr const char* kName = "batchRun";
};
template <>
struct StreamTraits<StreamKind::kDebug> {
  using Request = pb::Debug;
  using Reply = pb::Debug;
  static constexpr const char* kName = "debug";
};

// The message the service asks with on a stream of kind K.
template <StreamKind K>
using RequestOf = typename StreamTraits<K>::Request;
// The message a driver answers with on a stream of kind K.
template <StreamKind K>
using ReplyOf = typename StreamTraits<K>::Reply;
// The stream of kind K as an entry holds it.
template <StreamKind K>
using StreamOf = StreamHandle<RequestOf<K>>;
template <StreamKind K>
using StreamPtr = std::shared_ptr<StreamOf<K>>;

// The six correlators (they share their names with the request messages of the protocol).
using SchemaRequest = Correlator<pb::SchemaResult>;
using StartRequest = Correlator<pb::StartResult>;
using RunRequest = Correlator<pb::RunResult>;
using WriteTagRequest = Correlator<pb::RunResult>;
using BatchRunRequest = Correlator<pb::BatchRunResult>;
using DebugRequest = Correlator<pb::Debug>;
template <StreamKind K>
using CorrelatorOf = Correlator<ReplyOf<K>>;

// codes::kServiceNotFound "未找到运行的驱动服务".
Error NotFoundError();

// One connected instance.
class Service {
 public:
  using Slots =
      std::tuple<StreamPtr<StreamKind::kSchema>, StreamPtr<StreamKind::kStart>, StreamPtr<StreamKind::kRun>,
                 StreamPtr<StreamKind::kWriteTag>, StreamPtr<StreamKind::kBatchRun>, StreamPtr<StreamKind::kDebug>>;

  explicit Service(MetaData meta) : Meta(std::move(meta)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The identity of the stream that made the entry.
  const MetaData Meta;

  template <StreamKind K>
  StreamPtr<K> Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return std::get<static_cast<std::size_t>(K)>(streams_);
  }
  template <StreamKind K>
  CorrelatorOf<K>& Correlator() {
    return std::get<static_cast<std::size_t>(K)>(correlators_);
  }
  // Puts `s` in the slot of its kind; the older stream it replaced, if any.
  template <StreamKind K>
  StreamPtr<K> Attach(StreamPtr<K> s) {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(std::get<static_cast<std::size_t>(K)>(streams_), std::move(s));
  }
  template <StreamKind K>
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    std::get<static_cast<std::size_t>(K)>(streams_).reset();
  }
  // Takes the streams whose calls are over out of their slots: their ends, still to come, then remove nothing.
  Slots TakeEnded() {
    std::lock_guard<std::mutex> l(mu_);
    Slots out;
    takeEnded(out, std::make_index_sequence<kStreamKinds>());
    return out;
  }
  // Whether the slot of kind K holds `s`.
  template <StreamKind K>
  bool Holds(const StreamOf<K>* s) const {
    std::lock_guard<std::mutex> l(mu_);
    return std::get<static_cast<std::size_t>(K)>(streams_).get() == s;
  }

  // The named forms.
  StreamPtr<StreamKind::kSchema> GetSchemaStreamServer() const { return Get<StreamKind::kSchema>(); }
  StreamPtr<StreamKind::kStart> GetStartStreamServer() const { return Get<StreamKind::kStart>(); }
  StreamPtr<StreamKind::kRun> GetRunStreamServer() const { return Get<StreamKind::kRun>(); }
  StreamPtr<StreamKind::kWriteTag> GetWriteTagStreamServer() const { return Get<StreamKind::kWriteTag>(); }
  StreamPtr<StreamKind::kBatchRun> GetBatchRunStreamServer() const { return Get<StreamKind::kBatchRun>(); }
  StreamPtr<StreamKind::kDebug> GetDebugStreamServer() const { return Get<StreamKind::kDebug>(); }
  SchemaRequest& GetSchemaRequest() { return Correlator<StreamKind::kSchema>(); }
  StartRequest& GetStartRequest() { return Correlator<StreamKind::kStart>(); }
  RunRequest& GetRunRequest() { return Correlator<StreamKind::kRun>(); }
  WriteTagRequest& GetWriteTagRequest() { return Correlator<StreamKind::kWriteTag>(); }
  BatchRunRequest& GetBatchRunRequest() { return Correlator<StreamKind::kBatchRun>(); }
  DebugRequest& GetDebugRequest() { return Correlator<StreamKind::kDebug>(); }

  // Called once the entry has left the registry (with no registry or entry lock held): fails every waiting and
  // later request, and ends the streams still attached so that the driver opens all six again.
  void Close();
  bool Closed() const;

 private:
  template <std::size_t... I>
  void takeEnded(Slots& out, std::index_sequence<I...>) {
    (
        [&] {
          auto& slot = std::get<I>(streams_);
          if (slot && slot->Ended()) std::get<I>(out) = std::move(slot);
        }(),
        ...);
  }

  mutable std::mutex mu_;
  Slots streams_;        // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::tuple<SchemaRequest, StartRequest, RunRequest, WriteTagRequest, BatchRunRequest, DebugRequest> correlators_;
};

using ServicePtr = std::shared_ptr<Service>;

}  // namespace dms::model

namespace dms::model {

// For Add: a stream that counts as opened now.
inline constexpr uint64_t kOpenedNow = std::numeric_limits<uint64_t>::max();

// The next mark of the process-wide order in which streams open (the gRPC layer marks each stream with it as it
// opens) and entries are removed.
uint64_t NextStreamMark();

// The status a stream ends with when its instance's entry was removed before it could attach, or when a newer
// stream of its kind replaced it: the driver then opens its streams again.
Error EntryRemovedError();

// ALREADY_EXISTS: the instance id is connected in another project; the stream is refused.
extern const Error ErrOtherProject;

// Ends every stream in `streams` with `why`.
void EndStreams(const Service::Slots& streams, const Error& why);

// Logs that a live stream of instance `id` was replaced by one from `newPeer`: two driver processes with one
// instance id take each other's streams at every reconnect, and only the peers tell them apart.
void WarnReplaced(const std::string& id, const char* kind, const std::string& oldPeer, const std::string& newPeer);

class DriverService {
 public:
  // Finds or makes the entry of meta.ServiceId (a new one keeps `meta`) and attaches `s` to it; a stream of the
  // kind that `s` replaces is ended with EntryRemovedError. Streams of the entry whose calls are over leave their
  // slots first: a stream owns only the slot it holds, and one that has ended (a reconnecting driver's old stream)
  // then removes nothing when its end comes. `opened` is the stream's mark (NextStreamMark). Refused, with nothing
  // attached:
  //   - EntryRemovedError: the stream was opened before the id's entry was last removed, so it belongs to the
  //     connection that removal ended (rather than an entry holding only itself); or it is over already (Ended):
  //     its end, due any moment, would remove an entry that the streams opened after it hold;
  //   - ErrOtherProject: the live entry of the id belongs to another project (ids are unique per project only).
  template <StreamKind K>
  Result<ServicePtr> Add(const MetaData& meta, StreamPtr<K> s, uint64_t opened = kOpenedNow) {
    ServicePtr e;
    StreamPtr<K> replaced;
    Service::Slots ended;
    const std::string peer = s ? s->Peer() : std::string();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return EntryRemovedError();
      if (s && s->Ended()) return EntryRemovedError();
      if (auto r = removed_.find(meta.ServiceId); r != removed_.end() && opened < r->second) {
        return EntryRemovedError();
      }
      ServicePtr& slot = services_[meta.ServiceId];
      if (!slot) {
        slot = std::make_shared<Service>(meta);
      } else if (slot->Meta.ProjectId != meta.ProjectId) {
        return ErrOtherProject;
      } else {
        ended = slot->TakeEnded();
      }
      replaced = slot->Attach<K>(std::move(s));
      e = slot;
    }
    // Outside the locks: ending a stream runs its end, which detaches it (a replaced stream removes nothing).
    EndStreams(ended, EntryRemovedError());
    if (replaced) {
      WarnReplaced(meta.ServiceId, StreamTraits<K>::kName, replaced->Peer(), peer);
      replaced->Close(EntryRemovedError());
    }
    return e;
  }
  Result<ServicePtr> AddSchemaStreamServer(const MetaData& m, StreamPtr<StreamKind::kSchema> s) {
    return Add<StreamKind::kSchema>(m, std::move(s));
  }
  Result<ServicePtr> AddStartStreamServer(const MetaData& m, StreamPtr<StreamKind::kStart> s) {
    return Add<StreamKind::kStart>(m, std::move(s));
  }
  Result<ServicePtr> AddRunStreamServer(const MetaData& m, StreamPtr<StreamKind::kRun> s) {
    return Add<StreamKind::kRun>(m, std::move(s));
  }
  Result<ServicePtr> AddWriteTagStreamServer(const MetaData& m, StreamPtr<StreamKind::kWriteTag> s) {
    return Add<StreamKind::kWriteTag>(m, std::move(s));
  }
  Result<ServicePtr> AddBatchRunStreamServer(const MetaData& m, StreamPtr<StreamKind::kBatchRun> s) {
    return Add<StreamKind::kBatchRun>(m, std::move(s));
  }
  Result<ServicePtr> AddDebugStreamServer(const MetaData& m, StreamPtr<StreamKind::kDebug> s) {
    return Add<StreamKind::kDebug>(m, std::move(s));
  }

  enum class Detached {
    kRemoved,   // the stream's end removed its entry
    kGone,      // the entry had left the registry already
    kReplaced,  // a newer stream of the kind holds the slot; the entry stays
    kEvicted,   // the stream had left its slot, over when a later stream attached; the entry stays
  };

  // The end of stream `s` of kind K that was attached to `entry`: requests sent down it fail at once. When the
  // entry is still the registered one and `s` still its stream of that kind, the entry is removed and closed;
  // a stream that a newer one replaced, or an entry that is gone already, removes nothing.
  template <StreamKind K>
  Detached Detach(const ServicePtr& entry, const StreamOf<K>* s) {
    Detached d = Detached::kGone;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = services_.find(entry->Meta.ServiceId);
      if (it != services_.end() && it->second == entry) {
        if (entry->Holds<K>(s)) {
          services_.erase(it);
          removed_[entry->Meta.ServiceId] = NextStreamMark();
          d = Detached::kRemoved;
        } else {
          d = entry->Get<K>() ? Detached::kReplaced : Detached::kEvicted;
        }
      }
    }
    entry->Correlator<K>().CloseVia(s);
    if (d == Detached::kRemoved) entry->Close();
    return d;
  }

  // Removes and closes the entry of `id`, if any.
  void DeleteService(const std::string& id);
  // Removes and closes every entry, which ends every request waiting on them, and takes no stream from here on:
  // the first step of a stop, so that callers get their answers while the servers still serve.
  void CloseAll();

  [[nodiscard]] Result<ServicePtr> GetServiceById(const std::string& id) const;
  // The entry of `id` in `projectId`: an entry of the same id in another project is not found either.
  [[nodiscard]] Result<ServicePtr> GetServiceInProject(const std::string& projectId, const std::string& id) const;
  // Any entry of that project and driver type.
  [[nodiscard]] Result<ServicePtr> GetService(const std::string& projectId, const std::string& driverType) const;
  std::vector<std::pair<std::string, ServicePtr>> ServiceMap() const;
  // The snapshot of the entries of one project.
  std::vector<std::pair<std::string, ServicePtr>> ServiceMap(const std::string& projectId) const;
  std::vector<std::string> Services() const;
  std::vector<entity::Driver> Drivers(const std::string& projectId) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, ServicePtr> services_;  // guarded by mu_
  // The mark of each id's last removal; one number per instance that ever had an entry (ids come from rows).
  std::unordered_map<std::string, uint64_t> removed_;  // guarded by mu_
  bool closed_ = false;                                // guarded by mu_: CloseAll has run
};

// The errors that wait for an instance's next heartbeat, in the order they were queued, per project and instance
// id: ids are unique within a project only.
class DriverError {
 public:
  void Set(const std::string& projectId, const std::string& serviceId, pb::Error err);
  // Takes the queued errors of (projectId, serviceId), leaving none; creates no key for an id without any.
  std::vector<pb::Error> Get(const std::string& projectId, const std::string& serviceId);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::vector<pb::Error>> errors_;  // guarded by mu_
};

}  // namespace dms::model
