// The registry's handle over the server end of a gRPC stream: each call goes straight to the stream end, so a
// request's message is moved into the stream's queue as before, with no copy and no lock of its own.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "apiclient/driver/stream.h"
#include "internal/model/registry/registry.h"
#include "service/errors/errors.h"

namespace dms::internal::provider {

// The server end of a stream of kind K, as the gRPC service hands it over.
template <model::StreamKind K>
using ServerStreamOf = apiclient::driver::ServerStream<model::RequestOf<K>, model::ReplyOf<K>>;

template <model::StreamKind K>
class GrpcStreamHandle final : public model::StreamOf<K> {
 public:
  explicit GrpcStreamHandle(std::shared_ptr<ServerStreamOf<K>> s) : s_(std::move(s)) {}

  Error Send(model::RequestOf<K> msg) override { return s_->Send(std::move(msg)); }
  // The stream's operation is over by the time the registry ends it: the end goes out with `why`.
  void Close(const Error& why) override { s_->OperationReturned(why); }
  bool Ended() const override { return s_->Ended(); }
  const std::string& Peer() const override { return s_->Peer(); }

 private:
  const std::shared_ptr<ServerStreamOf<K>> s_;
};

}  // namespace dms::internal::provider
