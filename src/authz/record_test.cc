/*
 * Checks the authorization record helpers against fixed expectations: pinned ids for texts that
 * need JSON escaping, ValidID against near-miss texts, the JSON member order and omissions with a
 * read-back through DecodeRecord, lenient decoding and its type failures, the six-field identity
 * comparison and the fixed condition texts. Most tests are case tables run in a loop under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "authz/record.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace qor::authz {
namespace {

TEST(IDTest, DerivesFromEscapedCompactArray) {
  struct Case {
    const char* name;
    std::string ns, tx, scope, constraint, action_fp, evidence_fp;
    std::string want;
  };
  // Every expected id is pinned, so any change to the hashed array, its escaping or its field
  // order fails here; the two invalid-byte cases expect one id because different bad bytes escape
  // alike.
  const Case cases[] = {
      {"six empty texts", "", "", "", "", "", "", "qor-authz-ae66367532557df95fc2345073280e6c"},
      // "<", ">" and "&" are hashed as \u003c, \u003e and \u0026.
      {"html characters escaped", "a<b>&c", "tx", "scope", "c", "sha256:aa", "sha256:bb",
       "qor-authz-dbfcea27eb868288383841c4c331fa6b"},
      // An invalid byte is hashed as the six characters \ufffd.
      {"invalid byte",
       "a\xff"
       "b",
       "tx", "", "c", "", "", "qor-authz-8a3f143048bb5f3f0c2cfa68711db2e1"},
      {"other invalid byte",
       "a\xfe"
       "b",
       "tx", "", "c", "", "", "qor-authz-8a3f143048bb5f3f0c2cfa68711db2e1"},
      // A real U+FFFD stays raw and so gives another id.
      {"real replacement character",
       "a\xef\xbf\xbd"
       "b",
       "tx", "", "c", "", "", "qor-authz-283d21bdd2bde7da315d4cf198e040c7"},
      {"quote, backslash, controls, U+2028", "q\"\\\n\x01\xe2\x80\xa8", "", "", "", "", "",
       "qor-authz-afe4f99654f4535ef48b8c8fb80735c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = ID(c.ns, c.tx, c.scope, c.constraint, c.action_fp, c.evidence_fp);
    EXPECT_EQ(id, c.want);
    EXPECT_TRUE(ValidID(id));
  }
  // An unescaped "<" would give the id of the raw text.
  EXPECT_NE(ID("a<b>&c", "tx", "scope", "c", "sha256:aa", "sha256:bb"),
            "qor-authz-2c106bcedcf0c464eb1a8112b28479a2");
  // Field order matters: moving a text to another slot changes the id.
  EXPECT_NE(ID("x", "", "", "", "", ""), ID("", "x", "", "", "", ""));
}

// Near misses of each rule fail: uppercase hex, 31 or 33 digits, leading or trailing text, a
// non-hex last digit, an uppercase prefix, the empty text and a path prefix.
TEST(ValidIDTest, MatchesWholeTextOnly) {
  const std::string hex32(32, 'a');
  struct Case {
    std::string id;
    bool want;
  };
  // The last case builds its NUL with std::string(1, '\0') so the NUL counts in the length; inside
  // a literal it would end the text.
  const Case cases[] = {
      {"qor-authz-0123456789abcdef0123456789abcdef", true},
      {"qor-authz-" + hex32, true},
      {"qor-authz-0123456789ABCDEF0123456789abcdef", false},
      {"qor-authz-" + std::string(31, 'a'), false},
      {"qor-authz-" + std::string(33, 'a'), false},
      {"qor-authz-" + hex32 + "\n", false},
      {" qor-authz-" + hex32, false},
      {"qor-authz-" + hex32 + " ", false},
      {"xqor-authz-" + hex32, false},
      {"qor-authz-" + std::string(31, 'a') + "g", false},
      {"QOR-authz-" + hex32, false},
      {"", false},
      {"../qor-authz-" + hex32, false},
      {std::string("qor-authz-") + std::string(31, 'a') + std::string(1, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidID(c.id), c.want);
  }
}

Record FullRecord() {
  Record r;
  r.schema_version = 1;
  r.id = "qor-authz-0123456789abcdef0123456789abcdef";
  r.namespace_ = "ns";
  r.run_id = "run";
  r.decision_id = "decision_001";
  r.transaction = "tx";
  r.scope = "s<";
  r.agent_id = "agent";
  r.constraint = "c";
  r.action_fp = "sha256:a";
  r.evidence_fp = "sha256:e";
  r.observed_at = -5;
  r.expires_at = 7;
  r.max_age_sec = 60;
  r.state = "ISSUED";
  r.issued_at = 1700000000;
  r.consumed_at = 1700000001;
  r.completed_at = 9223372036854775807;
  return r;
}

// The empty record still writes its eight required members with empty texts and zeros, while all
// ten optional ones are left out.
TEST(RecordJsonTest, WritesDeclaredOrderAndOmitsEmptyOptionals) {
  struct Case {
    const char* name;
    Record record;
    std::string want;
  };
  const Case cases[] = {
      {"all members", FullRecord(),
       R"({"schema_version":1,"id":"qor-authz-0123456789abcdef0123456789abcdef","namespace":"ns",)"
       R"("run_id":"run","decision_id":"decision_001","transaction":"tx","scope":"s\u003c",)"
       R"("agent_id":"agent","constraint":"c","action_fp":"sha256:a","evidence_fp":"sha256:e",)"
       R"("observed_at":-5,"expires_at":7,"max_age_sec":60,"state":"ISSUED",)"
       R"("issued_at":1700000000,"consumed_at":1700000001,"completed_at":9223372036854775807})"},
      {"empty record", Record{},
       R"({"schema_version":0,"id":"","transaction":"","constraint":"","action_fp":"",)"
       R"("evidence_fp":"","state":"","issued_at":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = json::Marshal(c.record);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
    // The written form reads back to the same record.
    Result<json::Value> parsed = json::Parse(got.value());
    ASSERT_TRUE(parsed.has_value());
    Result<Record> back = DecodeRecord(parsed.value());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Omitted members decode as empty or 0, so the empty record compares equal after the round
    // trip; the defaulted operator== compares every member.
    EXPECT_EQ(back.value(), c.record);
  }
}

// One object covers each leniency: keys in other case, an unknown key with nested values, a
// repeated "state" whose last value "CONSUMED" beats "A", and a missing scope left empty.
TEST(RecordJsonTest, DecodesLeniently) {
  Result<json::Value> v = json::Parse(
      R"({"SCHEMA_VERSION":1,"Id":"x","unknown":[1,{"a":2}],"state":"A","state":"CONSUMED",)"
      R"("issued_at":5})");
  ASSERT_TRUE(v.has_value());
  Result<Record> r = DecodeRecord(v.value());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->schema_version, 1);
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->state, "CONSUMED");
  EXPECT_EQ(r->issued_at, 5);
  EXPECT_EQ(r->scope, "");

  // Each text is valid JSON, so the failure comes from DecodeRecord: a string for an integer, a
  // number for a string, an array for an object, a fraction for an integer.
  for (const char* bad : {R"({"issued_at":"5"})", R"({"id":1})", R"([])", R"({"issued_at":1.5})"}) {
    SCOPED_TRACE(bad);
    Result<json::Value> b = json::Parse(bad);
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(DecodeRecord(b.value()).has_value());
  }
}

TEST(SameIdentityTest, ComparesTheSixIdentityFieldsOnly) {
  const Record base = FullRecord();
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*mutate)(Record&);
    bool want;
  };
  const Case cases[] = {
      {"namespace", [](Record& r) { r.namespace_ += "x"; }, false},
      {"transaction", [](Record& r) { r.transaction += "x"; }, false},
      {"scope", [](Record& r) { r.scope += "x"; }, false},
      {"constraint", [](Record& r) { r.constraint += "x"; }, false},
      {"action_fp", [](Record& r) { r.action_fp += "x"; }, false},
      {"evidence_fp", [](Record& r) { r.evidence_fp += "x"; }, false},
      {"run, decision, agent, times, state, id, schema",
       [](Record& r) {
         // Every non-identity member changes at once, id and schema_version included, and the
         // records must still match.
         r.run_id = "other";
         r.decision_id = "d";
         r.agent_id = "a";
         r.issued_at = 1;
         r.consumed_at = 2;
         r.observed_at = 3;
         r.max_age_sec = 4;
         r.state = "COMPLETED";
         r.id = "other";
         r.schema_version = 2;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's change out of the next.
    Record other = base;
    c.mutate(other);
    EXPECT_EQ(SameIdentity(base, other), c.want);
  }
}

// Bare errors carry exactly these texts, and the store tests compare messages against them.
TEST(ConditionTest, TextsAreFixed) {
  EXPECT_EQ(kNotFound.text(), "authz: authorization not found");
  EXPECT_EQ(kAlreadyConsumed.text(), "authz: authorization already consumed");
  EXPECT_EQ(kNotConsumed.text(), "authz: authorization is not CONSUMED");
  EXPECT_EQ(kStateConflict.text(), "authz: authorization state conflict");
  EXPECT_EQ(kIdentityMismatch.text(), "authz: authorization identity mismatch");
  EXPECT_EQ(kStoreUnavailable.text(), "authz: store unavailable");
  EXPECT_EQ(kIncompatibleSchema.text(), "authz: incompatible persisted schema");
  EXPECT_EQ(kCorrupt.text(), "authz: corrupt authorization state");
  EXPECT_EQ(kMalformedID.text(), "authz: malformed authorization id");
}

}  // namespace
}  // namespace qor::authz
