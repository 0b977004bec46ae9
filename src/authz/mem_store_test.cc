#include "authz/mem_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "authz/test_util.h"

namespace qor::authz {
namespace {

TEST(MemStoreTest, AcceptsAnyTextAsId) {
  auto store = NewMemStore();
  Record r = testutil::SampleRecord();
  r.id = "";
  ASSERT_TRUE(store->Create(r).has_value());
  Result<Record> got = store->Get("");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->namespace_, "ns");
  EXPECT_EQ(got->schema_version, 1);

  // A text that is not a valid id is merely unknown, never malformed.
  for (const char* id :
       {"QOR-AUTHZ-X", "../etc/passwd", "qor-authz-0123456789ABCDEF0123456789abcdef"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(store->Get(id).error().message(), "authz: authorization not found");
    EXPECT_EQ(store->Consume(id, 1).error().message(), "authz: authorization not found");
    EXPECT_EQ(store->Complete(id, 1).error().message(), "authz: authorization not found");
  }
}

TEST(MemStoreTest, HandsOutCopies) {
  auto store = NewMemStore();
  Record r = testutil::SampleRecord();
  ASSERT_TRUE(store->Create(r).has_value());
  r.scope = "changed-after-create";
  Result<Record> got = store->Get(r.id);
  got->scope = "changed-copy";
  Result<Record> consumed = store->Consume(r.id, 9);
  consumed->state = "ISSUED";
  Result<Record> again = store->Get(r.id);
  EXPECT_EQ(again->scope, "booking");
  EXPECT_EQ(again->state, "CONSUMED");
}

TEST(MemStoreTest, KeepsAuditEventTextsInOrder) {
  auto store = NewMemStore();
  const std::vector<std::string> lines = {R"({"event":"issued","n":1})", R"({"event":"consumed"})",
                                          std::string("{\"\":\"a\0\xff\"}", 9), ""};
  for (const std::string& line : lines) ASSERT_TRUE(store->AppendAudit(line).has_value());
  EXPECT_EQ(store->AuditLines(), lines);
}

TEST(MemStoreTest, RetryKeysAreTheTextsThemselves) {
  auto store = NewMemStore();
  EXPECT_EQ(store->IncrRetry("a").value(), 1);
  EXPECT_EQ(store->IncrRetry("A").value(), 1);
  EXPECT_EQ(store->RetryCount("a").value(), 1);
}

// Racing threads: exactly one claim and exactly one completion win.
TEST(MemStoreTest, RacingClaimsAndCompletionsHaveOneWinner) {
  auto store = NewMemStore();
  const Record r = testutil::SampleRecord();
  ASSERT_TRUE(store->Create(r).has_value());
  constexpr int kThreads = 8;
  for (bool completing : {false, true}) {
    SCOPED_TRACE(completing ? "complete" : "consume");
    std::atomic<bool> go{false};
    std::atomic<int> wins{0}, losses{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        Result<Record> res = completing ? store->Complete(r.id, 1000 + i) : store->Consume(r.id, i);
        if (res.has_value()) {
          ++wins;
        } else if (res.error().Is(completing ? kStateConflict : kAlreadyConsumed)) {
          ++losses;
        } else {
          ++other;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(losses.load(), kThreads - 1);
    EXPECT_EQ(other.load(), 0);
  }
  EXPECT_EQ(store->Get(r.id)->state, "COMPLETED");
}

}  // namespace
}  // namespace qor::authz
