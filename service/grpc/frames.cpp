/*
 * Follows one relayed connection's HTTP/2 frames in both directions by their heads alone and keeps
 * a book of its open streams. The client's watch checks the preface, then the header blocks and
 * the number of open streams, and counts resets for the caller; the server's watch only notes
 * ended and reset streams. Both write to the same StreamBook, so a stream that both sides have
 * ended no longer counts against the client's limit.
 */
#include "service/grpc/frames.h"

namespace dms::grpcserver {

namespace {

constexpr uint8_t kData = 0x0;
constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kRstStream = 0x3;
constexpr uint8_t kContinuation = 0x9;
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;

}  // namespace

void StreamBook::Opened(uint32_t id, bool client_ended) { open_[id] = client_ended ? kClientEnded : 0; }
void StreamBook::ClientEnded(uint32_t id) { end(id, kClientEnded); }
void StreamBook::ServerEnded(uint32_t id) { end(id, kServerEnded); }

// The sides are bits: a client's end followed by the server's fills both and removes the stream.
// An id not in the book is ignored, such as an end that comes after the stream was removed.
void StreamBook::end(uint32_t id, uint8_t side) {
  auto it = open_.find(id);
  if (it == open_.end()) return;
  it->second |= side;
  if (it->second == (kClientEnded | kServerEnded)) open_.erase(it);
}

ClientWatch::Verdict ClientWatch::Feed(const uint8_t* p, size_t n, size_t& resets) {
  // A failed verdict is final; later bytes are not looked at.
  if (verdict_ != Verdict::kOk) return verdict_;
  // preface_ counts the matched bytes, so a preface split over several calls goes on where it
  // stopped.
  while (preface_ < kClientPreface.size() && n > 0) {
    if (static_cast<char>(*p) != kClientPreface[preface_]) return verdict_ = Verdict::kBadPreface;
    ++preface_;
    ++p;
    --n;
  }
  cut_.Feed(p, n, [&](const FrameCutter::Head& h) {
    verdict_ = frame(h, resets);
    return verdict_ == Verdict::kOk;
  });
  return verdict_;
}

ClientWatch::Verdict ClientWatch::frame(const FrameCutter::Head& h, size_t& resets) {
  if (in_block_) {
    // Nothing may come between a header block's frames.
    if (h.type != kContinuation || h.stream != block_stream_) return Verdict::kBadContinuation;
    // Summed over the block: a HEADERS frame of 9000 and a CONTINUATION of 9000 are weighed as
    // 18000 against the limit.
    block_bytes_ += h.length;
    if (block_bytes_ > limits_.max_header_block) return Verdict::kHeaderBlockTooLarge;
    if ((h.flags & kEndHeaders) != 0) in_block_ = false;
    return Verdict::kOk;
  }
  switch (h.type) {
    case kHeaders:
      block_bytes_ = h.length;
      if (block_bytes_ > limits_.max_header_block) return Verdict::kHeaderBlockTooLarge;
      if ((h.flags & kEndHeaders) == 0) {
        in_block_ = true;
        block_stream_ = h.stream;
      }
      // A client opens streams with rising odd ids; another HEADERS on a known id is its trailers.
      if (h.stream > last_opened_ && (h.stream & 1u) == 1u) {
        last_opened_ = h.stream;
        book_.Opened(h.stream, (h.flags & kEndStream) != 0);
        // The stream is counted already, so a limit of 100 admits the 100th and refuses the 101st.
        if (book_.Open() > limits_.max_open_streams) return Verdict::kTooManyStreams;
      } else if ((h.flags & kEndStream) != 0) {
        book_.ClientEnded(h.stream);
      }
      return Verdict::kOk;
    case kContinuation:
      return Verdict::kBadContinuation;
    case kData:
      if ((h.flags & kEndStream) != 0) book_.ClientEnded(h.stream);
      return Verdict::kOk;
    case kRstStream:
      ++resets;
      book_.Reset(h.stream);
      return Verdict::kOk;
    default:
      return Verdict::kOk;
  }
}

void ServerWatch::Feed(const uint8_t* p, size_t n) {
  cut_.Feed(p, n, [&](const FrameCutter::Head& h) {
    if ((h.type == kHeaders || h.type == kData) && (h.flags & kEndStream) != 0) {
      book_.ServerEnded(h.stream);
    } else if (h.type == kRstStream) {
      book_.Reset(h.stream);
    }
    return true;
  });
}

std::string_view VerdictText(ClientWatch::Verdict v) {
  switch (v) {
    case ClientWatch::Verdict::kOk:
      return "ok";
    case ClientWatch::Verdict::kBadPreface:
      return "not an HTTP/2 connection preface";
    case ClientWatch::Verdict::kHeaderBlockTooLarge:
      return "header block too large";
    case ClientWatch::Verdict::kBadContinuation:
      return "header block interrupted";
    case ClientWatch::Verdict::kTooManyStreams:
      return "too many open streams";
  }
  return "?";
}

}  // namespace dms::grpcserver
