/*
 * Answers a single request read whole from input. The input is parsed as JSON, decoded leniently
 * into Request, dispatched by kind to run, hello or supervise, and answered with one line. Every
 * failure becomes a compact error reply with exit status 1. Successes are indented JSON with exit
 * status 0.
 */
#include "bridge/one_shot.h"

#include <cstdint>
#include <memory>
#include <string>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "bridge/evidence.h"
#include "bridge/hello.h"
#include "bridge/reply.h"
#include "bridge/run.h"
#include "supervise/model.h"
#include "supervise/model_json.h"
#include "supervise/supervisor.h"
#include "telemetry/run_result.h"
#include "telemetry/supervision.h"

namespace qor::bridge {
namespace {

// The one-shot request; absent members stay empty or 0.
struct Request {
  std::string kind;
  std::string task;
  std::string config;
  std::string mode;
  std::string supervision;
  std::string constraint;
  std::string scope;
  supervise::ProposedAction proposed;
  // Only a pointer is kept, so Request must not outlive the parsed value in RunOneShot. Strict
  // decoding waits until HandleSupervise.
  const json::Value* evidence = nullptr;  // points into the parsed request
  int64_t retry_count = 0;
  int64_t budget = 0;
  int64_t max_evidence_age_sec = 0;
};

Status DecodeRequest(const json::Value& v, Request* r) {
  using json::Field;
  using json::Value;
  return json::DecodeObject(
      v, json::Mode::kLenient,
      {
          Field{"kind", [r](const Value& m) { return json::DecodeString(m, &r->kind); }},
          Field{"task", [r](const Value& m) { return json::DecodeString(m, &r->task); }},
          Field{"config", [r](const Value& m) { return json::DecodeString(m, &r->config); }},
          Field{"mode", [r](const Value& m) { return json::DecodeString(m, &r->mode); }},
          Field{"supervision",
                [r](const Value& m) { return json::DecodeString(m, &r->supervision); }},
          Field{"constraint",
                [r](const Value& m) { return json::DecodeString(m, &r->constraint); }},
          Field{"scope", [r](const Value& m) { return json::DecodeString(m, &r->scope); }},
          Field{"proposed",
                [r](const Value& m) { return supervise::DecodeProposedAction(m, &r->proposed); }},
          Field{"evidence",
                [r](const Value& m) {
                  // The member is recorded, not decoded, so malformed evidence fails only for
                  // "supervise".
                  r->evidence = &m;
                  return OkStatus();
                }},
          Field{"retry_count",
                [r](const Value& m) { return json::DecodeInt64(m, &r->retry_count); }},
          Field{"budget", [r](const Value& m) { return json::DecodeInt64(m, &r->budget); }},
          Field{"max_evidence_age_sec",
                [r](const Value& m) { return json::DecodeInt64(m, &r->max_evidence_age_sec); }},
      });
}

// Writes the error reply compactly with one newline and returns exit status 1.
int EmitErr(platform::Output& out, std::string_view message) {
  std::string line = ErrReply(message);
  line.push_back('\n');
  out.Write(line);
  out.Flush();
  return 1;
}

// Writes a finished indented reply with one newline, or the marshal error.
int EmitJson(platform::Output& out, json::Writer& w) {
  // A failure to produce the text becomes an error reply and exit status 1.
  Result<std::string> text = w.Finish();
  if (!text.has_value()) return EmitErr(out, "marshal: " + text.error().message());
  std::string body = std::move(text).value();
  body.push_back('\n');
  out.Write(body);
  out.Flush();
  return 0;
}

// A fresh supervisor is built for each request. The constraint is checked before the evidence is
// decoded, so an unknown constraint is reported even when the evidence is also bad.
int HandleSupervise(const Request& req, platform::Output& out, platform::Clock& clock) {
  if (req.supervision != "experimental") {
    return EmitErr(out,
                   "constrained supervision is experimental and off by default; pass "
                   "supervision=experimental");
  }
  supervise::Supervisor sup = supervise::Supervisor::New();
  if (!sup.Has(req.constraint)) {
    return EmitErr(out, StrCat({"unknown constraint '", req.constraint,
                                "': QOR fails closed and will not authorize under a constraint it "
                                "does not implement"}));
  }
  Result<supervise::Evidence> evidence = DecodeEvidenceStrict(sup, req.evidence, req.constraint);
  if (!evidence.has_value()) {
    return EmitErr(out, "malformed evidence: " + evidence.error().message());
  }

  supervise::EvaluationRequest er;
  er.constraint = req.constraint;
  er.scope = req.scope;
  er.proposed = req.proposed;
  er.evidence = evidence.value();
  er.retry_count = req.retry_count;
  // A budget of 0, or an absent one, becomes 4.
  er.budget = req.budget == 0 ? 4 : req.budget;
  er.now_unix = clock.NowUnix();
  er.max_evidence_age_sec = req.max_evidence_age_sec;
  er.clock_skew_sec = 60;
  // One-shot evaluation does not require a trusted provider.
  er.require_trusted_provider = false;

  supervise::EvaluationResult res;
  Status evaluated = sup.Evaluate(er, &res);
  if (!evaluated.has_value()) {
    return EmitErr(out, "supervision refused (fail closed): " + evaluated.error().message());
  }
  // The reference binds to whichever member is chosen; both outlive its use below. An empty
  // evidence id falls back to the evidence fingerprint.
  const std::string& evidence_ref = evidence.value().meta.evidence_id.empty()
                                        ? res.trace.evidence_fingerprint
                                        : evidence.value().meta.evidence_id;

  json::Writer w(/*indent=*/true);
  // Keys are written in byte order: kind, reason, supervision, verdict.
  w.BeginObject();
  w.Key("kind");
  w.String("supervision");
  w.Key("reason");
  w.String(res.reason);
  w.Key("supervision");
  telemetry::WriteJson(w, telemetry::SupervisionFromDecision(res, evidence_ref));
  w.Key("verdict");
  w.String(res.verdict);
  w.EndObject();
  return EmitJson(out, w);
}

int HandleRunRequest(const Request& req, platform::Output& out, platform::Clock& clock,
                     const RunEnvironment& env, platform::HttpClient* http,
                     platform::ProcessRunner* runner) {
  // When no client or runner is passed, a default one is made and owned for this call only.
  std::unique_ptr<platform::HttpClient> own_http;
  if (http == nullptr) {
    own_http = platform::NewCurlHttpClient();
    http = own_http.get();
  }
  std::unique_ptr<platform::ProcessRunner> own_runner;
  if (runner == nullptr) {
    own_runner = platform::NewProcessRunner();
    runner = own_runner.get();
  }
  Result<telemetry::RunResult> run = HandleRun(RunRequest{req.task, req.mode, req.config}, env,
                                               RunPlatform{clock, *http, *runner});
  if (!run.has_value()) return EmitErr(out, run.error().message());
  json::Writer w(/*indent=*/true);
  telemetry::WriteJson(w, run.value());
  return EmitJson(out, w);
}

}  // namespace

int RunOneShot(platform::Input& in, platform::Output& out, platform::Clock& clock,
               const RunEnvironment& env, platform::HttpClient* http,
               platform::ProcessRunner* runner) {
  std::string input;
  // Input is read to its end before parsing, so an early read error yields only an error reply.
  if (Status read = platform::ReadAll(in, &input); !read.has_value()) {
    return EmitErr(out, "read stdin: " + read.error().message());
  }

  Result<json::Value> parsed = json::Parse(input);
  if (!parsed.has_value()) return EmitErr(out, "bad request json: " + parsed.error().message());
  Request req;
  Status decoded = DecodeRequest(parsed.value(), &req);
  if (!decoded.has_value()) return EmitErr(out, "bad request json: " + decoded.error().message());

  // Kinds are matched exactly; an absent kind stays empty and is answered "unknown kind: ".
  if (req.kind == "run") return HandleRunRequest(req, out, clock, env, http, runner);
  if (req.kind == "hello") {
    json::Writer w(/*indent=*/true);
    WriteHelloReply(w);
    return EmitJson(out, w);
  }
  if (req.kind == "supervise") return HandleSupervise(req, out, clock);
  return EmitErr(out, "unknown kind: " + req.kind);
}

}  // namespace qor::bridge
