// Cluster routing against a real 3-node cluster: a wrong slot map repaired by MOVED, and a slot migrated while
// the client runs (ASK during the migration, MOVED after it).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "service/redisdb/client.h"
#include "service/redisdb/slots.h"
#include "tests/service/redisdb/redis_env.h"
#include "tests/support/error_matchers.h"
#include "tests/support/servers.h"

namespace dms::redisdb {
namespace {

using namespace std::chrono_literals;
using testing::Admin;
using testing::ClusterAddrs;

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    addrs_ = ClusterAddrs();
    DMS_REQUIRE_SERVER(addrs_.size() < 3, "DMS_TEST_REDIS_CLUSTER not set");
    cli_ = std::make_unique<RedisClusterClient>(addrs_, Options{});
    ASSERT_FALSE(cli_->Ping(ctx_));
  }
  void TearDown() override {
    if (cli_) {
      EXPECT_OK(cli_->Close());
    }
  }
  std::string idOf(const std::string& addr) { return Admin(addr, {"CLUSTER", "MYID"}).str; }

  Context ctx_;
  std::vector<std::string> addrs_;
  std::unique_ptr<RedisClusterClient> cli_;
};

TEST_F(Cluster, WrongSlotMapIsRepairedByMoved) {
  auto real = cli_->Slots();
  ASSERT_TRUE(real);
  ASSERT_GE(real->nodes.size(), 3u);

  // Keys on every node, written while the client believes one node holds every slot.
  std::vector<std::string> keys;
  std::set<std::string> nodes;
  for (int i = 0; nodes.size() < 3 && i < 200; ++i) {
    std::string k = "redisdb_cluster_moved:" + std::to_string(i);
    if (nodes.insert(real->NodeOf(KeySlot(k))).second) keys.push_back(k);
  }
  ASSERT_EQ(keys.size(), 3u);
  auto wrong = std::make_shared<SlotMap>();
  wrong->nodes = {real->nodes[0]};
  wrong->owner.fill(0);
  cli_->SetSlots(wrong);

  for (const auto& k : keys) ASSERT_TRUE(cli_->Set(ctx_, k, k, 0ms).ok()) << k;
  // After the redirects the client routes by the cluster's own map again.
  for (const auto& k : keys) EXPECT_EQ(cli_->Slots()->NodeOf(KeySlot(k)), real->NodeOf(KeySlot(k))) << k;

  // The pipeline follows MOVED per command, too.
  cli_->SetSlots(wrong);
  auto p = cli_->Pipeline();
  std::vector<Pending<std::string>> got;
  for (const auto& k : keys) got.push_back(p->Get(k));
  ASSERT_FALSE(p->Exec(ctx_));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(got[i]->value(), keys[i]);

  // And so does a transaction, as a whole.
  cli_->SetSlots(wrong);
  auto tx = cli_->TxPipeline();
  auto t1 = tx->Get(keys[1]);
  auto t2 = tx->Exists({keys[1]});
  ASSERT_FALSE(tx->Exec(ctx_));
  EXPECT_EQ(t1->value(), keys[1]);
  EXPECT_EQ(t2->value(), 1);

  EXPECT_EQ(cli_->Del(ctx_, keys).value(), 3);
}

// Many callers on few connections while the map is wrong: every caller waits its turn and every redirect lands.
TEST_F(Cluster, ConcurrentCallersShareSmallPools) {
  Options opt;
  opt.pool_size = 2;
  RedisClusterClient cli(addrs_, opt);
  ASSERT_FALSE(cli.Ping(ctx_));
  auto wrong = std::make_shared<SlotMap>();
  wrong->nodes = {cli.Slots()->nodes[0]};
  wrong->owner.fill(0);
  cli.SetSlots(wrong);

  constexpr int kThreads = 8, kKeys = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string k = "redisdb_cluster_conc:" + std::to_string(t) + ":" + std::to_string(i);
        if (!cli.Set(ctx_, k, i, 10s).ok() || cli.Get(ctx_, k).value() != std::to_string(i)) ++failures;
        if (cli.Del(ctx_, {k}).value() != 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_OK(cli.Close());
}

TEST_F(Cluster, TxPipelineAcrossSlotsIsRefused) {
  auto tx = cli_->TxPipeline();
  auto a = tx->Set("redisdb_cluster_tx:{a}", 1, 0ms);
  auto b = tx->Set("redisdb_cluster_tx:{b}", 1, 0ms);
  Error err = tx->Exec(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("CROSSSLOT", 0), 0u) << err.Text();
  EXPECT_TRUE(a->err);
  EXPECT_EQ(cli_->Exists(ctx_, {"redisdb_cluster_tx:{a}", "redisdb_cluster_tx:{b}"}).value(), 0);
}

// Moves one slot between two masters the way a resharding does, and back again at the end.
class Migration {
 public:
  Migration(std::string from, std::string to, int slot, std::vector<std::string> all)
      : from_(std::move(from)), to_(std::move(to)), slot_(std::to_string(slot)), all_(std::move(all)) {}

  void Start() {
    Admin(to_, {"CLUSTER", "SETSLOT", slot_, "IMPORTING", Admin(from_, {"CLUSTER", "MYID"}).str});
    Admin(from_, {"CLUSTER", "SETSLOT", slot_, "MIGRATING", Admin(to_, {"CLUSTER", "MYID"}).str});
  }
  // Moves the keys of the slot still on the source, then gives the slot to the target everywhere.
  void Finish() {
    Reply keys = Admin(from_, {"CLUSTER", "GETKEYSINSLOT", slot_, "1000"});
    if (keys.kind == Reply::Kind::kArray && !keys.elements.empty()) {
      std::string host;
      int port = 0;
      SplitAddr(to_, host, port);
      std::vector<std::string> mig{"MIGRATE", host, std::to_string(port), "", "0", "5000", "KEYS"};
      for (const auto& k : keys.elements) mig.push_back(k.str);
      Admin(from_, mig);
    }
    std::string id = Admin(to_, {"CLUSTER", "MYID"}).str;
    Admin(to_, {"CLUSTER", "SETSLOT", slot_, "NODE", id});
    Admin(from_, {"CLUSTER", "SETSLOT", slot_, "NODE", id});
    for (const auto& a : all_) {
      if (a != from_ && a != to_) Admin(a, {"CLUSTER", "SETSLOT", slot_, "NODE", id});
    }
  }
  Migration Reverse() const { return Migration(to_, from_, std::stoi(slot_), all_); }

 private:
  std::string from_, to_, slot_;
  std::vector<std::string> all_;
};

TEST_F(Cluster, MigratedSlotIsFollowedByAskThenMoved) {
  const std::string old_key = "{redisdb_cluster_migrate}old", new_key = "{redisdb_cluster_migrate}new";
  const int slot = KeySlot(old_key);
  auto m = cli_->Slots();
  const std::string from = m->NodeOf(slot);
  std::string to;
  for (const auto& n : m->nodes) {
    if (n != from) to = n;
  }
  ASSERT_FALSE(to.empty());

  ASSERT_TRUE(cli_->Set(ctx_, old_key, "old", 0ms).ok());
  Migration mig(from, to, slot, m->nodes);
  struct Restore {
    Migration back;
    bool armed = false;
    ~Restore() {
      if (armed) {
        back.Start();
        back.Finish();
      }
    }
  } restore{mig.Reverse()};

  mig.Start();
  // While migrating: a key still on the source is served there; a new key goes to the target through ASK.
  EXPECT_EQ(cli_->Get(ctx_, old_key).value(), "old");
  ASSERT_TRUE(cli_->Set(ctx_, new_key, "new", 0ms).ok());
  EXPECT_EQ(cli_->Get(ctx_, new_key).value(), "new");
  EXPECT_EQ(Admin(to, {"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)}).integer, 1);
  auto p = cli_->Pipeline();
  auto pnew = p->Get(new_key);
  auto pold = p->Get(old_key);
  ASSERT_FALSE(p->Exec(ctx_));
  EXPECT_EQ(pnew->value(), "new");
  EXPECT_EQ(pold->value(), "old");

  mig.Finish();
  restore.armed = true;
  // The client still routes the slot to the source, which now answers MOVED.
  EXPECT_EQ(cli_->Slots()->NodeOf(slot), from);
  EXPECT_EQ(cli_->Get(ctx_, old_key).value(), "old");
  EXPECT_EQ(cli_->Slots()->NodeOf(slot), to);
  auto tx = cli_->TxPipeline();
  auto both = tx->Exists({old_key, new_key});
  ASSERT_FALSE(tx->Exec(ctx_));
  EXPECT_EQ(both->value(), 2);

  EXPECT_EQ(cli_->Del(ctx_, {old_key, new_key}).value(), 2);
}

}  // namespace
}  // namespace dms::redisdb
