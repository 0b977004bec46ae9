// Rules every authorization store meets, run against both stores.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "authz/file_store.h"
#include "authz/mem_store.h"
#include "authz/test_util.h"
#include "platform/random.h"
#include "testing/fake_clock.h"

namespace qor::authz {
namespace {

using testutil::SampleRecord;

// One way to build a store: make gets a directory path, which the mem factory ignores and the file
// factories open a store in, returning nullptr when opening fails.
struct StoreFactory {
  const char* name;
  std::function<std::unique_ptr<Store>(const std::string& dir)> make;
};

// One fake clock for every file store in the suite; as a function-local static it is built on
// first call, not at start-up.
testing::FakeClock& TestClock() {
  static testing::FakeClock clock;
  return clock;
}

class StoreContractTest : public ::testing::TestWithParam<StoreFactory> {
 protected:
  // Each test gets its own temporary directory, so file stores never see another test's data; the
  // ASSERT turns a failed open into a test failure instead of a null dereference.
  void SetUp() override {
    store_ = GetParam().make(tmp_.Sub("store"));
    ASSERT_NE(store_, nullptr);
  }
  testutil::TempDir tmp_;
  // Declared after tmp_, so it is destroyed first and the store goes away before the directory is
  // removed.
  std::unique_ptr<Store> store_;
};

TEST_P(StoreContractTest, LifecycleMovesIssuedConsumedCompleted) {
  Record r = SampleRecord();
  // The wrong schema_version and state are deliberate: Create must store version 1 and ISSUED
  // whatever the record says.
  r.schema_version = 7;
  r.state = "BOGUS";
  ASSERT_TRUE(store_->Create(r).has_value());

  Result<Record> got = store_->Get(r.id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  Record want = r;
  want.schema_version = 1;
  want.state = "ISSUED";
  EXPECT_EQ(got.value(), want);

  // Completing an ISSUED record fails with kNotConsumed and must leave it ISSUED.
  EXPECT_TRUE(store_->Complete(r.id, 5).error().Is(kNotConsumed));
  EXPECT_EQ(store_->Get(r.id)->state, "ISSUED");

  Result<Record> consumed = store_->Consume(r.id, 100);
  ASSERT_TRUE(consumed.has_value()) << consumed.error().message();
  want.state = "CONSUMED";
  want.consumed_at = 100;
  EXPECT_EQ(consumed.value(), want);
  EXPECT_EQ(store_->Get(r.id).value(), want);

  Result<Record> again = store_->Consume(r.id, 101);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kAlreadyConsumed));
  EXPECT_EQ(again.error().message(), "authz: authorization already consumed");  // bare

  Result<Record> completed = store_->Complete(r.id, 200);
  ASSERT_TRUE(completed.has_value()) << completed.error().message();
  want.state = "COMPLETED";
  want.completed_at = 200;
  EXPECT_EQ(completed.value(), want);
  EXPECT_EQ(store_->Get(r.id).value(), want);

  Result<Record> twice = store_->Complete(r.id, 300);
  EXPECT_EQ(twice.error().message(), "authz: authorization state conflict");
  // Once completed, a claim still reports kAlreadyConsumed rather than a state conflict.
  EXPECT_TRUE(store_->Consume(r.id, 400).error().Is(kAlreadyConsumed));
  EXPECT_EQ(store_->Get(r.id).value(), want);  // first completion time kept

  // Same identity again: succeeds and leaves it COMPLETED.
  EXPECT_TRUE(store_->Create(r).has_value());
  EXPECT_EQ(store_->Get(r.id).value(), want);

  EXPECT_TRUE(store_->Close().has_value());
  EXPECT_EQ(store_->Get(r.id).value(), want);  // usable after Close
}

TEST_P(StoreContractTest, CreateComparesIdentity) {
  const Record r = SampleRecord();
  ASSERT_TRUE(store_->Create(r).has_value());

  // These members lie outside the identity, so the second Create succeeds yet keeps the stored
  // values; agent_id stays empty because SampleRecord never sets it.
  Record same = r;
  same.run_id = "run-2";
  same.decision_id = "decision_009";
  same.issued_at = 1;
  same.agent_id = "someone";
  EXPECT_TRUE(store_->Create(same).has_value());
  Result<Record> got = store_->Get(r.id);
  EXPECT_EQ(got->run_id, "run-1");
  EXPECT_EQ(got->decision_id, "decision_001");
  EXPECT_EQ(got->issued_at, 1700000000);
  EXPECT_EQ(got->agent_id, "");

  // Changing scope changes the identity but not the id, so Create fails bare with
  // kIdentityMismatch and the stored scope stays "booking".
  Record other = r;
  other.scope = "other";
  Status st = store_->Create(other);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kIdentityMismatch));
  EXPECT_EQ(st.error().message(), "authz: authorization identity mismatch");
  EXPECT_EQ(store_->Get(r.id)->scope, "booking");
}

TEST_P(StoreContractTest, UnknownIdIsNotFound) {
  const std::string id = SampleRecord().id;
  EXPECT_EQ(store_->Get(id).error().message(), "authz: authorization not found");
  EXPECT_TRUE(store_->Consume(id, 1).error().Is(kNotFound));
  EXPECT_TRUE(store_->Complete(id, 1).error().Is(kNotFound));
}

TEST_P(StoreContractTest, RetryCountsGrowByOne) {
  // The key holds a 0x1F byte; counts are kept per exact key text, and the empty key counts like
  // any other.
  const std::string key = std::string("tx-1") + '\x1f' + "cheapest";
  EXPECT_EQ(store_->RetryCount(key).value(), 0);
  EXPECT_EQ(store_->IncrRetry(key).value(), 1);
  EXPECT_EQ(store_->IncrRetry(key).value(), 2);
  EXPECT_EQ(store_->IncrRetry(key).value(), 3);
  EXPECT_EQ(store_->RetryCount(key).value(), 3);
  EXPECT_EQ(store_->RetryCount("other").value(), 0);
  EXPECT_EQ(store_->IncrRetry("").value(), 1);
}

TEST_P(StoreContractTest, OffersAuditSink) {
  AuditSink* sink = store_->AsAuditSink();
  ASSERT_NE(sink, nullptr);
  // Only checks that the sink exists and accepts one line; nothing written is read back here.
  EXPECT_TRUE(sink->AppendAudit(R"({"event":"issued"})").has_value());
}

// The name generator makes each factory's name the suffix of the test names, so a failure shows
// which store broke.
INSTANTIATE_TEST_SUITE_P(
    Stores, StoreContractTest,
    ::testing::Values(StoreFactory{"mem",
                                   [](const std::string&) -> std::unique_ptr<Store> {
                                     return NewMemStore();
                                   }},
                      StoreFactory{"file",
                                   [](const std::string& dir) -> std::unique_ptr<Store> {
                                     auto s =
                                         OpenFileStore(dir, TestClock(), platform::SystemRandom());
                                     if (!s.has_value()) return nullptr;
                                     return std::move(s).value();
                                   }},
                      StoreFactory{"file_temporary_names",
                                   [](const std::string& dir) -> std::unique_ptr<Store> {
                                     // The same file store again, opened with the system file
                                     // writer and Staging::kTemporaryName passed explicitly.
                                     auto s = OpenFileStore(
                                         dir, TestClock(), platform::SystemRandom(),
                                         platform::SystemFileWriter(), Staging::kTemporaryName);
                                     if (!s.has_value()) return nullptr;
                                     return std::move(s).value();
                                   }}),
    [](const ::testing::TestParamInfo<StoreFactory>& p) { return p.param.name; });

}  // namespace
}  // namespace qor::authz
