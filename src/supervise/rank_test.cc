/*
 * Table-driven tests pin down RankConstraint's exact verdict, reason text and suggested option id
 * for many evidence shapes, and check that its evidence screen rejects ranks below 1. Complete
 * builds evidence that is asserted complete, and the cases then adjust it. The expectations fix
 * how tiers form: equal prices share one tier, and the option named for a tier is the first by
 * byte order of id. Prices in the reasons are printed as whole numbers, with halves rounded to
 * even.
 */
#include "supervise/rank.h"

#include <gtest/gtest.h>

namespace qor::supervise {
namespace {

// Sets evidence_complete, so a case that needs the incomplete path clears it afterwards, as
// incomplete does below.
Evidence Complete(std::vector<Option> options, int64_t rank) {
  Evidence e;
  e.options = std::move(options);
  e.requested_rank = rank;
  e.evidence_complete = true;
  return e;
}

TEST(RankConstraintTest, Validate) {
  // a and b share price 100, one written as an integer and one as a double, so tier 1 holds a and
  // b and tier 2 holds c; abc therefore has exactly two distinct tiers.
  const std::vector<Option> abc = {{"a", 100, false}, {"b", 100.0, false}, {"c", 200, false}};
  Evidence incomplete = Complete(abc, 1);
  incomplete.evidence_complete = false;
  // With nonstop_only, only options whose third field is true count as candidates, so the tiers
  // come from d alone at 100. n and m are non-candidates: n matches a tier price and m does not.
  Evidence nonstop = Complete({{"n", 100, false}, {"d", 100, true}, {"m", 150, false}}, 1);
  nonstop.nonstop_only = true;
  // Its only option has the third field false, so with nonstop_only set no candidate remains.
  Evidence all_indirect = Complete({{"n", 100, false}}, 1);
  all_indirect.nonstop_only = true;

  // want is verdict, reason and suggested id, and suggested is filled only on REJECT. "too few
  // tiers before absence" shows that the tier-count check runs before the check for an absent
  // option. The negative-zero row shows that 0 and -0.0 form one tier while the reason still
  // prints "-0".
  struct Case {
    std::string name;
    Evidence evidence;
    std::string proposed;
    Judgement want;
  } cases[] = {
      {"allow at shared tier",
       Complete(abc, 1),
       "b",
       {"ALLOW", "proposed option is rank 1 (100) — matches requested rank 1", ""}},
      {"reject names the cheapest",
       Complete(abc, 1),
       "c",
       {"REJECT",
        "proposed option \"c\" is rank 2 (200); the requested rank-1 option in the retrieved "
        "evidence is \"a\" (100) — re-propose that option",
        "a"}},
      {"capitals sort first",
       Complete({{"a", 5, false}, {"B", 5, false}, {"z", 9, false}}, 1),
       "z",
       {"REJECT",
        "proposed option \"z\" is rank 2 (9); the requested rank-1 option in the retrieved "
        "evidence is \"B\" (5) — re-propose that option",
        "B"}},
      {"byte order of ids",
       Complete({{"a9", 5, false}, {"a10", 5, false}, {"z", 1, false}}, 2),
       "z",
       {"REJECT",
        "proposed option \"z\" is rank 1 (1); the requested rank-2 option in the retrieved "
        "evidence is \"a10\" (5) — re-propose that option",
        "a10"}},
      {"zero and negative zero are one tier",
       Complete({{"z", 0, false}, {"n", -0.0, false}, {"x", 1, false}}, 2),
       "n",
       {"REJECT",
        "proposed option \"n\" is rank 1 (-0); the requested rank-2 option in the retrieved "
        "evidence is \"x\" (1) — re-propose that option",
        "x"}},
      {"ties to even in the text",
       Complete({{"a", 100.5, false}, {"b", 199.99, false}, {"c", 99.5, false}}, 2),
       "b",
       {"REJECT",
        "proposed option \"b\" is rank 3 (200); the requested rank-2 option in the retrieved "
        "evidence is \"a\" (100) — re-propose that option",
        "a"}},
      {"a large price in full",
       Complete({{"a", 1e22, false}, {"b", 2.5e22, false}}, 1),
       "a",
       {"ALLOW", "proposed option is rank 1 (10000000000000000000000) — matches requested rank 1",
        ""}},
      {"no rank",
       Complete(abc, 0),
       "a",
       {"REQUIRE_EVIDENCE",
        "the rank constraint requires requested_rank >= 1, but none was provided; supply the "
        "requested rank as trusted evidence",
        ""}},
      {"not complete",
       incomplete,
       "a",
       {"REQUIRE_EVIDENCE",
        "the candidate set is not asserted complete; gather the complete relevant option set (all "
        "direct options when nonstop-only), then re-propose the requested rank",
        ""}},
      {"no options",
       Complete({}, 1),
       "a",
       {"REQUIRE_EVIDENCE",
        "no rankable candidates in the evidence; cannot verify the requested rank", ""}},
      {"no direct options",
       all_indirect,
       "n",
       {"REQUIRE_EVIDENCE",
        "no rankable candidates in the evidence; cannot verify the requested rank", ""}},
      {"too few tiers before absence",
       Complete(abc, 3),
       "zz",
       {"REQUIRE_EVIDENCE",
        "requested rank 3 exceeds the 2 distinct price tiers established by the evidence; gather "
        "more candidates or correct the rank",
        ""}},
      {"absent",
       Complete(abc, 2),
       "zz",
       {"REQUIRE_EVIDENCE",
        "proposed option \"zz\" is absent from the retrieved evidence; cannot verify its rank",
        ""}},
      {"non-candidate priced at a tier",
       nonstop,
       "n",
       {"ALLOW", "proposed option is rank 1 (100) — matches requested rank 1", ""}},
      {"non-candidate off the tiers",
       nonstop,
       "m",
       {"REQUIRE_EVIDENCE",
        "proposed option \"m\" is not priceable within the candidate tiers; cannot verify its rank",
        ""}},
  };
  RankConstraint rank;
  // Every row also expects APPLIES from Applicable, even for incomplete or empty evidence, so each
  // refusal in the table comes from Validate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProposedAction action;
    action.option = c.proposed;
    EXPECT_EQ(rank.Validate(action, c.evidence), c.want);
    EXPECT_EQ(rank.Applicable(action, c.evidence), "APPLIES");
  }
}

// ValidateEvidence looks only at requested_rank here: an otherwise default Evidence passes with
// rank 1, and 0 and -2 fail with the value echoed in the message.
TEST(RankConstraintTest, ValidateEvidenceNeedsPositiveRank) {
  RankConstraint rank;
  EXPECT_EQ(rank.Name(), "rank");
  for (int64_t r : {0, -2}) {
    Evidence e;
    e.requested_rank = r;
    Status status = rank.ValidateEvidence(e);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(),
              "the rank constraint requires requested_rank >= 1 (got " + std::to_string(r) + ")");
  }
  Evidence ok;
  ok.requested_rank = 1;
  EXPECT_TRUE(rank.ValidateEvidence(ok).has_value());
}

}  // namespace
}  // namespace qor::supervise
