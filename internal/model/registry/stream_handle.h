// The service end of one driver stream as the registry, and the requests that go down it, see it. The gRPC layer
// implements it over its stream end, so that nothing here, nor in the business code, needs a gRPC header.
#pragma once

#include <string>

#include "service/errors/errors.h"

namespace dms::model {

// `Out` is the message the service sends on the stream.
template <class Out>
class StreamHandle {
 public:
  virtual ~StreamHandle() = default;

  // Queues `msg` for the driver without waiting for it to leave; any thread may send at any time, and messages
  // leave whole in the order of the calls. An error once the stream is over.
  virtual Error Send(Out msg) = 0;
  // Ends the stream with `why`, the status its driver sees; the driver then opens it again.
  virtual void Close(const Error& why) = 0;
  // Whether the stream is over, or its call is known to be cancelled although its end has yet to come.
  virtual bool Ended() const = 0;
  // The driver's end of the stream, for the log.
  virtual const std::string& Peer() const = 0;
};

}  // namespace dms::model
