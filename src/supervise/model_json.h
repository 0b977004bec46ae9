#pragma once

#include "base/json/decode.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/result.h"
#include "supervise/model.h"

// JSON codecs of the supervision vocabulary. Writers emit members in declared
// order and leave out empty optional members; "meta" and an option's "price"
// are always written.
namespace qor::supervise {

void WriteJson(json::Writer& w, const ProposedAction& action);
void WriteJson(json::Writer& w, const Option& option);
void WriteJson(json::Writer& w, const EvidenceMeta& meta);
void WriteJson(json::Writer& w, const Evidence& evidence);

// Decodes a proposed action leniently: keys fold, unknown keys are ignored,
// the last of repeated keys wins; "fields" holds dynamically typed values
// (json::DecodeAny: numbers as doubles, objects with keys in byte order).
// A member of the wrong type is an error; null leaves a member empty.
Status DecodeProposedAction(const json::Value& v, ProposedAction* out);

// Decodes evidence into *out (which should start empty). In kStrict mode a
// key that Evidence, EvidenceMeta or Option does not declare is an error
// ("facts" keys are free). A null option in "options" is an empty option; a
// null map entry in "facts" stores 0. Errors are the JSON decoder's texts.
Status DecodeEvidence(const json::Value& v, json::Mode mode, Evidence* out);

}  // namespace qor::supervise
