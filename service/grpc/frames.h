// What the driver port's door reads of the HTTP/2 bytes it relays: frame headers only (length, type, flags, stream
// id), never a payload. gRPC 1.51 bounds neither a client that resets each stream it opens, nor a header block that
// never ends, nor the streams a client opens before it acknowledges the server's settings; the door closes such a
// connection on what these watchers tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace dms::grpcserver {

// The client's connection preface.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The streams of one connection as both sides see them, fed by the two watchers below (one thread).
class StreamBook {
 public:
  void Opened(uint32_t id, bool client_ended);
  void ClientEnded(uint32_t id);
  void ServerEnded(uint32_t id);
  void Reset(uint32_t id) { open_.erase(id); }
  size_t Open() const { return open_.size(); }

 private:
  static constexpr uint8_t kClientEnded = 1;
  static constexpr uint8_t kServerEnded = 2;
  void end(uint32_t id, uint8_t side);
  std::unordered_map<uint32_t, uint8_t> open_;
};

struct FrameLimits {
  size_t max_header_block = 64 * 1024;  // bytes of one header block (HEADERS and its CONTINUATIONs)
  size_t max_open_streams = 200;        // streams open at once, as the client sees them
};

// Cuts a byte stream into frame headers and skipped payloads.
class FrameCutter {
 public:
  struct Head {
    uint32_t length;
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
  };
  // Calls `on(head)` for each complete frame header in [p, p+n); stops at the first `on` that returns false and
  // answers false then.
  template <class On>
  bool Feed(const uint8_t* p, size_t n, On&& on) {
    while (n > 0) {
      if (skip_ > 0) {
        const size_t k = n < skip_ ? n : skip_;
        skip_ -= k;
        p += k;
        n -= k;
        continue;
      }
      const size_t k = n < 9 - have_ ? n : 9 - have_;
      for (size_t i = 0; i < k; ++i) head_[have_ + i] = p[i];
      have_ += k;
      p += k;
      n -= k;
      if (have_ < 9) break;
      have_ = 0;
      const Head h{(uint32_t{head_[0]} << 16) | (uint32_t{head_[1]} << 8) | head_[2], head_[3], head_[4],
                   ((uint32_t{head_[5]} << 24) | (uint32_t{head_[6]} << 16) | (uint32_t{head_[7]} << 8) | head_[8]) &
                       0x7fffffffu};
      skip_ = h.length;
      if (!on(h)) return false;
    }
    return true;
  }

 private:
  uint8_t head_[9] = {};
  size_t have_ = 0;
  size_t skip_ = 0;
};

// The client's side: the preface, then frames.
class ClientWatch {
 public:
  enum class Verdict { kOk, kBadPreface, kHeaderBlockTooLarge, kBadContinuation, kTooManyStreams };

  ClientWatch(FrameLimits limits, StreamBook& book) : limits_(limits), book_(book) {}
  // Reads what the client sent next; the resets it holds are added to `resets`.
  Verdict Feed(const uint8_t* p, size_t n, size_t& resets);
  bool PrefaceDone() const { return preface_ == kClientPreface.size(); }

 private:
  Verdict frame(const FrameCutter::Head& h, size_t& resets);

  FrameLimits limits_;
  StreamBook& book_;
  FrameCutter cut_;
  size_t preface_ = 0;
  bool in_block_ = false;  // a header block waits for its CONTINUATIONs
  uint32_t block_stream_ = 0;
  size_t block_bytes_ = 0;
  uint32_t last_opened_ = 0;
  Verdict verdict_ = Verdict::kOk;
};

// The server's side: only the ends of streams.
class ServerWatch {
 public:
  explicit ServerWatch(StreamBook& book) : book_(book) {}
  void Feed(const uint8_t* p, size_t n);

 private:
  StreamBook& book_;
  FrameCutter cut_;
};

std::string_view VerdictText(ClientWatch::Verdict v);

}  // namespace dms::grpcserver
