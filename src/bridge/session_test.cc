/*
 * Tests the session command loop end to end. SessionLoop::HandleLine takes one line and returns at
 * most one reply line, and RunSession drives such a loop over an Input and an Output. The fixture
 * supplies a fake clock and a counting random source, so decision ids, timestamps and run ids come
 * out the same on every run, and the exact replies can be compared. Governed actions follow start,
 * check, consume, record, status and finish, with authorizations held in memory or, when a
 * directory is given, in a store that writes audit.jsonl there. The stream tests check framing,
 * decoding and when replies are handed on relative to reads.
 */
#include "bridge/session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "authz/record.h"
#include "base/json/reader.h"
#include "base/strings.h"
#include "bridge/reply.h"
#include "bridge/session_cmd.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "supervise/model.h"
#include "testing/fake_clock.h"

namespace qor::bridge {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Random source whose bytes count up, so any value derived from it is reproducible from one run to
// the next.
class CountingRandom final : public platform::RandomSource {
 public:
  // Each byte is the low 8 bits of the running counter, and the count carries over between calls:
  // a first Fill of 3 bytes gives 01 02 03, and the next call starts at 04. It never returns an
  // error.
  Status Fill(void* buf, size_t n) override {
    auto* p = static_cast<unsigned char*>(buf);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(next_++);
    return OkStatus();
  }

 private:
  // Starts at 1, so the first byte handed out is 1. Being unsigned, it wraps without undefined
  // behaviour, and the cast makes 256 come out as byte 0.
  unsigned next_ = 1;
};

// Start time of the fake clock in nanoseconds. With no run_id, start names the run "ext-run-"
// followed by these digits, and run timestamps keep the fraction .123456789.
constexpr int64_t kStartNanos = 1'700'000'000'123'456'789;
// Whole seconds of kStartNanos. It is also the evidence observed time, so evidence is 0 s old at
// the first check, and it is the issued_at_unix that replies show.
constexpr int64_t kStart = 1'700'000'000;

// Members of the hello reply without their braces, so that tests can wrap them as a hello reply or
// append ",run_id" to build a start reply. Keys are in sorted order, as the loop writes them.
constexpr char kHelloMembers[] =
    R"("bridge":"qor-bridge","capabilities":["supervision","action_binding","consume",)"
    R"("authorization_id","namespace","transaction_isolation","freshness","durable_authz",)"
    R"("trusted_provider","status_reconcile","audit"],"ok":true,"protocol_version":1)";

// Evidence under which option "a" is the requested rank-1 option.
constexpr char kEvidence[] =
    R"({"options":[{"id":"a","price":100,"is_direct":true},{"id":"b","price":200}],)"
    R"("requested_rank":1,"evidence_complete":true,"meta":{"observed_at_unix":1700000000}})";

// Start that turns supervision on with the exact value "experimental", which check requires before
// it does anything else.
std::string StartLine() {
  return R"({"cmd":"start","run_id":"r1","task":"t","task_type":"ranking","supervision":"experimental"})";
}

// Check proposing to book `option`. `extra` is spliced in after the evidence and must begin with a
// comma, e.g. ,"namespace":"ns-b". transaction_id is sent with spaces around it, yet replies and
// DerivedFor use "tx1", so check trims it. The api_key field lets tests see redaction.
std::string CheckLine(std::string_view option, std::string_view extra = "") {
  return StrCat({R"({"cmd":"check","action":"book","tool":"booker","constraint":"rank",)",
                 R"("scope":"trip-1","transaction_id":" tx1 ","agent_id":"ag",)",
                 R"("proposed":{"kind":"book","option":")", option,
                 R"(","fields":{"n":1,"api_key":"s3"}},"evidence":)", kEvidence, extra, "}"});
}

// The fingerprints and id "check" derives for CheckLine(option).
struct Derived {
  // Fingerprint of the proposed action. It does not depend on the namespace, so checks in other
  // namespaces share it.
  std::string action_fp;
  std::string evidence_fp;
  // Authorization id, which check replies also give as the idempotency key.
  std::string auth_id;
};

// Rebuilds, as model objects, the action and evidence that CheckLine(option) sends, and
// fingerprints them the same way, so expected replies need no hard-coded hash text. `ns` is the
// namespace that CheckLine's `extra` may set; two checks that differ only in namespace get
// different ids.
Derived DerivedFor(std::string_view option, std::string_view ns = "") {
  supervise::ProposedAction a;
  a.kind = "book";
  a.option = std::string(option);
  a.fields.emplace("n", json::Value::Number(1));
  a.fields.emplace("api_key", json::Value::String("s3"));
  supervise::Evidence e;
  // "b" has no is_direct in kEvidence, so the false here has to agree with the decoder's default,
  // or the evidence fingerprints differ.
  e.options = {{"a", 100, true}, {"b", 200, false}};
  e.requested_rank = 1;
  e.evidence_complete = true;
  e.meta.observed_at_unix = kStart;
  Derived d;
  d.action_fp = supervise::Fingerprint(a);
  d.evidence_fp = supervise::Fingerprint(e);
  // The id depends on namespace, trimmed transaction, scope, constraint and both fingerprints, so
  // changing any value in CheckLine changes the expected id.
  d.auth_id = authz::ID(ns, "tx1", "trip-1", "rank", d.action_fp, d.evidence_fp);
  return d;
}

// Fixture sharing one fake clock and random source with every loop it builds, and removing the
// directories it creates.
class SessionTest : public ::testing::Test {
 protected:
  // An empty dir keeps authorizations in memory; a path opens a durable store there. Tests advance
  // clock_ after building a loop and expect later timestamps, so the loop sees the fixture's clock
  // as it moves.
  SessionEnv Env(std::string dir = "") { return SessionEnv{std::move(dir), clock_, random_}; }

  // Feeds the whole input through the stream loop and returns its output.
  std::string RunStream(std::string_view input, std::string dir = "") {
    platform::StringInput in{std::string(input)};
    platform::StringOutput out;
    // RunSession reads until the input ends or a finish ends the loop, so lines after a finish are
    // never answered.
    RunSession(in, out, Env(std::move(dir)));
    return out.str();
  }

  // One reply of a loop, without its line feed ("" for no reply).
  static std::string Send(SessionLoop& loop, std::string_view line) {
    // nullopt means the line got no reply, as for a blank line; Send turns that into "".
    std::optional<std::string> reply = loop.HandleLine(line);
    if (!reply.has_value()) return "";
    EXPECT_EQ(reply->back(), '\n');
    // The only line feed must be the last byte, so each reply is exactly one JSON line.
    EXPECT_EQ(reply->find('\n'), reply->size() - 1);
    reply->pop_back();
    return *reply;
  }

  // mkdtemp replaces the X's in place in tmpl's buffer, so tmpl then names the new directory. Each
  // call makes a distinct directory and records it for TearDown.
  std::filesystem::path TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-session-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    dirs_.push_back(tmpl);
    return tmpl;
  }

  // Removes every directory made by TempDir, together with any store or audit files written into
  // it.
  void TearDown() override {
    for (const auto& d : dirs_) std::filesystem::remove_all(d);
  }

  // Tests move it forward with Advance in nanoseconds: 5'000'000'000 is 5 s, so a consume after
  // that shows consumed_at_unix kStart+5.
  testing::FakeClock clock_{kStartNanos};
  CountingRandom random_;
  std::vector<std::filesystem::path> dirs_;
};

// Each case is a whole input stream for a fresh loop. Lines made only of space characters, ASCII
// or Unicode, give no reply; a line may end in CRLF or in no line feed; space around the JSON is
// trimmed. Key names are matched case-folded but values are not, so "Hello" is an unknown cmd. A
// null line decodes to an empty cmd. A finish with no session still ends the loop, so the hello
// after it gets nothing. A start reply echoes run_id as sent, spaces included.
TEST_F(SessionTest, FramingAnswersEveryNonBlankLineOnce) {
  const std::string hello = StrCat({"{", kHelloMembers, "}\n"});
  struct Case {
    std::string name;
    std::string input;
    std::string output;
  } cases[] = {
      {"blank lines give nothing", " \t\n\n\r\n\xE2\x80\x83\n", ""},
      {"last line without line feed", R"({"cmd":"hello"})", hello},
      {"CRLF and surrounding Unicode space",
       "\xC2\xA0{\"cmd\":\"hello\"}\r\n{\"cmd\":\"hello\"}\xE3\x80\x80\n", hello + hello},
      {"key names fold, values do not",
       R"({"CMD":"hello"})"
       "\n"
       R"({"cmd":"Hello"})",
       hello + "{\"error\":\"unknown cmd: Hello\"}\n"},
      {"null line is an empty command", "null\n", "{\"error\":\"unknown cmd: \"}\n"},
      {"finish without session ends the loop", "{\"cmd\":\"finish\"}\n{\"cmd\":\"hello\"}\n",
       "{\"error\":\"no active session; send {\\\"cmd\\\":\\\"start\\\"} first\"}\n"},
      {"session command before start, then start works",
       "{\"cmd\":\"check\"}\n{\"cmd\":\"start\",\"run_id\":\" r1 \"}\n",
       StrCat({"{\"error\":\"no active session; send {\\\"cmd\\\":\\\"start\\\"} first\"}\n{",
               kHelloMembers, ",\"run_id\":\" r1 \"}\n"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each RunStream builds a new loop, so no case sees state left by another.
    EXPECT_EQ(RunStream(c.input), c.output);
  }
}

// Each bad line goes to a fresh loop, must get exactly one "bad command json" reply, and that loop
// must then still accept a start. The bad lines cover two values on one line, trailing text,
// non-object top levels, truncated and deeply nested input, wrong member types, an integer one
// past the int64 range, a number beyond double range, and a byte-order mark before the object.
TEST_F(SessionTest, MalformedLinesGetOneErrorReplyAndTheSessionGoesOn) {
  // 100,000 open brackets that never close; the line is refused like any other malformed line, and
  // the loop goes on.
  const std::string deep(100'000, '[');
  // A valid hello carrying a 3 MiB string under an unknown key, far past the 17 KiB that BothWays
  // pads beyond, so this exercises the long-line decoding path and must still be answered.
  const std::string huge = StrCat({R"({"cmd":"hello","x":")", std::string(3 << 20, 'x'), "\"}"});
  const std::vector<std::string> bad = {
      "{\"cmd\":\"hello\"} {\"cmd\":\"hello\"}",
      "{\"cmd\":\"hello\"} x",
      "5",
      "[]",
      "\"x\"",
      "{",
      deep,
      "{\"cmd\":\"start\",\"budget\":\"4\"}",
      "{\"cmd\":\"record\",\"input_tokens\":1.5}",
      "{\"cmd\":\"start\",\"budget\":9223372036854775808}",
      "{\"cmd\":\"record\",\"cost\":1e400}",
      "{\"cmd\":\"check\",\"proposed\":{\"option\":5}}",
      "\xEF\xBB\xBF{\"cmd\":\"hello\"}",
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line.substr(0, 60));
    SessionLoop loop(Env());
    EXPECT_THAT(Send(loop, line), StartsWith("{\"error\":\"bad command json: "));
    // Shows the loop survived the bad line: a start then works normally.
    EXPECT_THAT(Send(loop, StartLine()), HasSubstr("\"run_id\":\"r1\""));
  }
  SessionLoop loop(Env());
  // A byte that is not valid UTF-8 does not make the line bad JSON; it is echoed as the
  // replacement character U+FFFD (EF BF BD) in the unknown-cmd error.
  EXPECT_THAT(Send(loop, "{\"cmd\":\"x\xFF\"}"), "{\"error\":\"unknown cmd: x\xEF\xBF\xBD\"}");
  EXPECT_THAT(Send(loop, huge), HasSubstr("\"ok\":true"));
}

// With no run_id, start derives one from the clock: "ext-run-" plus kStartNanos.
TEST_F(SessionTest, StartDefaultsTheRunIdToTheStartTime) {
  SessionLoop loop(Env());
  EXPECT_EQ(Send(loop, R"({"cmd":"start"})"),
            StrCat({"{", kHelloMembers, ",\"run_id\":\"ext-run-1700000000123456789\"}"}));
}

// Each case meets the earliest refusal and no later one. The supervision switch is tested first,
// even for a bare check; a blank scope is refused before the unknown constraint "nope" is looked
// at; the constraint name is case-sensitive ("Rank"); missing or null evidence comes next; and the
// rank screen refuses requested_rank 0 before any options are read. Every case uses an in-memory
// store.
TEST_F(SessionTest, CheckRefusesInItsFixedOrder) {
  // A regular file where the store directory should be, so opening the store fails.
  std::string file = (TempDir() / "not-a-dir").string();
  std::ofstream(file) << "x";
  struct Case {
    std::string name;
    std::string start;
    std::string check;
    std::string dir;
    std::string want;
  } cases[] = {
      {"switch off by default", R"({"cmd":"start"})", R"({"cmd":"check"})", "",
       "constrained supervision is experimental and off by default; open the trace with "
       "supervision='experimental'"},
      {"switch is case sensitive", R"({"cmd":"start","supervision":"Experimental"})",
       CheckLine("a"), "",
       "constrained supervision is experimental and off by default; open the trace with "
       "supervision='experimental'"},
      {"blank scope", StartLine(), R"({"cmd":"check","scope":" \t","constraint":"nope"})", "",
       "supervision check requires a non-empty 'scope' identifying the resource/entity being "
       "supervised"},
      {"unknown constraint", StartLine(), R"({"cmd":"check","scope":"s","constraint":"Rank"})", "",
       "unknown constraint 'Rank': QOR fails closed and will not authorize an action under a "
       "constraint it does not implement; register the constraint or correct the name"},
      {"no evidence", StartLine(), R"({"cmd":"check","scope":"s","constraint":"rank"})", "",
       "malformed evidence: no evidence provided; supervision requires trusted runtime evidence"},
      {"null evidence", StartLine(),
       R"({"cmd":"check","scope":"s","constraint":"rank","evidence":null})", "",
       "malformed evidence: no evidence provided; supervision requires trusted runtime evidence"},
      {"rank screen", StartLine(),
       R"({"cmd":"check","scope":"s","constraint":"rank","evidence":{"requested_rank":0}})", "",
       "malformed evidence: the rank constraint requires requested_rank >= 1 (got 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionLoop loop(Env(c.dir));
    Send(loop, c.start);
    EXPECT_EQ(Send(loop, c.check), ErrReply(c.want));
  }
  // Unknown evidence keys at any level are refused by the strict decoder.
  for (std::string_view ev : {R"({"requested_rank":1,"x":1})", R"({"meta":{"x":1}})",
                              R"({"options":[{"id":"a","x":1}]})"}) {
    SCOPED_TRACE(ev);
    SessionLoop loop(Env());
    Send(loop, StartLine());
    // The same refusal comes for an unknown key at the top of the evidence, inside meta, and
    // inside an option.
    EXPECT_THAT(Send(loop, StrCat({R"({"cmd":"check","scope":"s","constraint":"rank","evidence":)",
                                   ev, "}"})),
                StartsWith("{\"error\":\"malformed evidence: json: unknown field"));
  }
  // A store that cannot be opened refuses check, consume and status alike.
  SessionLoop loop(Env(file));
  // Start does not touch the store, so it succeeds; the failure shows only on commands that use
  // the store, record with an authorization_id included.
  EXPECT_THAT(Send(loop, StartLine()), HasSubstr("\"ok\":true"));
  for (const std::string& line :
       {CheckLine("a"), std::string(R"({"cmd":"consume"})"), std::string(R"({"cmd":"status"})"),
        std::string(R"({"cmd":"record","authorization_id":"x"})")}) {
    EXPECT_THAT(Send(loop, line),
                StartsWith("{\"error\":\"supervision store unavailable (fail closed): authz: "));
  }
}

// Full lifecycle in memory: check ALLOW, status ISSUED, consume at +5 s, a replayed consume
// refused, status CONSUMED with an ambiguity note, record at +7 s, a duplicate record refused, and
// finish reporting COMPLETED.
TEST_F(SessionTest, GovernedActionInMemoryHasExactReplies) {
  const Derived dv = DerivedFor("a");
  const std::string& id = dv.auth_id;
  SessionLoop loop(Env());
  Send(loop, StartLine());
  // Decisions are numbered from decision_001 within the session. The authorization id doubles as
  // the idempotency key, keys come sorted, transaction_id comes back trimmed, and the reason's em
  // dash is raw UTF-8.
  EXPECT_EQ(
      Send(loop, CheckLine("a")),
      StrCat({R"({"action_fingerprint":")", dv.action_fp,
              R"(","allowed":true,"authorization_id":")", id,
              R"(","decision_id":"decision_001","evidence_fingerprint":")", dv.evidence_fp,
              R"(","idempotency_key":")", id,
              R"(","ok":true,"reason":"proposed option is rank 1 (100) )"
              "\xE2\x80\x94"
              R"( matches requested rank 1","retry_number":0,"scope":"trip-1","suggested":"",)"
              R"("transaction_id":"tx1","verdict":"ALLOW"})"}));
  // Five seconds on, nothing has been claimed yet: state ISSUED, with zero for the times not yet
  // reached.
  clock_.Advance(5'000'000'000);
  EXPECT_EQ(Send(loop, R"({"cmd":"status","of":"decision_001"})"),
            StrCat({R"({"authorization_id":")", id,
                    R"(","completed_at_unix":0,"consumed_at_unix":0,"idempotency_key":")", id,
                    R"(","issued_at_unix":1700000000,"ok":true,"reconcile":"","state":"ISSUED",)"
                    R"("transaction_id":"tx1"})"}));
  // Members are reordered and n is written 1.0, yet this executed action matches the authorized
  // one, because actions are compared in canonical form.
  const std::string executed =
      R"("executed_action":{"fields":{"api_key":"s3","n":1.0},"option":"a","kind":"book"})";
  // consumed_at_unix is kStart + 5 = 1700000005, after the 5 s advance.
  EXPECT_EQ(
      Send(loop, StrCat({R"({"cmd":"consume","of":"decision_001",)", executed, "}"})),
      StrCat({R"({"authorization_id":")", id,
              R"(","cleared":true,"consumed_at_unix":1700000005,"decision_id":"decision_001",)"
              R"("idempotency_key":")",
              id, R"(","ok":true})"}));
  // Naming the authorization by id rather than by decision makes no difference: the second claim
  // is refused as a replay.
  EXPECT_EQ(
      Send(loop, StrCat({R"({"cmd":"consume","authorization_id":")", id, "\",", executed, "}"})),
      ErrReply("consume: authorization " + id +
               " was already consumed (state=CONSUMED); refusing replay"));
  // Once consumed but not yet recorded, status cannot tell whether the side effect happened, so it
  // returns the reconcile advice.
  EXPECT_EQ(
      Send(loop, R"({"cmd":"status","of":"decision_001"})"),
      StrCat({R"({"authorization_id":")", id,
              R"(","completed_at_unix":0,"consumed_at_unix":1700000005,"idempotency_key":")", id,
              R"(","issued_at_unix":1700000000,"ok":true,"reconcile":"AMBIGUOUS: )"
              R"(authorization was claimed but no completion was recorded; the external )"
              R"(side effect may or may not have occurred )"
              "\xE2\x80\x94"
              R"( reconcile against the target system using the idempotency key before )"
              R"(any retry","state":"CONSUMED","transaction_id":"tx1"})"}));
  // Two more seconds, so completion is stamped at kStart + 7 = 1700000007.
  clock_.Advance(2'000'000'000);
  EXPECT_EQ(Send(loop, StrCat({R"({"cmd":"record","of":"decision_001","outcome":"booked",)",
                               executed, "}"})),
            R"({"decision_id":"decision_001","ok":true})");
  EXPECT_THAT(Send(loop, R"({"cmd":"status","of":"decision_001"})"),
              HasSubstr(R"("completed_at_unix":1700000007,"consumed_at_unix":1700000005,)"));
  // A second execution confirmation for the same authorization is refused.
  EXPECT_EQ(Send(loop, StrCat({R"({"cmd":"record","of":"decision_001",)", executed, "}"})),
            ErrReply("authorization " + id +
                     " is already recorded as executed; refusing a duplicate execution "
                     "confirmation (idempotency)"));
  const std::string finish = Send(loop, R"({"cmd":"finish","success":true,"output":"ok"})");
  EXPECT_THAT(finish,
              HasSubstr(R"("auth_state":"COMPLETED","idempotency_key":")" + id +
                        R"(","issued_at_unix":1700000000,"consumed_at_unix":1700000005,)"
                        R"("executed_at_unix":1700000007},"outcome":"booked","executed":true})"));
  // The api_key value is redacted to *** in the run result, while n stays 1.
  EXPECT_THAT(finish, HasSubstr(R"("proposed_fields_redacted":"{\"api_key\":\"***\",\"n\":1}")"));
  EXPECT_THAT(finish,
              HasSubstr(R"("provenance":{"decisions":{"decision_001":{"reported":["action",)"
                        R"("proposed","constraint","scope","transaction_id","agent_id","evidence",)"
                        R"("outcome","executed"],"derived":["id","sequence","timestamp",)"));
  // finished() is true after finish, which in RunSession ends the loop.
  EXPECT_TRUE(loop.finished());
}

// Decisions are kept packed once newer ones have been made: commands on an
// old decision, and the run result, see it exactly as if it had stayed open.
TEST_F(SessionTest, OldDecisionsAnswerAsRecentOnes) {
  // The same as the authorized action; n written as 1 here.
  const std::string executed =
      R"("executed_action":{"fields":{"api_key":"s3","n":1},"option":"a","kind":"book"})";
  // Commands touching decision_001 (ALLOW) and decision_002 (REJECT in namespace ns-b): status,
  // consume, a record with metadata, a not-executed record, and an executed record on the REJECT.
  // Their replies, refusals included, go into the transcript compared below.
  const std::vector<std::string> on_first = {
      R"({"cmd":"status","of":"decision_001"})",
      StrCat({R"({"cmd":"consume","of":"decision_001",)", executed, "}"}),
      StrCat({R"({"cmd":"record","of":"decision_001","outcome":"booked","model":"gpt-4o",)",
              R"("input_tokens":10,"tool_args":{"token":"x"},"verification":{"passed":true},)",
              executed, "}"}),
      R"({"cmd":"record","of":"decision_002","outcome":"skipped","executed":false})",
      StrCat({R"({"cmd":"record","of":"decision_002",)", executed, "}"}),
      R"({"cmd":"status","of":"decision_002"})",
  };
  // Runs one session; when `old` is true, the on_first commands wait until ten later decisions
  // exist. Returns every reply plus the finish reply.
  auto run = [&](bool old) {
    SessionLoop loop(Env());
    Send(loop, StartLine());
    std::string replies = Send(loop, CheckLine("a")) + "\n";
    replies += Send(loop, CheckLine("b", R"(,"namespace":"ns-b")")) + "\n";
    auto answer_on_first = [&] {
      for (const std::string& line : on_first) replies += Send(loop, line) + "\n";
    };
    if (!old) answer_on_first();
    // Decisions 3 to 12 alternate options a (even i) and b (odd i), each in its own namespace
    // ns3..ns12, so each ALLOW has a distinct authorization id.
    for (int i = 3; i <= 12; ++i) {
      Send(loop, CheckLine(i % 2 == 0 ? "a" : "b",
                           StrCat({R"(,"namespace":"ns)", std::to_string(i), "\""})));
    }
    if (old) answer_on_first();
    return replies + Send(loop, R"({"cmd":"finish","success":true})");
  };
  const std::string recent = run(false);
  EXPECT_THAT(recent, HasSubstr(R"("auth_state":"COMPLETED")"));
  EXPECT_THAT(recent, HasSubstr(R"("decision_002":{"reported":["action","proposed",)"));
  // The whole transcript, finish output included, must be identical whether the first decisions
  // were recent or old.
  EXPECT_EQ(run(true), recent);
}

// Budget 2: the first REJECT has retry_number 0 and suggests "a", the second has 1, and the third
// exhausts the budget. The refused decision still reports the derived authorization id, but no
// authorization exists under it.
TEST_F(SessionTest, RefusalsCountRetriesPerTransactionAndConstraint) {
  SessionLoop loop(Env());
  Send(loop, R"({"cmd":"start","supervision":"experimental","budget":2})");
  const Derived dv = DerivedFor("b");
  std::string first = Send(loop, CheckLine("b"));
  EXPECT_THAT(first, HasSubstr(R"("allowed":false,"authorization_id":")" + dv.auth_id));
  EXPECT_THAT(first, HasSubstr(R"("retry_number":0,"scope":"trip-1","suggested":"a",)"));
  EXPECT_THAT(first, HasSubstr(R"("verdict":"REJECT")"));
  EXPECT_THAT(Send(loop, CheckLine("b")), HasSubstr(R"("retry_number":1,)"));
  std::string third = Send(loop, CheckLine("b"));
  EXPECT_THAT(third, HasSubstr(R"("reason":"retry budget exhausted: )"));
  EXPECT_THAT(third, HasSubstr(R"("verdict":"RECOVERY_EXHAUSTED")"));
  // A refused decision never executes and its id names no authorization.
  EXPECT_EQ(Send(loop, R"({"cmd":"record","of":"decision_001"})"),
            ErrReply("refusing to record execution of decision decision_001: its verdict was "
                     "\"REJECT\", and a non-ALLOW action must never execute"));
  // A refused decision may still be recorded, if it says it was not executed.
  EXPECT_EQ(Send(loop, R"({"cmd":"record","of":"decision_001","executed":false})"),
            R"({"decision_id":"decision_001","ok":true})");
  // consume by "of" works only for an ALLOW decision; for this REJECT it asks for an
  // authorization_id instead.
  EXPECT_EQ(Send(loop, R"({"cmd":"consume","of":"decision_001"})"),
            ErrReply("consume requires 'authorization_id' (or an in-session 'of' for an ALLOW "
                     "decision)"));
  // The id a REJECT reports names no authorization: consume finds none and refuses.
  EXPECT_EQ(
      Send(loop, R"({"cmd":"consume","authorization_id":")" + dv.auth_id + "\"}"),
      ErrReply("consume refused (fail closed): consume: unknown authorization " + dv.auth_id));
  // Status answers, rather than refuses, for an id the store does not know: state UNKNOWN.
  EXPECT_EQ(Send(loop, R"({"cmd":"status","authorization_id":")" + dv.auth_id + "\"}"),
            StrCat({R"({"authorization_id":")", dv.auth_id,
                    R"(","ok":true,"reconcile":"no such authorization in this store (lost, or a )"
                    R"x(different store)","state":"UNKNOWN"})x"}));
  // A negative budget never exhausts.
  SessionLoop unbounded(Env());
  // budget -1: the seven checks below exceed budget 2 and still get a plain REJECT.
  Send(unbounded, R"({"cmd":"start","supervision":"experimental","budget":-1})");
  for (int i = 0; i < 6; ++i) Send(unbounded, CheckLine("b"));
  EXPECT_THAT(Send(unbounded, CheckLine("b")), HasSubstr(R"("verdict":"REJECT")"));
}

// Each case makes a fresh ALLOW decision_001 and sends one consume that must be refused. The
// status check afterwards proves the refusal claimed nothing. A blank authorization_id counts as
// absent, so "of" is used and the missing executed_action is reported. A differing option or field
// value is a mismatch. Consume compares transaction_id as sent, so "tx1 " with its trailing space
// is not the owner "tx1". A malformed id is merely unknown to the in-memory store.
TEST_F(SessionTest, ConsumeRefusesInItsFixedOrder) {
  const Derived dv = DerivedFor("a");
  const std::string id = dv.auth_id;
  const std::string ok_action =
      R"("executed_action":{"kind":"book","option":"a","fields":{"n":1,"api_key":"s3"}})";
  struct Case {
    std::string name;
    std::string consume;
    std::string want;
  } cases[] = {
      {"spaces in authorization_id fall back to of",
       R"({"cmd":"consume","authorization_id":"  ","of":"decision_001"})",
       ErrReply("consume: authorization " + id +
                " requires 'executed_action' (the action about to execute) to bind it")},
      {"another option",
       R"({"cmd":"consume","of":"decision_001","executed_action":{"kind":"book","option":"b","fields":{"n":1,"api_key":"s3"}}})",
       ErrReply("consume: the action about to execute does not match the authorized action for " +
                id + "; this authorization does not cover it")},
      {"another field value",
       R"({"cmd":"consume","of":"decision_001","executed_action":{"kind":"book","option":"a","fields":{"n":2,"api_key":"s3"}}})",
       ErrReply("consume: the action about to execute does not match the authorized action for " +
                id + "; this authorization does not cover it")},
      {"another transaction",
       R"({"cmd":"consume","of":"decision_001","transaction_id":"tx1 ",)" + ok_action + "}",
       ErrReply("consume: transaction \"tx1 \" does not own authorization " + id +
                " (owned by \"tx1\")")},
      {"malformed id in memory is unknown",
       R"({"cmd":"consume","authorization_id":"qor-authz-ABC",)" + ok_action + "}",
       ErrReply("consume refused (fail closed): consume: unknown authorization qor-authz-ABC")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionLoop loop(Env());
    Send(loop, StartLine());
    Send(loop, CheckLine("a"));
    EXPECT_EQ(Send(loop, c.consume), c.want);
    EXPECT_THAT(Send(loop, R"({"cmd":"status","of":"decision_001"})"),
                HasSubstr(R"("state":"ISSUED")"));
  }
}

// Whatever action was fingerprinted last, an executed action matches exactly
// when its canonical form equals the authorized one.
TEST_F(SessionTest, ExecutedActionsMatchByCanonicalForm) {
  // The same booking with n = 2; its fingerprint is needed to build the mismatch message below.
  const Derived dv = DerivedFor("a");
  supervise::ProposedAction other;
  other.kind = "book";
  other.option = "a";
  other.fields.emplace("n", json::Value::Number(2));
  other.fields.emplace("api_key", json::Value::String("s3"));
  SessionLoop loop(Env());
  Send(loop, StartLine());
  Send(loop, CheckLine("a"));
  // n written as 1e0 and members reordered: same canonical form, so the claim clears.
  EXPECT_THAT(Send(loop, R"({"cmd":"consume","of":"decision_001","executed_action":)"
                         R"({"fields":{"api_key":"s3","n":1e0},"option":"a","kind":"book"}})"),
              HasSubstr(R"("cleared":true,)"));
  // A record with n = 2 is refused and names both fingerprints. The next record still succeeds, so
  // this refusal left the authorization unsettled.
  EXPECT_EQ(Send(loop, R"({"cmd":"record","of":"decision_001","executed_action":)"
                       R"({"kind":"book","option":"a","fields":{"n":2,"api_key":"s3"}}})"),
            ErrReply("executed action does not match the action QOR authorized for " + dv.auth_id +
                     " (authorized " + dv.action_fp + ", executed " +
                     supervise::Fingerprint(other) + ")"));
  // n written as 1.0 matches, and the consumed authorization is completed.
  EXPECT_EQ(Send(loop, R"({"cmd":"record","of":"decision_001","executed_action":)"
                       R"({"kind":"book","option":"a","fields":{"n":1.0,"api_key":"s3"}}})"),
            R"({"decision_id":"decision_001","ok":true})");
}

TEST_F(SessionTest, ConsumeOfStaleEvidenceAsksForARecheck) {
  SessionLoop loop(Env());
  Send(loop, StartLine());
  EXPECT_THAT(Send(loop, CheckLine("a", R"(,"max_evidence_age_sec":30)")),
              HasSubstr(R"("verdict":"ALLOW")"));
  clock_.Advance(31'000'000'000);
  const std::string consume =
      R"({"cmd":"consume","of":"decision_001","transaction_id":"tx1","executed_action":{"kind":"book","option":"a","fields":{"n":1,"api_key":"s3"}}})";
  EXPECT_EQ(
      Send(loop, consume),
      StrCat({R"({"authorization_id":")", DerivedFor("a").auth_id,
              R"(","cleared":false,"decision_id":"decision_001","ok":true,"reason":)"
              R"("authorization is stale at execution time: evidence is stale: observed 31s )"
              R"(ago, but freshness requires \u003c= 30s; re-check with fresh evidence before )"
              R"(executing","requires_recheck":true})"}));
  EXPECT_THAT(Send(loop, R"({"cmd":"status","of":"decision_001"})"),
              HasSubstr(R"("state":"ISSUED")"));
}

// Records without supervision. A bare record opens decision_001 of type complete, counted as
// executed, with zero costs. The second record opens decision_002 with reported metadata and
// redacted tool_args. The last two records amend decision_002 through "of".
TEST_F(SessionTest, RecordReportsPricesAndNotesProvenance) {
  SessionLoop loop(Env());
  Send(loop, R"({"cmd":"start","task":"t"})");
  EXPECT_EQ(Send(loop, R"({"cmd":"record"})"), R"({"decision_id":"decision_001","ok":true})");
  // Cost derivation: 4000 input tokens price to 0.01 and 1000 output tokens to 0.01. Keys apiKey
  // and token, even nested, are redacted.
  Send(loop, R"({"cmd":"record","action":"tool_call","model":"gpt-4o","tool":"search",)"
             R"("tool_args":{"q":"x","apiKey":"k","nested":{"token":"t"}},"input_tokens":4000,)"
             R"("output_tokens":1000,"latency_ms":12,"routing_reason":"fast",)"
             R"("verification":{"method":"m","passed":false,"score":0},"error":"e1"})");
  // executed:null counts as not sent, so only outcome changes here.
  Send(loop, R"({"cmd":"record","of":"decision_002","outcome":"done","executed":null})");
  // A reported cost of 0 is kept: the expected model_cost and total_cost below are 0, where the
  // next test, with no cost sent, expects 0.02.
  Send(loop, R"({"cmd":"record","of":"decision_002","cost":0,"executed":false})");
  // "of" must name an existing decision; decision_009 was never made.
  EXPECT_EQ(Send(loop, R"({"cmd":"record","of":"decision_009"})"),
            ErrReply("record: unknown of=decision_009"));
  // 1.5 s later: completed_at's fraction becomes .123456789 + .5 = .623456789.
  clock_.Advance(1'500'000'000);
  // finish without success reports success false.
  const std::string finish = Send(loop, R"({"cmd":"finish"})");
  EXPECT_THAT(finish,
              HasSubstr(R"("run_result":{"run_id":"ext-run-1700000000123456789",)"
                        R"("task":"t","started_at":"2023-11-14T22:13:20.123456789Z",)"
                        R"("completed_at":"2023-11-14T22:13:21.623456789Z","success":false,)"));
  EXPECT_THAT(finish,
              HasSubstr(R"({"id":"decision_001","sequence":1,)"
                        R"("timestamp":"2023-11-14T22:13:20.123456789Z",)"
                        R"("decision_type":"complete","cost":{"input_tokens":0,)"
                        R"("output_tokens":0,"input_cost":0,"output_cost":0,)"
                        R"("model_cost":0,"total_cost":0},"latency_ms":0,"executed":true})"));
  EXPECT_THAT(
      finish,
      HasSubstr(
          R"("tool_args_ref":"{\"apiKey\":\"***\",\"nested\":{\"token\":\"***\"},\"q\":\"x\"}",)"
          R"("cost":{"input_tokens":4000,"output_tokens":1000,"input_cost":0.01,)"
          R"("output_cost":0.01,"model_cost":0,"total_cost":0},"latency_ms":12,)"
          R"("verification":{"method":"m","passed":false,"score":0},"outcome":"done",)"
          R"("error":"e1","executed":false})"));
  // The provider found for the reported model string is marked as reported.
  EXPECT_THAT(finish, HasSubstr(R"("providers":{"openai":"reported"})"));
  EXPECT_THAT(finish,
              HasSubstr(R"("decision_002":{"reported":["action","model","tool","tool_args",)"
                        R"("input_tokens","output_tokens","latency_ms","routing_reason",)"
                        R"("verification","error","executed","outcome","cost"],)"
                        R"x("derived":["tool_args_ref(redacted)","cost"]})x"));
}

// Start names no provider and the record sends no cost, so model_cost is derived: 0.01 + 0.01 =
// 0.02, and total_cost follows it.
TEST_F(SessionTest, RecordPricesFromTheSessionProvider) {
  SessionLoop loop(Env());
  Send(loop, R"({"cmd":"start"})");
  Send(loop, R"({"cmd":"record","model":"gpt-4o","input_tokens":4000,"output_tokens":1000})");
  EXPECT_THAT(Send(loop, R"({"cmd":"finish"})"),
              HasSubstr(R"("input_cost":0.01,"output_cost":0.01,"model_cost":0.02,)"
                        R"("total_cost":0.02})"));
}

// A finish with no decisions: decisions is null in run_result and {} in provenance, supervision
// shows disabled because start did not turn it on, and the run lasted exactly the 1 s the clock
// moved.
TEST_F(SessionTest, EmptyFinishHasNoDecisions) {
  SessionLoop loop(Env());
  Send(loop, R"({"cmd":"start","run_id":"r"})");
  clock_.Advance(1'000'000'000);
  EXPECT_EQ(Send(loop, R"({"cmd":"finish","success":true,"termination_reason":"done"})"),
            R"({"ok":true,"provenance":{"decisions":{},"note":"model/token/tool/latency/)"
            R"(verification/routing are REPORTED by the external runtime; QOR derived ids, )"
            R"(ordering, cost (from tokens+model), supervision verdicts, and all aggregates",)"
            R"("origin":"external_session"},"run_result":{"run_id":"r","task":"",)"
            R"("started_at":"2023-11-14T22:13:20.123456789Z",)"
            R"("completed_at":"2023-11-14T22:13:21.123456789Z","success":true,)"
            R"("termination_reason":"done","decisions":null,"total_tokens":0,)"
            R"("total_latency_ms":0,"total_cost":0,"cost_by_model":{},"cost_by_tool":{},)"
            R"("cost_by_action":{},"supervision":{"enabled":false,"interventions":0},)"
            R"("routing":{"by_model":{}},"tools":{"calls":0}}})");
}

// record must not settle the authorization of a decision other than the one named by "of".
TEST_F(SessionTest, RecordNeverSettlesAnotherDecisionsAuthorization) {
  SessionLoop loop(Env());
  Send(loop, StartLine());
  Send(loop, CheckLine("a"));                             // decision_001, ALLOW
  Send(loop, CheckLine("a", R"(,"namespace":"other")"));  // decision_002, another id
  const std::string other = DerivedFor("a", "other").auth_id;
  const std::string executed =
      R"("executed_action":{"kind":"book","option":"a","fields":{"n":1,"api_key":"s3"}})";
  // decision_001's record names decision_002's authorization and is refused; the status after
  // shows decision_002 still ISSUED.
  EXPECT_EQ(Send(loop, StrCat({R"({"cmd":"record","of":"decision_001","authorization_id":")", other,
                               "\",", executed, "}"})),
            ErrReply("record: authorization " + other +
                     " is not the authorization of decision decision_001; refusing to confirm "
                     "another authorization's execution"));
  EXPECT_THAT(Send(loop, R"({"cmd":"status","of":"decision_002"})"),
              HasSubstr(R"("state":"ISSUED")"));
  // Without "of" the confirmation opens a decision of its own.
  EXPECT_EQ(
      Send(loop, StrCat({R"({"cmd":"record","authorization_id":")", other, "\",", executed, "}"})),
      R"({"decision_id":"decision_003","ok":true})");
  EXPECT_THAT(Send(loop, R"({"cmd":"status","of":"decision_002"})"),
              HasSubstr(R"("state":"COMPLETED")"));
  // An executed action that differs is refused with both fingerprints.
  Send(loop, CheckLine("a", R"(,"namespace":"third")"));  // decision_004
  const std::string third = DerivedFor("a", "third").auth_id;
  // A model action with only option set; its fingerprint is the "executed" one in the expected
  // message.
  supervise::ProposedAction b;
  b.option = "b";
  // The authorized fingerprint is DerivedFor("a")'s, because the namespace does not enter the
  // action fingerprint.
  EXPECT_EQ(Send(loop, R"({"cmd":"record","of":"decision_004","executed_action":{"option":"b"}})"),
            ErrReply("executed action does not match the action QOR authorized for " + third +
                     " (authorized " + DerivedFor("a").action_fp + ", executed " +
                     supervise::Fingerprint(b) + ")"));
  // Recording execution of an ALLOW decision requires the executed action.
  EXPECT_EQ(Send(loop, R"({"cmd":"record","of":"decision_004"})"),
            ErrReply("recording execution of authorization " + third +
                     " requires 'executed_action' (the actual action executed)"));
}

// Reads a file as lines without their line feeds; empty when the file cannot be opened.
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A durable store writes one audit line per event: issued for the REJECT, issued for the ALLOW,
// consumed, and completed, which makes four. The block ends the first loop before the file is read
// and before a second loop opens the same directory.
TEST_F(SessionTest, DurableStoreAuditsIssuedConsumedCompleted) {
  const std::filesystem::path dir = TempDir() / "authz";
  const Derived dv = DerivedFor("a");
  const std::string executed =
      R"("executed_action":{"kind":"book","option":"a","fields":{"n":1,"api_key":"s3"}})";
  {
    SessionLoop loop(Env(dir.string()));
    Send(loop, StartLine());
    Send(loop, CheckLine("b"));  // decision_001, REJECT
    Send(loop, CheckLine("a"));  // decision_002, ALLOW
    Send(loop, StrCat({R"({"cmd":"consume","of":"decision_002",)", executed, "}"}));
    EXPECT_EQ(Send(loop, StrCat({R"({"cmd":"record","of":"decision_002",)", executed, "}"})),
              R"({"decision_id":"decision_002","ok":true})");
  }
  std::vector<std::string> audit = Lines(dir / "audit.jsonl");
  ASSERT_EQ(audit.size(), 4u);
  const Derived rej = DerivedFor("b");
  // A REJECT is audited with an empty authorization id and auth_state, and zero times, since no
  // authorization was issued.
  EXPECT_EQ(
      audit[0],
      StrCat({R"({"action_fingerprint":")", rej.action_fp,
              R"(","agent_id":"ag","auth_state":"","authorization_id":"","constraint":"rank",)"
              R"("consumed_at":0,"decision_id":"decision_001","event":"issued",)"
              R"("evidence_fingerprint":")",
              rej.evidence_fp, R"(","evidence_provider_id":"","evidence_ref":")", rej.evidence_fp,
              R"(","evidence_request_fingerprint":"","evidence_subject":"","evidence_trust":"",)"
              R"("executed_at":0,"issued_at":0,)"
              R"("proposed_params_redacted":"{\"api_key\":\"***\",\"n\":1}","run_id":"r1",)"
              R"("scope":"trip-1","tool":"booker","transaction_id":"tx1","verdict":"REJECT"})"}));
  EXPECT_THAT(audit[1], HasSubstr(R"("auth_state":"ISSUED","authorization_id":")" + dv.auth_id));
  EXPECT_THAT(audit[2], HasSubstr(R"("auth_state":"CONSUMED",)"));
  // The clock never moved in this test, so consumed_at and executed_at both equal kStart.
  EXPECT_THAT(
      audit[2],
      HasSubstr(R"("consumed_at":1700000000,"decision_id":"decision_002","event":"consumed",)"));
  EXPECT_THAT(audit[3], HasSubstr(R"("auth_state":"COMPLETED",)"));
  EXPECT_THAT(audit[3], HasSubstr(R"("event":"completed",)"));
  EXPECT_THAT(audit[3], HasSubstr(R"("executed_at":1700000000,"issued_at":1700000000,)"));

  // A second process on the same directory finds the authorization completed.
  SessionLoop second(Env(dir.string()));
  // A new loop on the same directory sees the completed authorization and refuses a replay.
  Send(second, StartLine());
  EXPECT_EQ(Send(second, StrCat({R"({"cmd":"consume","authorization_id":")", dv.auth_id, "\",",
                                 executed, "}"})),
            ErrReply("consume: authorization " + dv.auth_id +
                     " was already consumed (state=COMPLETED); refusing replay"));
  // For this id the durable store refuses status as malformed, where the in-memory store treated a
  // malformed id as unknown.
  EXPECT_EQ(
      Send(second,
           R"({"cmd":"status","authorization_id":"qor-authz-0123456789ABCDEF0123456789abcdef"})"),
      ErrReply("status refused (fail closed): status: malformed authorization id"));
}

// record on an ISSUED authorization claims and completes it in one step: the audit has issued then
// completed, with no consumed line, and both times are kStart + 3.
TEST_F(SessionTest, RecordThatMakesTheClaimAuditsOnlyCompleted) {
  const std::filesystem::path dir = TempDir() / "authz";
  SessionLoop loop(Env(dir.string()));
  Send(loop, StartLine());
  Send(loop, CheckLine("a"));
  clock_.Advance(3'000'000'000);
  EXPECT_EQ(Send(loop, R"({"cmd":"record","of":"decision_001","executed_action":)"
                       R"({"kind":"book","option":"a","fields":{"n":1,"api_key":"s3"}}})"),
            R"({"decision_id":"decision_001","ok":true})");
  std::vector<std::string> audit = Lines(dir / "audit.jsonl");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_THAT(audit[0], HasSubstr(R"("event":"issued",)"));
  EXPECT_THAT(audit[1], HasSubstr(R"("auth_state":"COMPLETED",)"));
  EXPECT_THAT(audit[1], HasSubstr(R"("consumed_at":1700000003,"decision_id":"decision_001",)"
                                  R"("event":"completed",)"));
  EXPECT_THAT(audit[1], HasSubstr(R"("executed_at":1700000003,"issued_at":1700000000,)"));
}

// Run r1 issues an authorization under decision_001; run r2 has its own decision_001, a REJECT. r2
// consumes r1's authorization by id, and the claim clears.
TEST_F(SessionTest, ConsumeOfAnotherRunsAuthorizationLeavesThisSessionAlone) {
  const std::filesystem::path dir = TempDir() / "authz";
  const Derived dv = DerivedFor("a");
  {
    SessionLoop first(Env(dir.string()));
    Send(first, StartLine());
    Send(first, CheckLine("a"));  // decision_001 of run r1 issues the authorization
  }
  SessionLoop loop(Env(dir.string()));
  Send(loop, R"({"cmd":"start","run_id":"r2","supervision":"experimental"})");
  Send(loop, CheckLine("b"));  // decision_001 of r2: an unrelated REJECT
  EXPECT_THAT(Send(loop, StrCat({R"({"cmd":"consume","authorization_id":")", dv.auth_id,
                                 R"(","executed_action":{"kind":"book","option":"a",)"
                                 R"("fields":{"n":1,"api_key":"s3"}}})"})),
              HasSubstr(R"("cleared":true,)"));
  const std::string finish = Send(loop, R"({"cmd":"finish"})");
  // r2's finish shows no CONSUMED state, so the claim was not attached to r2's decision of the
  // same name.
  EXPECT_THAT(finish, Not(HasSubstr("CONSUMED")));
  std::vector<std::string> audit = Lines(dir / "audit.jsonl");
  // Only the two issued lines: r1's ALLOW and r2's REJECT.
  ASSERT_EQ(audit.size(), 2u);  // two "issued" events, no "consumed" for r2's decision
}

// A line as sent, and the same line padded inside beyond the size up to
// which lines are decoded as they are read, so that a case checks both ways.
std::vector<std::string> BothWays(std::string_view line) {
  // Inside an object or array the 17 KiB (17408 bytes) of spaces go right after the opening
  // bracket; any other value, such as "null", gets them in front. Both places allow whitespace in
  // JSON, so both lines must decode alike.
  const size_t at = line.starts_with('{') || line.starts_with('[') ? 1 : 0;
  std::string padded(line.substr(0, at));
  padded.append(size_t{17} << 10, ' ');
  padded.append(line.substr(at));
  return {std::string(line), padded};
}

// A later null clears an optional member set by an earlier key, even one with a differently cased
// key (TOOL_ARGS). verification stays present, only its issues list emptied; evidence returns to
// null.
TEST(SessionCmdTest, NullAfterAValueEmptiesTheMember) {
  for (const std::string& line : BothWays(
           R"({"tool_args":{"a":1},"TOOL_ARGS":null,"verification":{"issues":["x"],"issues":null},)"
           R"("cost":1,"cost":null,"executed":true,"executed":null,"executed_action":{},)"
           R"("executed_action":null,"evidence":{"x":1},"evidence":null})")) {
    SessionCmd cmd;
    ASSERT_TRUE(DecodeSessionLine(line, &cmd).has_value());
    EXPECT_FALSE(cmd.tool_args.has_value());
    ASSERT_TRUE(cmd.verification.has_value());
    EXPECT_TRUE(cmd.verification->issues.empty());
    EXPECT_FALSE(cmd.cost.has_value());
    EXPECT_FALSE(cmd.executed.has_value());
    EXPECT_FALSE(cmd.executed_action.has_value());
    EXPECT_TRUE(cmd.evidence.is_null());
  }
}

TEST(SessionCmdTest, KeysMatchFoldedAndErrorsNameTheirFields) {
  for (const std::string& line :
       BothWays("{\"CMD\":\"check\",\"\xC5\xBF"
                "cope\":\"s\",\"Budget\":3,\"unknown\":[1,{\"cmd\":5}],\"of\":\"o\\u00e9\",\"run_"
                "id\":null,"
                "\"require_TRUSTED_provider\":true,\"scope\":\"t\",\"EVIDENCE\":{\"x\":[1,\"y\"]},"
                "\"proposed\":{\"kind\":\"k\",\"fields\":{\"n\":1}},\"cost\":2.5}")) {
    SessionCmd folded;
    folded.run_id = "kept";
    ASSERT_TRUE(DecodeSessionLine(line, &folded).has_value());
    EXPECT_EQ(folded.cmd, "check");
    EXPECT_EQ(folded.scope, "t");  // the later of two keys naming one field wins
    EXPECT_EQ(folded.budget, 3);
    EXPECT_EQ(folded.of, "o\xC3\xA9");
    EXPECT_EQ(folded.run_id, "kept");  // null leaves a member as it was
    EXPECT_TRUE(folded.require_trusted_provider);
    EXPECT_EQ(folded.evidence, json::Parse(R"({"x":[1,"y"]})").value());
    EXPECT_EQ(folded.proposed.kind, "k");
    EXPECT_EQ(folded.proposed.fields.size(), 1u);
    EXPECT_EQ(folded.cost, 2.5);
  }

  using std::string_view_literals::operator""sv;
  // Both decoding paths must give the same texts. Field paths name the innermost field first. The
  // first fault in input order is reported, and a syntax fault anywhere in the line wins over a
  // type fault before it. A NUL byte after the value counts as trailing text.
  const struct {
    std::string_view line;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"null", nullptr},
      {"[]", "json: cannot unmarshal array into object"},
      {"[1,{\"cmd\":5}]", "json: cannot unmarshal array into object"},
      {R"("x")", "json: cannot unmarshal string into object"},
      {R"({"cmd":5})", R"(json: cannot unmarshal number into string in field "cmd")"},
      {R"({"BUDGET":1.5})", R"(json: cannot unmarshal number 1.5 into int64 in field "budget")"},
      {R"({"proposed":{"kind":5}})",
       R"(json: cannot unmarshal number into string in field "kind" in field "proposed")"},
      {R"({"verification":{"issues":"x"}})",
       R"(json: cannot decode a text into a list of texts in field "issues" in field )"
       R"("verification")"},
      {R"({"executed":1})", R"(json: cannot unmarshal number into bool in field "executed")"},
      // The first fault in input order is the one reported.
      {R"({"tool_args":[1],"cmd":5})",
       R"(json: cannot unmarshal array into object in field "tool_args")"},
      // A syntax fault anywhere in the line comes before any member's fault.
      {R"({"cmd":5,"x":]})", "invalid character ']' looking for beginning of value"},
      {R"({"cmd":5,)", "unexpected end of JSON input"},
      {"{\"cmd\":\"hello\"}\0"sv, "invalid character '\\x00' after top-level value"},
  };
  for (const auto& c : cases) {
    for (const std::string& line : BothWays(c.line)) {
      SCOPED_TRACE(line.substr(0, 40));
      SessionCmd cmd;
      Status s = DecodeSessionLine(line, &cmd);
      if (c.error == nullptr) {
        EXPECT_TRUE(s.has_value());
      } else {
        ASSERT_FALSE(s.has_value());
        // Compared in full, as the loop's "bad command json" replies pass this text on.
        EXPECT_EQ(s.error().message(), c.error);
      }
    }
  }
}

// Lines of 1 MiB + 17 bytes of padding exceed the fd reader's buffer, so each must be gathered
// over several reads. Around them are a leading blank line, a line of spaces, a CRLF ending, and a
// last line with no line feed.
TEST_F(SessionTest, FdLoopGathersLinesLongerThanItsBuffer) {
  const std::filesystem::path dir = TempDir();
  const std::string long_line =
      StrCat({R"({"cmd":"hello","pad":")", std::string((1 << 20) + 17, 'p'), "\"}"});
  const std::string input =
      StrCat({"\n", long_line, "\n  \n", long_line, "\r\n", R"({"cmd":"nope"})"});
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  // stdio is used only to obtain descriptors. The inner block ends fd_in and fd_out before the
  // streams are closed.
  FILE* in = std::fopen((dir / "in").c_str(), "rb");
  FILE* out = std::fopen((dir / "out").c_str(), "wb");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  {
    platform::FdInput fd_in(::fileno(in));
    platform::FdOutput fd_out(::fileno(out));
    RunSession(fd_in, fd_out, Env());
  }
  std::fclose(in);
  std::fclose(out);
  std::ifstream got(dir / "out", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  const std::string hello = StrCat({"{", kHelloMembers, "}\n"});
  // Two hellos for the long lines and one error for the last line; the blank lines get nothing.
  EXPECT_EQ(text, hello + hello + "{\"error\":\"unknown cmd: nope\"}\n");
}

// An output that keeps written bytes until Flush hands them on to `sent`.
class HoldingOutput final : public platform::Output {
 public:
  // Holds written bytes until Flush, so the test sees exactly when the loop hands replies on.
  void Write(std::string_view data) override { held_.append(data); }
  // A flush with nothing held is not counted, so handovers counts only flushes that moved bytes.
  void Flush() override {
    if (held_.empty()) return;
    sent_ += held_;
    held_.clear();
    ++handovers_;
  }
  const std::string& sent() const { return sent_; }
  int handovers() const { return handovers_; }

 private:
  std::string held_;
  std::string sent_;
  int handovers_ = 0;
};

// An input that hands out its chunks one per read and, at each read, notes how
// many reply lines the output had handed on by then.
class ChunkInput final : public platform::Input {
 public:
  ChunkInput(std::vector<std::string> chunks, const HoldingOutput& out)
      : chunks_(std::move(chunks)), out_(out) {}
  // Records the reply lines handed on before every call, the final call included. After the last
  // chunk it returns 0, which the loop takes as end of input.
  Result<size_t> Read(char* buf, size_t size) override {
    sent_at_read_.push_back(std::count(out_.sent().begin(), out_.sent().end(), '\n'));
    if (next_ == chunks_.size()) return size_t{0};
    const std::string& c = chunks_[next_++];
    // A chunk must fit in the buffer the loop offers, or the test would overrun it.
    EXPECT_LE(c.size(), size);
    std::memcpy(buf, c.data(), c.size());
    return c.size();
  }
  const std::vector<ptrdiff_t>& sent_at_read() const { return sent_at_read_; }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  const HoldingOutput& out_;
  std::vector<ptrdiff_t> sent_at_read_;
};

// Read 1 completes one line, read 2 completes a second, and read 3 brings three lines and a blank
// one. Replies handed on before reads 1 to 4 are 0, 1, 2 and 5.
TEST_F(SessionTest, RepliesGoOutBeforeEveryReadAndAreGatheredInBetween) {
  const std::string hello = R"({"cmd":"hello"})";
  HoldingOutput out;
  // The second line arrives split over two reads; the last read holds three
  // lines and a blank one.
  ChunkInput in({hello + "\n" + R"({"cmd":"he)", "llo\"}\n",
                 hello + "\n\n" + StartLine() + "\n" + hello + "\n"},
                out);
  RunSession(in, out, Env());
  // Four hellos and one start make five replies; the blank line gives none.
  EXPECT_EQ(std::count(out.sent().begin(), out.sent().end(), '\n'), 5);
  // Before each read, the replies to every complete line received so far.
  EXPECT_EQ(in.sent_at_read(), (std::vector<ptrdiff_t>{0, 1, 2, 5}));
  // One hand-over per read that followed answered lines; none at the end.
  EXPECT_EQ(out.handovers(), 3);
}

// After finish, "x" is never read as a command, and a final line with no line feed is still
// answered: one reply line each.
TEST_F(SessionTest, FinishAndLastLineRepliesAreHandedOnAtTheEnd) {
  for (const std::string& input :
       {std::string(R"({"cmd":"finish"})") + "\nx\n", std::string(R"({"cmd":"hello"})")}) {
    SCOPED_TRACE(input);
    HoldingOutput out;
    ChunkInput in({input}, out);
    RunSession(in, out, Env());
    EXPECT_EQ(std::count(out.sent().begin(), out.sent().end(), '\n'), 1);
  }
}

// Reads from `fd` until a line feed arrives; "" when nothing comes for a
// minute (the loop is then holding the reply while it waits for input).
std::string ReadReplyLine(int fd) {
  std::string got;
  while (got.empty() || got.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 60 s per byte and returns "" on a timeout or a poll failure.
    if (::poll(&p, 1, 60'000) != 1) return "";
    char c;
    // Reads one byte at a time so it never takes bytes past the reply's line feed.
    if (::read(fd, &c, 1) != 1) return "";
    got.push_back(c);
  }
  return got;
}

// The caller sends one line and waits for its reply before sending the next. A loop that held a
// reply until more input came would make ReadReplyLine time out.
TEST_F(SessionTest, LockStepCallerOverPipesGetsEachReplyBeforeSendingTheNext) {
  int to_loop[2];
  int from_loop[2];
  ASSERT_EQ(::pipe(to_loop), 0);
  ASSERT_EQ(::pipe(from_loop), 0);
  // The loop runs on its own thread, so the test can act as the caller over the two pipes.
  std::thread loop_thread([&] {
    platform::FdInput in(to_loop[0]);
    platform::FdOutput out(from_loop[1]);
    RunSession(in, out, Env());
  });
  const std::vector<std::string> lines = {R"({"cmd":"hello"})", StartLine(), R"({"cmd":"nope"})",
                                          R"({"cmd":"finish"})"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::string with_lf = line + "\n";
    ASSERT_EQ(::write(to_loop[1], with_lf.data(), with_lf.size()),
              static_cast<ssize_t>(with_lf.size()));
    const std::string reply = ReadReplyLine(from_loop[0]);
    EXPECT_THAT(reply, StartsWith("{\""));
    // Stops on the first missing reply rather than waiting a minute for each line left.
    if (reply.empty()) break;
  }
  ::close(to_loop[1]);  // ends a loop that is still reading
  loop_thread.join();
  ::close(from_loop[1]);
  char c;
  // Once the loop thread ended and the last write end is closed, read gives 0 only if nothing
  // followed the finish reply.
  EXPECT_EQ(::read(from_loop[0], &c, 1), 0) << "no bytes after the finish reply";
  ::close(to_loop[0]);
  ::close(from_loop[0]);
}

}  // namespace
}  // namespace qor::bridge
