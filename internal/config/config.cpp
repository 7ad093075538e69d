/*
 * Fills the process-wide C once at start and prints it on request from a masked JSON copy. Code
 * that reads C before MustLoad sees only the defaults.
 */
#include "internal/config/config.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/config/config_detail.h"
#include "service/config/settings.h"
#include "service/json/json.h"
#include "service/logger/logger.h"

namespace dms::internal::config {

Config C;

void MustLoad(const Context& ctx, const std::string& path) {
  static std::once_flag once;
  // Concurrent callers wait here for the first load to finish; later calls return at once and
  // their path is ignored.
  std::call_once(once, [&] {
    Error err = dms::config::Load(ctx, path, C, [](Config& c) {
      if (c.Service.Timeout == 0) c.Service.Timeout = 60;
    });
    if (!err) return;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
    std::fprintf(stderr, "%s %s\n", stamp, err.Text().c_str());
    std::fflush(stderr);
    logger::WithContext(ctx).Errorf("%s", err.Text());
    logger::Flush();
    std::exit(1);
  });
}

std::string detail::ConfigJSON() {
  auto v = json::ToValue(C);
  if (v.err) return "[CONFIG] JSON marshal error: " + v.err.Text();
  // Masking works on the JSON value built from C, so C itself keeps the real secrets.
  auto s = json::MarshalIndent(dms::config::MaskSecrets(std::move(v.value())), "", " ");
  if (s.err) return "[CONFIG] JSON marshal error: " + s.err.Text();
  return s.value();
}

void PrintWithJSON() {
  if (!C.App.PrintConfig) return;
  // A failure comes back as ordinary text, known only by its prefix, which must stay identical in
  // both functions.
  const std::string text = detail::ConfigJSON();
  // A failed encoding is reported without a line end.
  const bool failed = text.rfind("[CONFIG] JSON marshal error: ", 0) == 0;
  std::fprintf(stdout, failed ? "%s" : "%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace dms::internal::config
