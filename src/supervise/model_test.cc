/*
 * Tests the JSON writers and decoders of the supervision model, its fingerprints and
 * CheckFreshness. The helpers parse text with json::Parse and then decode it, so the decode tests
 * cover the parser and the decoder together. Most tests are case tables run under SCOPED_TRACE, so
 * a failure names its case. The expected texts are written out byte for byte, so any change to
 * member order, omission rules or escaping breaks them.
 */
#include "supervise/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sha256.h"
#include "supervise/model_json.h"

namespace qor::supervise {
namespace {

// Records a test failure and returns "" when marshalling fails, so a case table can still be built
// when one value is unwritable.
template <typename T>
std::string Compact(const T& value) {
  Result<std::string> text = json::Marshal(value);
  EXPECT_TRUE(text.has_value());
  return text.has_value() ? *text : "";
}

// A parse error is reported through *status in the same way as a decode error, so case tables only
// check whether the text was accepted.
Evidence EvidenceFromText(std::string_view text, json::Mode mode, Status* status) {
  Evidence evidence;
  Result<json::Value> v = json::Parse(text);
  if (!v.has_value()) {
    *status = v.error();
    return evidence;
  }
  *status = DecodeEvidence(*v, mode, &evidence);
  return evidence;
}

// Parsing and lenient decoding are both expected to succeed, but the action is returned even when
// they fail, so the later expectations still run.
ProposedAction ActionFromText(std::string_view text) {
  ProposedAction action;
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.has_value());
  if (v.has_value()) {
    EXPECT_TRUE(DecodeProposedAction(*v, &action).has_value());
  }
  return action;
}

TEST(ModelJsonTest, WritesDeclaredOrderAndLeavesOutEmptyMembers) {
  Evidence one_option;
  one_option.options = {{"a", 100, true}};
  one_option.requested_rank = 1;
  one_option.evidence_complete = true;
  ProposedAction amount;
  amount.option = "a";
  amount.fields["amount"] = json::Value::Number(12.5);
  ProposedAction escaped;
  escaped.kind = "<b>";
  Evidence full_meta;
  // The -0.0 is expected as 0 in the output, and 'a' comes before 'limit' whatever order is given
  // here.
  full_meta.facts = {{"limit", 100}, {"a", -0.0}};
  full_meta.nonstop_only = true;
  // Thirteen values fill EvidenceMeta's members in declaration order, so every member appears in
  // the expected text.
  full_meta.meta = {"e1", "src",      "v1",  10,    20,  "TRUSTED_PROVIDER", "p", "s",
                    "ns", "sha256:x", "att", "iss", "k1"};

  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"empty action", Compact(ProposedAction{}), "{}"},
      {"empty evidence", Compact(Evidence{}), R"({"meta":{}})"},
      {"zero price option", Compact(Option{"a", 0, false}), R"({"id":"a","price":0})"},
      {"evidence", Compact(one_option),
       R"({"options":[{"id":"a","price":100,"is_direct":true}],"requested_rank":1,"evidence_complete":true,"meta":{}})"},
      {"action", Compact(amount), R"({"option":"a","fields":{"amount":12.5}})"},
      {"escaped", Compact(escaped), R"({"kind":"\u003cb\u003e"})"},
      {"all meta", Compact(full_meta),
       R"({"nonstop_only":true,"facts":{"a":0,"limit":100},"meta":{"evidence_id":"e1","source":"src","version":"v1","observed_at_unix":10,"expires_at_unix":20,"trust":"TRUSTED_PROVIDER","provider_id":"p","subject":"s","namespace":"ns","request_fingerprint":"sha256:x","attestation":"att","issuer":"iss","key_id":"k1"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FingerprintTest, HashesTheCompactJson) {
  EXPECT_EQ(Fingerprint(ProposedAction{}),
            "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(Fingerprint(Evidence{}), "sha256:" + Sha256Hex(R"({"meta":{}})"));
  ProposedAction escaped;
  escaped.kind = "<";
  EXPECT_EQ(Fingerprint(escaped), "sha256:" + Sha256Hex(R"({"kind":"\u003c"})"));
}

TEST(FingerprintTest, IgnoresKeyOrderAndNumberSpelling) {
  // Key order in the input and different spellings of one number (1, 1.0, 1e0) decode to equal
  // values, so the fingerprints match.
  EXPECT_EQ(Fingerprint(ActionFromText(R"({"fields":{"b":1,"a":"x"}})")),
            Fingerprint(ActionFromText(R"({"fields":{"a":"x","b":1.0}})")));
  EXPECT_EQ(Fingerprint(ActionFromText(R"({"kind":"k","fields":{"n":1e0}})")),
            Fingerprint(ActionFromText(R"({ "fields" : {"n":1}, "kind":"k" })")));
}

TEST(FingerprintTest, NestedObjectsAreMapsInByteOrderLastKeyWinning) {
  // Objects inside the fields are maps like the fields themselves: written in
  // ascending byte order of their keys, the last of repeated keys kept.
  ProposedAction action = ActionFromText(
      R"({"fields":{"x":{"b":1,"a":{"z":true,"Z":false},"b":2},"l":[{"y":1,"x":0}]}})");
  EXPECT_EQ(Compact(action),
            R"({"fields":{"l":[{"x":0,"y":1}],"x":{"a":{"Z":false,"z":true},"b":2}}})");
  EXPECT_EQ(Fingerprint(action),
            Fingerprint(ActionFromText(
                R"({"fields":{"l":[{"x":0,"y":1}],"x":{"a":{"Z":false,"z":true},"b":2}}})")));
}

TEST(FingerprintTest, UnwritableValueGivesEmptyText) {
  ProposedAction action;
  // A NaN field cannot be written, so the fingerprint is the empty text; an infinite option price
  // below fails the same way through the nested Option writer.
  action.fields["amount"] = json::Value::Number(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(Fingerprint(action), "");
  Evidence evidence;
  evidence.options = {{"a", std::numeric_limits<double>::infinity(), false}};
  EXPECT_EQ(Fingerprint(evidence), "");
}

TEST(RequestFingerprintTest, HexEncodesEachPart) {
  EXPECT_EQ(RequestFingerprint("", "", "", ""),
            "sha256:b14ffd8b1b0ad1a559229754b0f1de248f1181f8b9177fbb782e6045a3043b91");
  EXPECT_EQ(RequestFingerprint("ns", "tx", "scope", "threshold"),
            "sha256:550e6d64d212f4ee12bd7f16aa3c045c3920f8104debedd23cb33608ad3053ab");
  // The expected text shows the layout: the prefix, then ':' and each part's hex, with an empty
  // part giving empty hex.
  EXPECT_EQ(RequestFingerprint("a:", "", "", ""), "sha256:" + Sha256Hex("qor-evreq-v1:613a:::"));
  EXPECT_EQ(RequestFingerprint("a", ":", "", ""), "sha256:" + Sha256Hex("qor-evreq-v1:61:3a::"));
  // Moving the colon from one part to the next changes the hash, because the colon is hex-encoded
  // rather than read as a separator.
  EXPECT_NE(RequestFingerprint("a:", "", "", ""), RequestFingerprint("a", ":", "", ""));
}

TEST(CheckFreshnessTest, TestsInOrder) {
  const std::string kMissing =
      "freshness is required but the evidence carries no observed_at timestamp";
  const std::string kExpired = "evidence has expired (expires_at has passed)";
  // The cases follow CheckFreshness's order of tests: missing observed_at, then future beyond the
  // skew, then staleness, then expiry. A case that fails two tests, such as 899 with expiry 1000,
  // reports the earlier one, staleness.
  struct Case {
    int64_t observed, expires, now, max_age, skew;
    bool fresh;
    std::string reason;
  } cases[] = {
      {0, 0, 0, 0, 60, false, kMissing},
      {-5, 0, 1000, 0, 60, false, kMissing},
      {500, 100, 0, 10, -1, true, ""},  // no current time: nothing else tested
      {1060, 0, 1000, 0, 60, true, ""},
      {1061, 0, 1000, 0, 60, false,
       "evidence observed_at is 61s in the future (beyond the 60s allowed clock skew); cannot "
       "establish freshness"},
      {1001, 0, 1000, 0, -5, false,
       "evidence observed_at is 1s in the future (beyond the 0s allowed clock skew); cannot "
       "establish freshness"},
      {900, 0, 1000, 100, 60, true, ""},
      {899, 0, 1000, 100, 60, false,
       "evidence is stale: observed 101s ago, but freshness requires <= 100s"},
      {1050, 0, 1000, 1, 60, true, ""},  // observed in the future is never stale
      {900, 1000, 1000, 0, 60, false, kExpired},
      {900, 1001, 1000, 0, 60, true, ""},
      {900, -1, 1000, 0, 60, true, ""},
      {899, 1000, 1000, 100, 60, false,
       "evidence is stale: observed 101s ago, but freshness requires <= 100s"},
      {INT64_MAX, 0, 1, 0, INT64_MAX, true, ""},
      {1, 0, INT64_MAX, 1, 60, false,
       "evidence is stale: observed 9223372036854775806s ago, but freshness requires <= 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.observed << " " << c.expires << " " << c.now << " "
                                    << c.max_age << " " << c.skew);
    // The last two cases show the differences stay in range at INT64_MAX: ahead is INT64_MAX - 1
    // against an INT64_MAX skew, and an age of INT64_MAX - 1 is printed in full.
    Freshness got = CheckFreshness(c.observed, c.expires, c.now, c.max_age, c.skew);
    EXPECT_EQ(got.fresh, c.fresh);
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(DecodeEvidenceTest, StrictModeRefusesUndeclaredKeysAtEveryLevel) {
  // Folded names are accepted in strict mode, including Requested_Rank, META and a key with a
  // Unicode escape that folds to key_id; strictness refuses only undeclared names. Numbers must
  // fit their type exactly, so 1.0, "1" and one past INT64_MAX are refused for integers.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"options":[{"id":"a","price":1,"is_direct":true}],"requested_rank":2})", true},
      {R"({"facts":{"anything":1,"Limit":2}})", true},
      {R"({"Requested_Rank":2,"META":{"\u212Aey_id":"k"}})", true},
      {R"({"extra":1})", false},
      {R"({"meta":{"extra":1}})", false},
      {R"({"options":[{"id":"a","extra":1}]})", false},
      {R"({"options":[{"id":"a","price":"10"}]})", false},
      {R"({"requested_rank":1.0})", false},
      {R"({"requested_rank":"1"})", false},
      {R"({"facts":{"limit":"100"}})", false},
      {R"({"meta":{"observed_at_unix":9223372036854775808}})", false},
      {R"({"options":{"id":"a"}})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Status status;
    EvidenceFromText(c.text, json::Mode::kStrict, &status);
    EXPECT_EQ(status.has_value(), c.ok);
  }
  // Lenient mode ignores the same undeclared keys at every level.
  Status lenient;
  EvidenceFromText(R"({"extra":1,"meta":{"extra":2},"options":[{"x":1}]})", json::Mode::kLenient,
                   &lenient);
  EXPECT_TRUE(lenient.has_value());
}

TEST(DecodeEvidenceTest, DecodesMembersNullsAndFoldedNames) {
  Status status;
  // Nulls decode to empty values: the null option becomes an empty option, the null fact stores 0
  // and the null trust stays empty. -0 decodes to 0 and 1e2 to 100.
  Evidence got = EvidenceFromText(
      R"({"options":[null,{"ID":"b","price":2.5,"is_direct":true}],"requested_rank":3,)"
      R"("nonstop_only":true,"evidence_complete":true,"facts":{"limit":null,"x":1e2},)"
      R"("meta":{"evidence_id":"e","\u212Aey_id":"k","observed_at_unix":-0,"namespace":"ns",)"
      R"("trust":null}})",
      json::Mode::kStrict, &status);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  Evidence want;
  want.options = {{"", 0, false}, {"b", 2.5, true}};
  want.requested_rank = 3;
  want.nonstop_only = true;
  want.evidence_complete = true;
  want.facts = {{"limit", 0}, {"x", 100}};
  want.meta.evidence_id = "e";
  want.meta.key_id = "k";
  want.meta.namespace_ = "ns";
  EXPECT_EQ(got, want);
}

TEST(DecodeProposedActionTest, LenientLastKeyWinsAndNumbersBecomeDoubles) {
  // Declared members fold their names, so kind, Kind and KIND are one member and the last value,
  // d, wins. Keys inside fields are kept exact, so amount and Amount are separate entries.
  ProposedAction got =
      ActionFromText(R"({"kind":"a","Kind":"b","KIND":"d","option":"o","other":[1],)"
                     R"("fields":{"amount":100,"Amount":"x","n":null}})");
  EXPECT_EQ(got.kind, "d");
  EXPECT_EQ(got.option, "o");
  ASSERT_EQ(got.fields.size(), 3u);
  EXPECT_EQ(got.fields["amount"], json::Value::Number(100));
  EXPECT_EQ(got.fields["Amount"], json::Value::String("x"));
  EXPECT_TRUE(got.fields["n"].is_null());

  ProposedAction bad;
  // A string member given a number is an error even in lenient mode.
  Result<json::Value> v = json::Parse(R"({"kind":5})");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(DecodeProposedAction(*v, &bad).has_value());
}

}  // namespace
}  // namespace qor::supervise
