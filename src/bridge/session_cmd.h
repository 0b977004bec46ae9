#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "supervise/model.h"

namespace qor::bridge {

// The "verification" member of a "record" command; optional members tell a
// value that was not sent from a sent false or 0.
struct VerificationIn {
  std::string method;
  std::optional<bool> passed;
  std::optional<double> score;
  std::optional<double> confidence;
  std::vector<std::string> issues;
};

// One session command line, decoded leniently: unknown keys ignored, keys
// matched by Unicode simple case folding, the last of repeated keys winning.
// Optional members are absent when the key was not sent or was null.
struct SessionCmd {
  std::string cmd;
  std::string run_id;
  std::string task;
  std::string task_type;
  std::string supervision;
  std::string provider;
  int64_t budget = 0;
  std::string action;
  std::string tool;
  std::string constraint;
  std::string scope;
  std::string namespace_;
  std::string transaction_id;
  std::string agent_id;
  supervise::ProposedAction proposed;
  // The "evidence" member as parsed; null when the key was not sent.
  json::Value evidence;
  int64_t max_evidence_age_sec = 0;
  bool require_trusted_provider = false;
  std::string model;
  std::optional<std::map<std::string, json::Value>> tool_args;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  std::optional<double> cost;
  int64_t latency_ms = 0;
  std::string routing_reason;
  std::optional<VerificationIn> verification;
  std::string outcome;
  std::string error;
  std::optional<bool> executed;
  std::string of;
  std::string authorization_id;
  std::optional<supervise::ProposedAction> executed_action;
  bool success = false;
  std::string termination_reason;
  std::string output;
};

// Decodes one command line into *cmd (which should start empty): a JSON
// syntax error is the reader's error; a JSON null leaves every member empty;
// a value that is not an object, or a member of the wrong JSON type, is an
// error with the decoder's text. A usual line is decoded as it is read,
// without a tree of the whole line; a long one is read into a tree first,
// which keeps the memory it takes in proportion to its size. On an error
// *cmd may hold some members.
Status DecodeSessionLine(std::string_view line, SessionCmd* cmd);

// Decodes a parsed command line as DecodeSessionLine does; the "evidence"
// member is moved out of `v`.
Status DecodeSessionCmd(json::Value& v, SessionCmd* cmd);

}  // namespace qor::bridge
