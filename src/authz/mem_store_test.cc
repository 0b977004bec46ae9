/*
 * Drives the in-memory store through its public calls. Records go in by Create and come back from
 * Get, Consume and Complete as fresh copies. Audit texts and member lists go in by AppendAudit and
 * AppendAuditEvent and come back from AuditLines. Retry counts grow by IncrRetry. Inputs aim at
 * the edges of the packing, and one test races eight threads on a single record.
 */
#include "authz/mem_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "authz/test_util.h"

namespace qor::authz {
namespace {

TEST(MemStoreTest, AcceptsAnyTextAsId) {
  auto store = NewMemStore();
  Record r = testutil::SampleRecord();
  // The empty text is a key like any other, and Get returns the schema version that Create
  // stamped, expected here to be 1.
  r.id = "";
  ASSERT_TRUE(store->Create(r).has_value());
  Result<Record> got = store->Get("");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->namespace_, "ns");
  EXPECT_EQ(got->schema_version, 1);

  // Ids of any length that share their starts or ends are told apart.
  const std::vector<std::string> ids = {"a",
                                        "b",
                                        "ab",
                                        "12345678",
                                        "x-12345678",
                                        "y-12345678",
                                        "qor-authz-0123456789abcdef0123456789abcdef",
                                        "qor-authz-1123456789abcdef0123456789abcdef",
                                        "qor-authz-0123456789abcdef0123456789abcdee"};
  // The ids test each step of IdOrder: different sizes; equal size with equal last eight bytes
  // ("x-12345678" and "y-12345678"), which only the full compare tells apart; and ids that differ
  // in the tail alone. A distinct scope per id shows which record Get found.
  for (size_t i = 0; i < ids.size(); ++i) {
    r.id = ids[i];
    r.scope = "scope-" + std::to_string(i);
    ASSERT_TRUE(store->Create(r).has_value());
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    Result<Record> one = store->Get(ids[i]);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->scope, "scope-" + std::to_string(i));
  }

  // A text that is not a valid id is merely unknown, never malformed.
  for (const char* id :
       {"QOR-AUTHZ-X", "../etc/passwd", "qor-authz-0123456789ABCDEF0123456789abcdef"}) {
    SCOPED_TRACE(id);
    // No id pattern is checked, so such text is simply absent, and all three calls report not
    // found.
    EXPECT_EQ(store->Get(id).error().message(), "authz: authorization not found");
    EXPECT_EQ(store->Consume(id, 1).error().message(), "authz: authorization not found");
    EXPECT_EQ(store->Complete(id, 1).error().message(), "authz: authorization not found");
  }
}

TEST(MemStoreTest, HandsOutCopies) {
  auto store = NewMemStore();
  Record r = testutil::SampleRecord();
  ASSERT_TRUE(store->Create(r).has_value());
  // The store holds packed bytes, so later edits to r or to the returned copies leave it
  // unchanged; "booking" is the sample's scope.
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
  // The texts cover: an unknown key; NUL and 0xFF, kept raw; the empty text; all 22 keys in code
  // order, one also inside a quoted value, coded yet unpacked the same; escaped quotes and a space
  // before a colon; raw bytes equal to codes 1 and 22; key ends at varied offsets from the 16-byte
  // vector steps; control bytes 0x16 and 0x1F after a known key, forcing the line raw; and 70000
  // bytes, more than one 64 KiB block.
  const std::vector<std::string> lines = {
      R"({"event":"issued","n":1})",
      R"({"event":"consumed"})",
      std::string("{\"\":\"a\0\xff\"}", 9),
      "",
      R"({"action_fingerprint":"sha256:ab","agent_id":"","auth_state":"ISSUED","authorization_id":"qor-authz-1","constraint":"rank","consumed_at":0,"decision_id":"decision_001","event":"issued","evidence_fingerprint":"e","evidence_provider_id":"","evidence_ref":"e","evidence_request_fingerprint":"","evidence_subject":"","evidence_trust":"","executed_at":0,"issued_at":1700000000,"proposed_params_redacted":"{\"event\":\"x\"}","run_id":"r","scope":"s","tool":"t","transaction_id":"tx","verdict":"ALLOW"})",
      R"({"scope":"\"scope\":","tool\"":"tool","verdict" :1,"x":"\\"}"event":)",
      std::string("\x01\x16\x17\"\x02\0\"event\":\"\\\x03", 15),
      R"({"evidence_subject":"0123456789abcdef\\\"run_id\":\\","run_id":"0123456789abcdefghij\"x","tool":"t"})",
      std::string(30, 'a') + "\"run_id\":\x16\x1f\"tool\":" + std::string(20, 'b'),
      "\"unterminated \\",
      std::string(70000, 'x'),
  };
  for (const std::string& line : lines) ASSERT_TRUE(store->AppendAudit(line).has_value());
  // Every text must come back byte for byte and in arrival order, across the small first block and
  // the later ones.
  EXPECT_EQ(store->AuditLines(), lines);
}

TEST(MemStoreTest, KeepsAuditEventsGivenByMembersAsTheirText) {
  // An event given by its members reads back as its text; events given either
  // way keep their order.
  const std::string redacted = R"({"amount":100,"memo":"<a&b>\u2028"})";
  // Members marked true carry integers, the rest texts. The first event skips some codes, so
  // lookups beyond the next-key guess run. The third holds an empty key, a key with a quote and a
  // value that looks like a key, none of them coded. The last event is empty.
  const std::vector<std::vector<AuditMember>> events = {
      {{"action_fingerprint", "sha256:ab"},
       {"agent_id", ""},
       {"consumed_at", {}, 0, true},
       {"event", "issued"},
       {"executed_at", {}, -1700000000, true},
       {"issued_at", {}, int64_t{1} << 53, true},
       {"proposed_params_redacted", redacted},
       {"run_id", "r\n\x01\xff"},
       {"verdict", "ALLOW"}},
      {{"event", "consumed"}, {"issued_at", {}, (int64_t{1} << 53) + 1, true}},
      {{"", "empty key"}, {"event\"", "x"}, {"not_a_key", "\"run_id\":"}, {"tool", "t"}},
      {},
  };
  auto store = NewMemStore();
  std::vector<std::string> want;
  for (const std::vector<AuditMember>& members : events) {
    ASSERT_TRUE(store->AppendAuditEvent(members).has_value());
    want.push_back(AuditEventText(members));
    // The same text plus a space goes through AppendAudit, so the two paths alternate and the
    // packed member form must unpack to exactly what AuditEventText writes.
    ASSERT_TRUE(store->AppendAudit(want.back() + " ").has_value());
    want.push_back(want.back() + " ");
  }
  EXPECT_EQ(store->AuditLines(), want);
  EXPECT_EQ(
      want[0],
      R"({"action_fingerprint":"sha256:ab","agent_id":"","consumed_at":0,"event":"issued",)"
      R"("executed_at":-1700000000,"issued_at":9007199254740992,)"
      R"("proposed_params_redacted":"{\"amount\":100,\"memo\":\"\u003ca\u0026b\u003e\\u2028\"}",)"
      R"("run_id":"r\n\u0001\ufffd","verdict":"ALLOW"})");
  // want[2] is the second event's text, where 2^53 + 1 is expected to read 9007199254740992.
  EXPECT_EQ(want[2], R"({"event":"consumed","issued_at":9007199254740992})");
}

TEST(MemStoreTest, KeepsEveryRecordFieldExactly) {
  auto store = NewMemStore();
  Record r;
  r.id = "qor-authz-0123";
  r.namespace_ = "ns";
  r.run_id = "run";
  r.decision_id = "decision_001";
  r.transaction = "tx";
  // A scope with NUL bytes, negative values and both int64 limits must all survive packing.
  r.scope = std::string("sc\0pe", 6);
  r.agent_id = "agent";
  r.constraint = "rank";
  r.action_fp = "sha256:" + std::string(64, 'a');
  r.evidence_fp = "sha256:" + std::string(64, 'b');
  r.observed_at = -5;
  r.expires_at = INT64_MAX;
  r.max_age_sec = INT64_MIN;
  r.issued_at = 1700000000;
  ASSERT_TRUE(store->Create(r).has_value());
  // Create stores kSchemaVersion and ISSUED whatever r held.
  r.schema_version = kSchemaVersion;
  r.state = "ISSUED";
  EXPECT_EQ(store->Get(r.id).value(), r);
  r.state = "CONSUMED";
  r.consumed_at = 1700000001;
  EXPECT_EQ(store->Consume(r.id, 1700000001).value(), r);
  r.state = "COMPLETED";
  r.completed_at = -1;
  EXPECT_EQ(store->Complete(r.id, -1).value(), r);
  EXPECT_EQ(store->Get(r.id).value(), r);
  // This is accepted because the six identity fields still match, though state and times now
  // differ.
  EXPECT_TRUE(store->Create(r).has_value());  // the same identity again
}

TEST(MemStoreTest, RetryKeysAreTheTextsThemselves) {
  auto store = NewMemStore();
  // Counts start at 0, and keys are compared as exact bytes, so "a" and "A" count apart.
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
    // All threads spin on go so that they call together; the lock makes each check-and-set whole,
    // so only one wins.
    std::atomic<bool> go{false};
    std::atomic<int> wins{0}, losses{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // Losers of the Complete round find COMPLETED, hence kStateConflict rather than
        // kNotConsumed.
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
