/*
 * Drives RunOneShot with an in-memory input and output and a fake clock, then checks the exit
 * status and the exact reply text. RunRequest is the shared path: it sets the clock, feeds one
 * request, and returns the status together with everything written. Supervise wraps a given
 * evidence object, plus optional extra top-level members, into a supervise request. The tests are
 * table-driven, and SCOPED_TRACE names the case that fails.
 */
#include "bridge/one_shot.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fake_clock.h"

namespace qor::bridge {
namespace {

struct Outcome {
  int status;
  std::string out;
};

// The freshness cases are measured against this default: observed_at 1699999000 is 1000 s old, and
// 1700000061 is 61 s ahead.
Outcome RunRequest(const std::string& request, int64_t now_unix = 1'700'000'000) {
  testing::FakeClock clock;
  clock.SetUnixSeconds(now_unix);
  platform::StringInput in(request);
  platform::StringOutput out;
  int status = RunOneShot(in, out, clock, RunEnvironment{});
  return {status, out.str()};
}

// `extra` is spliced between the evidence and the closing brace, so it must begin with a comma, as
// in `,"max_evidence_age_sec":999`.
std::string Supervise(const std::string& evidence, const std::string& extra = "") {
  return R"({"kind":"supervise","supervision":"experimental","constraint":"rank","scope":"s",)"
         R"("proposed":{"option":"a"},"evidence":)" +
         evidence + extra + "}";
}

// Freshness is judged against the clock with a 60-second skew, only when a
// maximum age or an expiry is set; stale evidence is a refusal, not an error.
TEST(RunOneShotTest, FreshnessUsesTheClockAndSkew) {
  const std::string options =
      R"("options":[{"id":"a","price":1}],"requested_rank":1,"evidence_complete":true)";
  struct Case {
    std::string name;
    std::string evidence;
    std::string extra;
    std::string reason;
  };
  const Case cases[] = {
      {"no age asked", "{" + options + R"(,"meta":{"observed_at_unix":5}})", "",
       "proposed option is rank 1 (1) — matches requested rank 1"},
      {"stale", "{" + options + R"(,"meta":{"observed_at_unix":1699999000}})",
       R"(,"max_evidence_age_sec":999)",
       "evidence is stale: observed 1000s ago, but freshness requires \\u003c= 999s"},
      {"age at the limit", "{" + options + R"(,"meta":{"observed_at_unix":1699999000}})",
       R"(,"max_evidence_age_sec":1000)",
       "proposed option is rank 1 (1) — matches requested rank 1"},
      {"future beyond skew", "{" + options + R"(,"meta":{"observed_at_unix":1700000061}})",
       R"(,"max_evidence_age_sec":10)",
       "evidence observed_at is 61s in the future (beyond the 60s allowed clock skew); cannot "
       "establish freshness"},
      {"expired",
       "{" + options + R"(,"meta":{"observed_at_unix":1699999999,"expires_at_unix":1700000000}})",
       "", "evidence has expired (expires_at has passed)"},
      {"expiry without observed_at", "{" + options + R"(,"meta":{"expires_at_unix":1800000000}})",
       "", "freshness is required but the evidence carries no observed_at timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunRequest(Supervise(c.evidence, c.extra));
    EXPECT_EQ(o.status, 0);
    // The reason is looked for with a ": " separator, because a successful reply is indented,
    // unlike the compact error replies.
    EXPECT_NE(o.out.find("\"reason\": \"" + c.reason + "\""), std::string::npos) << o.out;
  }
}

TEST(RunOneShotTest, ErrorRepliesAreCompactWithStatusOne) {
  struct Case {
    std::string request;
    std::string out;
  };
  const Case cases[] = {
      {"", "{\"error\":\"bad request json: unexpected end of JSON input\"}\n"},
      {"{\"kind\":\"a\xFF<\"}", "{\"error\":\"unknown kind: a\xEF\xBF\xBD\\u003c\"}\n"},
      {"null", "{\"error\":\"unknown kind: \"}\n"},
      {Supervise(R"({"options":[{"id":" ","price":1}],"requested_rank":1})"),
       "{\"error\":\"malformed evidence: option[0] has an empty id\"}\n"},
      {Supervise(R"({"options":[{"id":"a","price":-1200000}],"requested_rank":1})"),
       "{\"error\":\"malformed evidence: option \\\"a\\\" has a negative price (-1.2e+06)\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Outcome o = RunRequest(c.request);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
  }
}

// Only space, tab, LF and CR may surround the request: U+00A0 is trailing data.
TEST(RunOneShotTest, OnlyJsonWhiteSpaceSurroundsTheRequest) {
  Outcome bad = RunRequest("{\"kind\":\"hello\"}\xC2\xA0");
  EXPECT_EQ(bad.status, 1);
  // rfind with position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(bad.out.rfind("{\"error\":\"bad request json: invalid character", 0), 0u) << bad.out;

  Outcome o = RunRequest(" \t\r\n{\"kind\":\"hello\"}\r\n ");
  EXPECT_EQ(o.status, 0);
  // A successful reply is written indented by two spaces and ends with "\n}\n". The whitespace on
  // both sides of the request was therefore accepted.
  EXPECT_EQ(o.out.rfind("{\n  \"bridge\": \"qor-bridge\",\n", 0), 0u) << o.out;
  EXPECT_EQ(o.out.substr(o.out.size() - 3), "\n}\n");
}

// A read failure after some bytes is answered with an error, never as a request.
TEST(RunOneShotTest, ReadFailureGetsAnErrorReply) {
  class FailingInput final : public platform::Input {
   public:
    // The first call hands over a complete request and every later call fails. The error reply
    // shows that RunOneShot keeps reading to the end instead of acting on the object it already
    // has.
    Result<size_t> Read(char* buf, size_t size) override {
      if (calls_++ > 0) return Error::Message("input/output error");
      const std::string_view head = R"({"kind":"hello"})";
      EXPECT_GE(size, head.size());
      head.copy(buf, head.size());
      return head.size();
    }

   private:
    int calls_ = 0;
  } in;
  testing::FakeClock clock;
  platform::StringOutput out;
  EXPECT_EQ(RunOneShot(in, out, clock, RunEnvironment{}), 1);
  EXPECT_EQ(out.str(), "{\"error\":\"read stdin: input/output error\"}\n");
  // The error reply must be flushed, not only written.
  EXPECT_GE(out.flushes(), 1);
}

}  // namespace
}  // namespace qor::bridge
