#include <zlib.h>

#include <map>
#include <memory>

#include "service/middleware/middleware.h"

namespace dms::middleware {

namespace {

// Setting up a deflate stream costs far more than compressing a typical answer, so each thread keeps one per
// level and resets it between uses.
struct Deflater {
  z_stream zs{};
  bool ok = false;
  explicit Deflater(int level) {
    // 15 + 16: a gzip header and trailer around the deflate stream.
    ok = deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok) deflateEnd(&zs);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

}  // namespace

Result<std::string> GzipCompress(std::string_view data, int level) {
  thread_local std::map<int, std::unique_ptr<Deflater>> deflaters;
  auto& d = deflaters[level];
  if (!d) d = std::make_unique<Deflater>(level);
  if (!d->ok || deflateReset(&d->zs) != Z_OK) {
    d.reset();
    return Result<std::string>(errors::Plain("gzip: cannot set up the compressor"));
  }
  z_stream& zs = d->zs;
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  if (rc != Z_STREAM_END) return Result<std::string>(errors::Plain("gzip: deflate failed"));
  out.resize(n);
  return Result<std::string>(std::move(out));
}

namespace {

// The extension of the last path segment, dot included; empty when it has none.
std::string_view pathExt(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

}  // namespace

httpx::Handler Gzip(GzipOptions opts) {
  auto o = std::make_shared<const GzipOptions>(std::move(opts));
  return httpx::Inline([o](httpx::Ctx& c) {
    auto contains = [&](std::string_view header, std::string_view what) {
      return c.Header(header).find(what) != std::string::npos;
    };
    bool compress = contains("Accept-Encoding", "gzip") && !contains("Connection", "Upgrade") &&
                    !contains("Accept", "text/event-stream");
    if (compress) {
      const std::string_view ext = pathExt(c.Path());
      for (const auto& e : o->ExcludedExtentions) {
        if (!ext.empty() && ext == e) compress = false;
      }
      for (const auto& p : o->ExcludedPaths) {
        if (c.Path().starts_with(p)) compress = false;
      }
    }
    if (!compress) {
      c.Next();
      return;
    }
    c.Next();
    // Once the answer is there (a suspended handler writes it later): only a body that is there and allowed is
    // compressed, and only a compressed one is marked; an empty or bodiless answer (1xx, 204, 304), one already
    // encoded, or one left by a throw further in stays as it is.
    c.AfterAnswer([](httpx::Ctx& c) {
      auto& res = c.Res();
      auto& body = res.body();
      const unsigned status = res.result_int();
      if (body.empty() || status < 200 || status == 204 || status == 304 ||
          res.find(boost::beast::http::field::content_encoding) != res.end()) {
        return;
      }
      auto z = GzipCompress(body, 9);
      if (z.err) return;  // send it plain rather than not at all
      body = std::move(z.value());
      c.SetHeader("Content-Encoding", "gzip");
      c.SetHeader("Vary", "Accept-Encoding");
    });
  });
}

}  // namespace dms::middleware
