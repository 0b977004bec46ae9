#include "authz/mem_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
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

TEST(MemStoreTest, KeepsAuditEventsInOrder) {
  auto store = NewMemStore();
  AuditEvent first{{"event", json::Value::String("issued")}, {"n", json::Value::Number(1)}};
  AuditEvent second{{"event", json::Value::String("consumed")}};
  ASSERT_TRUE(store->AppendAudit(first).has_value());
  ASSERT_TRUE(store->AppendAudit(second).has_value());
  std::vector<AuditEvent> got = store->Audit();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1], second);
  // An event that no writer could encode is kept as it is; nothing fails.
  EXPECT_TRUE(store->AppendAudit({{"x", json::Value::Number(std::nan(""))}}).has_value());
  EXPECT_EQ(store->Audit().size(), 3u);
}

// The store keeps events in its own encoding; what Audit returns must be the
// very values appended, whatever their shape.
TEST(MemStoreTest, AuditReturnsEveryValueExactly) {
  using json::Member;
  using json::Value;
  Value deep = Value::Array();
  for (int i = 0; i < 100000; ++i) {  // far deeper than a recursive codec survives
    Value outer = Value::Array();
    outer.array().push_back(std::move(deep));
    deep = std::move(outer);
  }
  const std::vector<std::pair<const char*, Value>> cases = {
      {"null", Value()},
      {"bools", Value::Array({Value::Bool(true), Value::Bool(false)})},
      {"double", Value::Number(-0.0)},
      {"number text", Value::NumberText("12345678901234567890")},
      {"bytes", Value::String(std::string("a\0\xff\xe2\x82", 5))},
      {"empty containers", Value::Array({Value::Array(), Value::Object()})},
      {"nested", Value::Object({Member{"k", Value::Array({Value::String("v"), Value()})},
                                Member{"k", Value::Object({Member{"", Value::Number(1.5)}})}})},
      {"deep", deep},
  };
  auto store = NewMemStore();
  std::vector<AuditEvent> appended;
  for (const auto& [name, value] : cases) {
    AuditEvent e{{"event", Value::String(name)}, {"value", value}, {"", Value()}};
    appended.push_back(e);
    ASSERT_TRUE(store->AppendAudit(std::move(e)).has_value());
  }
  ASSERT_TRUE(store->AppendAudit({}).has_value());
  appended.emplace_back();
  std::vector<AuditEvent> got = store->Audit();
  ASSERT_EQ(got.size(), appended.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], appended[i]);
  }
  // Equality compares numbers by value; the form they are held in stays too.
  EXPECT_FALSE(got[2].at("value").has_number_text());
  EXPECT_TRUE(std::signbit(got[2].at("value").number_double()));
  EXPECT_EQ(got[3].at("value").number_text(), "12345678901234567890");

  ASSERT_TRUE(store->AppendAudit({{"x", Value::Number(std::nan(""))}}).has_value());
  EXPECT_TRUE(std::isnan(store->Audit().back().at("x").number_double()));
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
