#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The agent configuration file: a line-oriented subset of YAML with the
// top-level scalars "name" and "version" and the sections "model", "context",
// "tools", "memory" and "tracing".
namespace qor::config {

// Section "model": which provider and model a live run talks to.
struct ModelConfig {
  std::string provider = "anthropic";
  std::string name = "claude-sonnet-4-20250514";
  int64_t max_tokens = 4096;
  std::string api_key;
  std::string base_url;
  std::string strategy;
  std::string fast_model;
  std::string strong_model;

  bool operator==(const ModelConfig&) const = default;
};

// Section "context". The three budget members are percentages.
struct ContextConfig {
  int64_t total_tokens = 200000;
  std::string strategy = "adaptive";
  int64_t tool_budget_pct = 10;
  int64_t memory_budget_pct = 10;
  int64_t conversation_budget_pct = 35;
  int64_t initial_tools = 3;
  int64_t max_retries = 3;
  int64_t max_steps = 0;         // no file key
  int64_t timeout_seconds = 0;   // no file key
  double max_cost_per_task = 0;  // no file key

  bool operator==(const ContextConfig&) const = default;
};

// One item of the section "tools". Only name, type, uri and description have
// file keys; the other members keep their defaults.
struct ToolConfig {
  std::string name;
  std::string type;
  std::string method;
  std::string uri;
  std::string description;
  std::vector<std::string> params;
  std::map<std::string, std::string> headers;
  std::string body;
  int64_t timeout = 0;
  bool write_op = false;

  bool operator==(const ToolConfig&) const = default;
};

// Section "memory".
struct MemoryConfig {
  std::string backend = "memory";
  std::string path = "./qor-memory.db";
  bool shared = false;

  bool operator==(const MemoryConfig&) const = default;
};

// Section "tracing".
struct TracingConfig {
  bool enabled = true;
  std::string output = "stdout";
  std::string level = "detailed";

  bool operator==(const TracingConfig&) const = default;
};

// The whole file. Default-constructed it holds the built-in defaults.
struct Config {
  std::string name = "qor-agent";
  std::string version = "0.1";
  ModelConfig model;
  ContextConfig context;
  std::vector<ToolConfig> tools;
  MemoryConfig memory;
  TracingConfig tracing;

  bool operator==(const Config&) const = default;
};

// The values of the process environment that loading consults; an unset
// variable is the empty text. Read once by the program's entry and passed down.
struct Environment {
  std::string openai_api_key;     // OPENAI_API_KEY
  std::string anthropic_api_key;  // ANTHROPIC_API_KEY
};

// Known provider names and context strategies. Loading does not consult them.
inline constexpr std::array<std::string_view, 3> kKnownProviders = {"anthropic", "openai",
                                                                    "ollama"};
inline constexpr std::array<std::string_view, 3> kKnownStrategies = {"adaptive", "static",
                                                                     "manual"};

// Address of a local Ollama server, filled in for provider "ollama" without
// "base_url". The model-client factory uses the same default.
inline constexpr std::string_view kDefaultOllamaURL = "http://localhost:11434";

// The built-in defaults (no tools).
Config DefaultConfig();

// Reads the file at `path` over the defaults, then fills a missing API key of
// provider "openai" or "anthropic" from `env` and a missing Ollama address.
// Errors (all prefixed "qor/config: "): the file cannot be opened, a line is
// bad (its message, line number and the path), a line exceeds 65535 bytes or
// reading fails. Values are not validated.
Result<Config> Load(const std::string& path, const Environment& env);

// Parses the file's text as Load does, without the environment step; `path`
// only names the file in error texts.
Result<Config> Parse(std::string_view text, std::string_view path);

}  // namespace qor::config
