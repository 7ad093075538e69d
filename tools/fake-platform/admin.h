// The admin endpoint on loopback: fixtures, scripts, the journal, backups and uploads, changed while the
// stand-in runs.
//
//   GET|PUT  /fixtures/:name      a fixture document
//   PUT      /script/*method      the steps for one method ("/core.AppService/GetToken"); DELETE drops them
//   DELETE   /scripts             drops every script
//   GET      /journal             the calls as JSON lines; DELETE clears it
//   PUT      /backups/:id         a backup file for downloads (the body's bytes)
//   GET      /uploads             {"count": n}; GET /uploads/:index the bytes of one upload
//   GET      /ready               the instances and addresses
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/httpx/engine.h"
#include "tools/fake-platform/state.h"

namespace dms::fakeplatform {

// `ready` gives the body of GET /ready.
std::shared_ptr<httpx::Engine> AdminRoutes(State& state, std::function<std::string()> ready);

}  // namespace dms::fakeplatform
