// The driver port's door: it accepts the port's TCP connections itself and relays each one to the gRPC server over a
// socket pair, reading only frame headers (frames.h) on the way. So the port has a connection cap below the
// descriptor limit and one per client address, survives running out of descriptors, and closes a connection that
// resets streams past its address's budget, sends a header block without end or opens streams past the bound.
//
//   auto door = Door::Listen(opts, [&](int fd, const std::string& peer) { return hand(fd, peer); });
//   door.value()->Start();  …  door.value()->StopAccepting();  …  door.value()->Close();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/errors/errors.h"
#include "service/grpc/frames.h"

namespace dms::grpcserver {

struct DoorOptions {
  std::string host{};  // empty: every interface
  int64_t port = 0;
  size_t max_connections = 0;              // 0: from the descriptor limit
  size_t max_connections_per_address = 0;  // 0: no cap of its own
  double resets_per_second = 100;          // per client address, beside a burst of ten seconds' worth
  FrameLimits frames{};
  std::chrono::milliseconds preface_timeout{10000};  // for a new connection's preface
  size_t threads = 2;
};

// Connections a descriptor limit leaves room for: each relayed connection holds three descriptors, and a third of
// the limit stays for everything else (the HTTP side, the stores, the platform).
size_t ConnectionsForDescriptors(size_t limit);

class Door {
 public:
  // Takes the server's end of a connection (and owns it from then on) with the client's address in gRPC's form
  // ("ipv4:10.0.0.1:5000"); false when the server takes no more connections (the door then closes it).
  using Hand = std::function<bool(int fd, const std::string& peer)>;

  // Binds and listens; accepts nothing before Start.
  static Result<std::unique_ptr<Door>> Listen(DoorOptions opts, Hand hand);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  uint16_t Port() const;
  void Start();
  // No connection is accepted after this returns; the relays go on.
  void StopAccepting();
  // Closes every relay and joins the door's threads. Safe to call more than once.
  void Close();

  struct Stats {
    size_t open = 0;     // relays now
    size_t refused = 0;  // connections closed at accept (caps, descriptors)
    size_t closed = 0;   // relays closed for what their client sent
  };
  Stats Counts() const;

  class Impl;

 private:
  explicit Door(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dms::grpcserver
