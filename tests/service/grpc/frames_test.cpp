/*
 * Runs hand-built HTTP/2 byte streams through the watches on the two directions of a connection,
 * then checks the verdict, the number of client resets and the streams left open. The small
 * builders return the bytes of a frame, so most cases are a preface() with frames appended. feed()
 * plays the client's bytes into a ClientWatch and after them the server's into a ServerWatch. Both
 * watches share one StreamBook, since whether a stream is still open depends on what both sides
 * sent.
 */
#include "service/grpc/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/portattack/h2.h"

namespace dms::grpcserver {
namespace {

namespace pa = tools::portattack;
using Verdict = ClientWatch::Verdict;

std::string preface() { return std::string(kClientPreface) + pa::FrameBytes(pa::kSettings, 0, 0, ""); }
// With flags 0 the header block stays open, so the next frame has to be a CONTINUATION of the same
// stream.
std::string open(uint32_t id, uint8_t flags = pa::kEndHeaders) {
  return pa::FrameBytes(pa::kHeaders, flags, id, pa::RequestBlock("/driver.DriverService/Event"));
}
std::string cont(uint32_t id, size_t n, bool end) {
  return pa::FrameBytes(pa::kContinuation, end ? pa::kEndHeaders : 0, id, std::string(n, 'a'));
}
std::string reset(uint32_t id) { return pa::FrameBytes(pa::kRstStream, 0, id, std::string(4, '\0')); }
std::string endData(uint32_t id) { return pa::FrameBytes(pa::kData, pa::kEndStream, id, "xyz"); }
std::string trailers(uint32_t id) { return pa::FrameBytes(pa::kHeaders, pa::kEndHeaders | pa::kEndStream, id, "t"); }

struct Fed {
  Verdict verdict;
  size_t resets;
  size_t open;
};

// Feeds `client` one byte at a time (frame headers cut anywhere) after the server's `server` bytes.
Fed feed(const std::string& client, const std::string& server = "", FrameLimits limits = {1000, 10}) {
  StreamBook book;
  ClientWatch cw(limits, book);
  ServerWatch sw(book);
  size_t resets = 0;
  Verdict v = Verdict::kOk;
  for (char c : client) {
    const auto b = static_cast<uint8_t>(c);
    v = cw.Feed(&b, 1, resets);
    // Stopping here keeps the first refusal; feeding on would overwrite v with a later verdict.
    if (v != Verdict::kOk) break;
  }
  // The server's frames refer to streams the client opened, so the book must already hold these.
  sw.Feed(reinterpret_cast<const uint8_t*>(server.data()), server.size());
  return {v, resets, book.Open()};
}

TEST(ClientWatch, Verdicts) {
  struct Case {
    const char* name;
    std::string client;
    Verdict want;
  };
  std::string many;
  for (uint32_t id = 1; id <= 21; id += 2) many += open(id);  // 11 streams
  // The bound is 1000 bytes: two continuations of 600 pass it by themselves, while two of 400
  // leave 200 for the HEADERS frame that opened the block.
  const std::vector<Case> cases = {
      {"preface and a request", preface() + open(1) + endData(1), Verdict::kOk},
      {"not HTTP/2", "GET / HTTP/1.1\r\n\r\n", Verdict::kBadPreface},
      {"a block ended within the bound", preface() + open(1, 0) + cont(1, 400, false) + cont(1, 400, true),
       Verdict::kOk},
      {"a block past the bound", preface() + open(1, 0) + cont(1, 600, false) + cont(1, 600, false),
       Verdict::kHeaderBlockTooLarge},
      {"one HEADERS frame past the bound",
       preface() + pa::FrameBytes(pa::kHeaders, pa::kEndHeaders, 1, std::string(1001, 'a')),
       Verdict::kHeaderBlockTooLarge},
      {"another frame inside a block", preface() + open(1, 0) + endData(1), Verdict::kBadContinuation},
      {"a CONTINUATION of another stream", preface() + open(1, 0) + cont(3, 10, true), Verdict::kBadContinuation},
      {"a CONTINUATION without a block", preface() + cont(1, 10, true), Verdict::kBadContinuation},
      {"more open streams than the bound", preface() + many, Verdict::kTooManyStreams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.client).verdict, c.want);
  }
}

TEST(ClientWatch, CountsResetsAndTheStreamsBothSidesLeaveOpen) {
  struct Case {
    const char* name;
    std::string client, server;
    size_t resets, open;
  };
  // A reset by the server closes its stream but adds nothing to resets. In "the server ended
  // first" the client never ends stream 1, and the reset after the trailers is what brings open to
  // 0.
  const std::vector<Case> cases = {
      {"opened", preface() + open(1) + open(3), "", 0, 2},
      {"the client ended, the server not yet", preface() + open(1) + endData(1), "", 0, 1},
      {"both ended", preface() + open(1) + endData(1), trailers(1), 0, 0},
      {"the server ended first", preface() + open(1), trailers(1) + reset(1), 0, 0},
      {"reset by the client", preface() + open(1) + reset(1) + open(3) + reset(3), "", 2, 0},
      {"reset by the server", preface() + open(1) + open(3), reset(3), 0, 1},
      {"an id below the last is no new stream", preface() + open(5) + open(3), "", 0, 1},
      // Many opened and reset stay within the bound of open streams: only the resets count.
      {"a rapid reset",
       [] {
         std::string s = preface();
         // Ids 1, 3 to 199 make 100 streams, ten times the bound of 10, yet no more than one is
         // open at a time.
         for (uint32_t id = 1; id < 200; id += 2) s += open(id) + reset(id);
         return s;
       }(),
       "", 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed f = feed(c.client, c.server);
    EXPECT_EQ(f.verdict, Verdict::kOk);
    EXPECT_EQ(f.resets, c.resets);
    EXPECT_EQ(f.open, c.open);
  }
}

}  // namespace
}  // namespace dms::grpcserver
