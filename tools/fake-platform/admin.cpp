/*
 * Builds the HTTP routes that read and change one State while gRPC calls are being answered from
 * it. Each handler that needs the State captures a bare pointer to it, so the State must outlive
 * the returned engine. Refused input gets a plain text 400, and a missing fixture or upload a 404.
 */
#include "tools/fake-platform/admin.h"

#include <charconv>

namespace dms::fakeplatform {

namespace {

void text(httpx::Ctx& c, int status, std::string body) { c.String(status, std::move(body)); }
void json(httpx::Ctx& c, int status, std::string body) { c.Data(status, "application/json", std::move(body)); }

}  // namespace

std::shared_ptr<httpx::Engine> AdminRoutes(State& state, std::function<std::string()> ready) {
  auto e = std::make_shared<httpx::Engine>();
  State* st = &state;

  e->GET("/fixtures/:name", [st](httpx::Ctx& c) {
    auto f = st->Fixture(c.Param("name"));
    if (!f) return text(c, 404, "no fixture " + c.Param("name"));
    json(c, 200, *f);
  });
  e->PUT("/fixtures/:name", [st](httpx::Ctx& c) {
    if (Error err = st->SetFixture(c.Param("name"), c.Body())) return text(c, 400, err.Text());
    text(c, 200, "ok");
  });
  // A method name has a slash of its own, as in /core.AppService/GetToken, so the route takes the
  // rest of the path.
  e->PUT("/script/*method", [st](httpx::Ctx& c) {
    if (Error err = st->SetScript(c.Param("method"), c.Body())) return text(c, 400, err.Text());
    text(c, 200, "ok");
  });
  e->DELETE("/script/*method", [st](httpx::Ctx& c) {
    st->ClearScript(c.Param("method"));
    text(c, 200, "ok");
  });
  e->DELETE("/scripts", [st](httpx::Ctx& c) {
    st->ClearScripts();
    text(c, 200, "ok");
  });
  e->GET("/journal", [st](httpx::Ctx& c) { c.Data(200, "application/x-ndjson", st->Journal()); });
  e->DELETE("/journal", [st](httpx::Ctx& c) {
    st->ClearJournal();
    text(c, 200, "ok");
  });
  e->PUT("/backups/:id", [st](httpx::Ctx& c) {
    const std::string id = c.Param("id");
    if (!ValidBackupId(id)) return text(c, 400, "invalid backup id");
    st->PutBackup(id, c.Body());
    text(c, 200, "ok");
  });
  e->GET("/uploads", [st](httpx::Ctx& c) { json(c, 200, "{\"count\":" + std::to_string(st->UploadCount()) + "}"); });
  e->GET("/uploads/:index", [st](httpx::Ctx& c) {
    const std::string s = c.Param("index");
    size_t index = 0;
    // The whole text must be a number: "12x" stops the parse before the end and gets 400, as do an
    // empty text and a value too large for size_t.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), index);
    if (ec != std::errc() || p != s.data() + s.size()) return text(c, 400, "invalid index");
    auto u = st->Upload(index);
    if (!u) return text(c, 404, "no upload " + s);
    c.Data(200, "application/octet-stream", std::move(*u));
  });
  // Called anew for each request, so a body that is filled in after the server has started is
  // still seen.
  e->GET("/ready", [ready = std::move(ready)](httpx::Ctx& c) { json(c, 200, ready()); });
  return e;
}

}  // namespace dms::fakeplatform
