// The registry's map: entries made by the first stream, identity kept, lookups, lists, compare-and-delete.
#include "internal/model/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/api/status.h"
#include "tests/support/error_matchers.h"

namespace dms::model {
namespace {

MetaData meta(const std::string& project, const std::string& driver, const std::string& id,
              const std::string& name = "n") {
  return MetaData{project, driver, name, id};
}

// Streams are left empty here: the map's behaviour does not depend on them (the loopback tests of the server
// cover real streams).
TEST(Registry, FirstStreamMakesTheEntryAndLaterOnesOfItsProjectJoinIt) {
  DriverService reg;
  ServicePtr a = reg.AddRunStreamServer(meta("p1", "modbus", "i1"), nullptr).value();
  ServicePtr b = reg.AddDebugStreamServer(meta("p1", "modbus", "i1", "other name"), nullptr).value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->Meta, meta("p1", "modbus", "i1"));
  Result<ServicePtr> got = reg.GetServiceById("i1");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value(), a);
  EXPECT_EQ(testing::CodeOf(reg.GetServiceById("none").err), 130010012);
  EXPECT_EQ(reg.GetServiceById("none").err.Text(), "未找到运行的驱动服务");
}

// Instance ids are unique per project only: another project's stream with the same id never joins the entry.
TEST(Registry, AStreamOfAnotherProjectWithTheSameIdIsRefused) {
  DriverService reg;
  ServicePtr a = reg.AddRunStreamServer(meta("p1", "modbus", "i1"), nullptr).value();
  Result<ServicePtr> other = reg.AddStartStreamServer(meta("p2", "modbus", "i1"), nullptr);
  ASSERT_TRUE(other.err);
  EXPECT_TRUE(errors::Is(other.err, ErrOtherProject));
  EXPECT_EQ(apiclient::api::ToStatus(other.err).error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(reg.Services().size(), 1u);
  EXPECT_EQ(a->Meta.ProjectId, "p1");

  // Every look-up made for a project sees its own entries only.
  EXPECT_FALSE(reg.GetServiceInProject("p1", "i1").err);
  EXPECT_EQ(testing::CodeOf(reg.GetServiceInProject("p2", "i1").err), 130010012);
  EXPECT_EQ(reg.ServiceMap("p1").size(), 1u);
  EXPECT_TRUE(reg.ServiceMap("p2").empty());
  EXPECT_TRUE(reg.Drivers("p2").empty());
  EXPECT_EQ(testing::CodeOf(reg.GetService("p2", "modbus").err), 130010012);

  // Once the first project's entry is gone, the other project's instance may connect.
  reg.DeleteService("i1");
  Result<ServicePtr> now = reg.AddStartStreamServer(meta("p2", "modbus", "i1"), nullptr);
  ASSERT_FALSE(now.err) << now.err.Text();
  EXPECT_EQ(now.value()->Meta.ProjectId, "p2");
}

TEST(Registry, ListsAndLookupsByProjectAndDriver) {
  DriverService reg;
  ASSERT_FALSE(reg.AddRunStreamServer(meta("p1", "modbus", "i1", "m"), nullptr).err);
  ASSERT_FALSE(reg.AddRunStreamServer(meta("p1", "modbus", "i2", "m"), nullptr).err);
  ASSERT_FALSE(reg.AddRunStreamServer(meta("p2", "modbus", "i3", ""), nullptr).err);
  auto drivers = reg.Drivers("p1");
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0], (entity::Driver{"modbus", "m"}));
  EXPECT_EQ(drivers[1], (entity::Driver{"modbus", "m"}));
  EXPECT_EQ(reg.Drivers("p2"), (std::vector<entity::Driver>{{"modbus", ""}}));
  EXPECT_TRUE(reg.Drivers("p3").empty());
  auto ids = reg.Services();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"i1", "i2", "i3"}));
  Result<ServicePtr> any = reg.GetService("p1", "modbus");
  ASSERT_FALSE(any.err);
  EXPECT_EQ(any.value()->Meta.ProjectId, "p1");
  EXPECT_EQ(testing::CodeOf(reg.GetService("p1", "opc").err), 130010012);
  EXPECT_EQ(reg.ServiceMap().size(), 3u);
}

TEST(Registry, DetachRemovesOnlyTheEntryItAttached) {
  DriverService reg;
  ServicePtr old_entry = reg.AddRunStreamServer(meta("p", "d", "i"), nullptr).value();
  EXPECT_EQ(reg.Detach<StreamKind::kRun>(old_entry, nullptr), DriverService::Detached::kRemoved);
  EXPECT_TRUE(old_entry->Closed());
  EXPECT_TRUE(reg.GetServiceById("i").err);

  // The instance reconnected; a late end of the old connection leaves the fresh entry alone.
  ServicePtr fresh = reg.AddRunStreamServer(meta("p", "d", "i"), nullptr).value();
  EXPECT_EQ(reg.Detach<StreamKind::kRun>(old_entry, nullptr), DriverService::Detached::kGone);
  Result<ServicePtr> got = reg.GetServiceById("i");
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value(), fresh);
  EXPECT_FALSE(fresh->Closed());

  reg.DeleteService("unknown");
  reg.DeleteService("i");
  EXPECT_TRUE(fresh->Closed());
  EXPECT_EQ(reg.Services().size(), 0u);
}

// A stream opened before its entry went (still being set up then) gets no entry; one opened after does.
TEST(Registry, AStreamOpenedBeforeTheRemovalGetsNoEntry) {
  struct Case {
    const char* name;
    void (*remove)(DriverService&, const ServicePtr&);
  };
  const Case cases[] = {
      {"detach", [](DriverService& r, const ServicePtr& e) { (void)r.Detach<StreamKind::kRun>(e, nullptr); }},
      {"delete", [](DriverService& r, const ServicePtr&) { r.DeleteService("i"); }},
  };
  for (const auto& c : cases) {
    DriverService reg;
    ServicePtr e = reg.AddRunStreamServer(meta("p", "d", "i"), nullptr).value();
    const uint64_t before = NextStreamMark();
    c.remove(reg, e);
    Result<ServicePtr> late = reg.Add<StreamKind::kDebug>(meta("p", "d", "i"), nullptr, before);
    EXPECT_EQ(apiclient::api::ToStatus(late.err).error_code(), grpc::StatusCode::ABORTED) << c.name;
    EXPECT_EQ(reg.Services().size(), 0u) << c.name;
    // Other instances are not affected.
    EXPECT_FALSE(reg.Add<StreamKind::kDebug>(meta("p", "d", "other"), nullptr, before).err) << c.name;
    const uint64_t after = NextStreamMark();
    Result<ServicePtr> fresh = reg.Add<StreamKind::kDebug>(meta("p", "d", "i"), nullptr, after);
    ASSERT_FALSE(fresh.err) << c.name;
    EXPECT_NE(fresh.value(), e) << c.name;
    EXPECT_TRUE(reg.Add<StreamKind::kRun>(meta("p", "d", "i"), nullptr, before).err) << c.name;
  }
}

// Stream ends that no call carries: enough for the registry, which asks only whether a stream is over and when it
// was opened, and ends the streams it drops.
class FakeStream final : public StreamOf<StreamKind::kRun> {
 public:
  Error Send(pb::RunRequest) override { return errors::Plain("no call"); }
  void Close(const Error&) override { ended_ = true; }
  bool Ended() const override { return ended_; }
  const std::string& Peer() const override { return peer_; }
  uint64_t Opened() const { return opened_; }

 private:
  const uint64_t opened_ = NextStreamMark();
  const std::string peer_ = "ipv4:127.0.0.1:1";
  std::atomic<bool> ended_{false};
};

class Streams {
 public:
  std::shared_ptr<FakeStream> Open() { return std::make_shared<FakeStream>(); }
};

// A stream that is over before it attaches (its driver cancelled it while its set-up waited) never enters an entry,
// so its end removes nothing and refuses none of the streams still being set up; and the end of an old stream whose
// slot a newer one took leaves the newer one's entry whole.
TEST(Registry, AStreamThatHasEndedNeitherEntersNorRemovesAnEntryItDoesNotOwn) {
  Streams streams;
  const MetaData m = meta("p", "d", "i");
  DriverService reg;
  std::shared_ptr<FakeStream> ended = streams.Open();
  ended->Close(errors::Plain("cancelled"));
  ASSERT_TRUE(ended->Ended());
  Result<ServicePtr> none = reg.Add<StreamKind::kRun>(m, ended, ended->Opened());
  EXPECT_EQ(apiclient::api::ToStatus(none.err).error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(reg.Services().size(), 0u);

  // Into an entry that newer streams hold: refused, and its end leaves that entry and their set-up alone.
  std::shared_ptr<FakeStream> settingUp = streams.Open();
  ServicePtr live = reg.AddDebugStreamServer(m, nullptr).value();
  EXPECT_TRUE(reg.Add<StreamKind::kRun>(m, ended, ended->Opened()).err);
  EXPECT_EQ(live->GetRunStreamServer(), nullptr);
  EXPECT_NE(reg.Detach<StreamKind::kRun>(live, ended.get()), DriverService::Detached::kRemoved);
  EXPECT_FALSE(live->Closed());
  Result<ServicePtr> joined = reg.Add<StreamKind::kRun>(m, settingUp, settingUp->Opened());
  ASSERT_FALSE(joined.err) << joined.err.Text();
  EXPECT_EQ(joined.value(), live);

  // A stream of the entry that is over when a later stream attaches leaves its slot then, and its end removes
  // nothing.
  std::shared_ptr<FakeStream> over = streams.Open();
  ASSERT_FALSE(reg.Add<StreamKind::kRun>(m, over, over->Opened()).err);
  EXPECT_TRUE(settingUp->Ended()) << "the replaced stream is ended";
  over->Close(errors::Plain("cancelled"));
  ASSERT_FALSE(reg.AddStartStreamServer(m, nullptr).err);
  EXPECT_EQ(live->GetRunStreamServer(), nullptr);
  EXPECT_EQ(reg.Detach<StreamKind::kRun>(live, over.get()), DriverService::Detached::kEvicted);
  EXPECT_FALSE(live->Closed());
  settingUp = streams.Open();
  ASSERT_FALSE(reg.Add<StreamKind::kRun>(m, settingUp, settingUp->Opened()).err);

  // An old stream's end after a newer one took its slot.
  std::shared_ptr<FakeStream> newer = streams.Open();
  ASSERT_FALSE(reg.Add<StreamKind::kRun>(m, newer, newer->Opened()).err);
  EXPECT_TRUE(settingUp->Ended());
  EXPECT_EQ(reg.Detach<StreamKind::kRun>(live, settingUp.get()), DriverService::Detached::kReplaced);
  EXPECT_FALSE(live->Closed());
  EXPECT_EQ(live->GetRunStreamServer(), newer);
  EXPECT_FALSE(newer->Ended());
  EXPECT_EQ(reg.GetServiceById("i").value(), live);

  // The entry's own stream still removes it.
  EXPECT_EQ(reg.Detach<StreamKind::kRun>(live, newer.get()), DriverService::Detached::kRemoved);
  EXPECT_TRUE(live->Closed());
}

TEST(Registry, RemovalFailsTheEntrysWaitingRequests) {
  DriverService reg;
  ServicePtr e = reg.AddStartStreamServer(meta("p", "d", "i"), nullptr).value();
  auto slot = e->GetStartRequest().Add("r1");
  std::thread waiter([&] {
    pb::StartResult got;
    EXPECT_EQ(slot->Wait(Context::Background(), &got), WaitEnd::kClosed);
  });
  reg.DeleteService("i");
  waiter.join();
}

// Attach, look up, list and detach from many threads at once (run under TSan).
TEST(Registry, ConcurrentAttachLookupAndDetach) {
  DriverService reg;
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> detached{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string id = "i" + std::to_string((t + i) % 5);
        ServicePtr e = reg.AddRunStreamServer(meta("p", "d", id), nullptr).value();
        (void)reg.GetServiceById(id);
        (void)reg.Drivers("p");
        for (const auto& [k, v] : reg.ServiceMap()) (void)v->GetRunStreamServer();
        auto slot = e->GetRunRequest().Add(std::to_string(i));
        e->GetRunRequest().Delete(std::to_string(i));
        if (reg.Detach<StreamKind::kRun>(e, nullptr) == DriverService::Detached::kRemoved) ++detached;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_GT(detached.load(), 0);
  EXPECT_EQ(reg.Services().size(), 0u);
}

}  // namespace
}  // namespace dms::model
