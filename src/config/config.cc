#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "base/utf8.h"

namespace qor::config {
namespace {

// Longest line, in bytes before its newline, that the reader accepts.
constexpr size_t kMaxLineBytes = 65535;

std::string_view Trim(std::string_view s) { return utf8::TrimSpace(s); }

// The system's text for an error number, first letter in lower case.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Cuts the line at the first '#' outside single or double quotes. There are no
// escape sequences.
std::string_view StripComment(std::string_view line) {
  bool in_double = false;
  bool in_single = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == '#' && !in_double && !in_single) {
      return line.substr(0, i);
    }
  }
  return line;
}

// Leading blanks of the raw line; a tab does not count.
size_t CountIndent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// Removes one pair of matching surrounding quotes from a value of at least two bytes.
std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// Splits at the first ':' (key only without one), trims both and unquotes the value.
KeyValue SplitKV(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {Trim(text), {}};
  return {Trim(text.substr(0, colon)), Unquote(Trim(text.substr(colon + 1)))};
}

// A percentage: one trailing '%' allowed; anything unreadable gives 10.
int64_t ParsePct(std::string_view value) {
  std::string_view v = Trim(value);
  if (!v.empty() && v.back() == '%') v.remove_suffix(1);
  v = Trim(v);
  int64_t n = 0;
  if (!ParseInt64(v, &n)) return 10;
  return n;
}

// Reads an integer member or returns "<what>: expected integer, got <quoted value>".
std::optional<std::string> SetInt(std::string_view what, std::string_view value, int64_t* out) {
  int64_t n = 0;
  if (!ParseInt64(value, &n)) {
    return StrCat({what, ": expected integer, got ", Quote(value)});
  }
  *out = n;
  return std::nullopt;
}

// Line parser state: the configuration being filled, the current section and
// the index of the current tool entry (-1 for none).
class Parser {
 public:
  explicit Parser(Config* cfg) : cfg_(cfg) {}

  // Applies one line; returns the message of a bad line.
  std::optional<std::string> ParseLine(std::string_view raw) {
    std::string_view line = Trim(StripComment(raw));
    if (line.empty()) return std::nullopt;
    if (CountIndent(raw) == 0) {
      KeyValue kv = SplitKV(line);
      if (kv.value.empty()) {
        section_ = std::string(kv.key);
        tool_ = -1;
        return std::nullopt;
      }
      section_.clear();
      return ApplyScalar("", kv.key, kv.value);
    }
    if (line.substr(0, 2) == "- ") {
      if (section_ != "tools") return std::nullopt;
      KeyValue kv = SplitKV(line.substr(2));
      if (kv.key == "name") {
        tool_ = static_cast<int64_t>(cfg_->tools.size());
        ToolConfig t;
        t.name = std::string(kv.value);
        cfg_->tools.push_back(std::move(t));
      }
      return std::nullopt;
    }
    KeyValue kv = SplitKV(line);
    if (kv.key.empty()) return std::nullopt;
    if (section_ == "tools" && tool_ >= 0) {
      ApplyToolField(cfg_->tools[static_cast<size_t>(tool_)], kv.key, kv.value);
      return std::nullopt;
    }
    return ApplyScalar(section_, kv.key, kv.value);
  }

 private:
  static void ApplyToolField(ToolConfig& t, std::string_view key, std::string_view value) {
    if (key == "name") {
      t.name = std::string(value);
    } else if (key == "type") {
      t.type = std::string(value);
    } else if (key == "uri") {
      t.uri = std::string(value);
    } else if (key == "description") {
      t.description = std::string(value);
    }
  }

  std::optional<std::string> ApplyScalar(std::string_view section, std::string_view key,
                                         std::string_view value) {
    auto set = [&](std::string& member) { member = std::string(value); };
    if (section.empty()) {
      if (key == "name") set(cfg_->name);
      if (key == "version") set(cfg_->version);
    } else if (section == "model") {
      ModelConfig& m = cfg_->model;
      if (key == "provider") set(m.provider);
      if (key == "name") set(m.name);
      if (key == "api_key") set(m.api_key);
      if (key == "base_url") set(m.base_url);
      if (key == "strategy") set(m.strategy);
      if (key == "fast_model") set(m.fast_model);
      if (key == "strong_model") set(m.strong_model);
      if (key == "max_tokens") return SetInt("model.max_tokens", value, &m.max_tokens);
    } else if (section == "context") {
      ContextConfig& c = cfg_->context;
      if (key == "strategy") set(c.strategy);
      if (key == "total_tokens") return SetInt("context.total_tokens", value, &c.total_tokens);
      if (key == "max_retries") return SetInt("context.max_retries", value, &c.max_retries);
      if (key == "initial_tools") {
        return SetInt("context.initial_tools", value, &c.initial_tools);
      }
      if (key == "tool_budget") c.tool_budget_pct = ParsePct(value);
      if (key == "memory_budget") c.memory_budget_pct = ParsePct(value);
      if (key == "conversation_budget") c.conversation_budget_pct = ParsePct(value);
    } else if (section == "memory") {
      if (key == "backend") set(cfg_->memory.backend);
      if (key == "path") set(cfg_->memory.path);
      if (key == "shared") cfg_->memory.shared = value == "true";
    } else if (section == "tracing") {
      if (key == "level") set(cfg_->tracing.level);
      if (key == "output") set(cfg_->tracing.output);
      if (key == "enabled") cfg_->tracing.enabled = value == "true";
    }
    return std::nullopt;
  }

  Config* cfg_;
  std::string section_;
  int64_t tool_ = -1;
};

void ResolveEnvVars(Config& cfg, const Environment& env) {
  ModelConfig& m = cfg.model;
  if (m.api_key.empty()) {
    if (m.provider == "openai") m.api_key = env.openai_api_key;
    if (m.provider == "anthropic") m.api_key = env.anthropic_api_key;
  }
  if (m.provider == "ollama" && m.base_url.empty()) m.base_url = std::string(kDefaultOllamaURL);
}

// Splits text into lines as it arrives and hands each to the parser: a line
// ends at a newline, a carriage return right before it is dropped, and the
// last line counts without a newline. Holds at most one unfinished line, so a
// file of any size (or an endless one) is read in bounded memory.
class LineFeeder {
 public:
  LineFeeder(Config* cfg, std::string_view path) : parser_(cfg), path_(path) {}

  // Applies every line completed by `chunk`.
  Status Feed(std::string_view chunk) {
    pending_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      QOR_TRY(Line(std::string_view(pending_).substr(start, nl - start)));
    }
    pending_.erase(0, start);
    return CheckLength(pending_);
  }

  // Applies the last line when it has no newline.
  Status Finish() {
    if (pending_.empty()) return OkStatus();
    std::string last = std::move(pending_);
    pending_.clear();
    return Line(last);
  }

 private:
  static Status CheckLength(std::string_view line) {
    if (line.size() > kMaxLineBytes) {
      return Error::Message("qor/config: read error: line too long (more than 65535 bytes)");
    }
    return OkStatus();
  }

  Status Line(std::string_view line) {
    QOR_TRY(CheckLength(line));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no_;
    if (std::optional<std::string> bad = parser_.ParseLine(line)) {
      return Error::Message(
          StrCat({"qor/config: ", *bad, " (line ", std::to_string(line_no_), " in ", path_, ")"}));
    }
    return OkStatus();
  }

  Parser parser_;
  std::string_view path_;
  std::string pending_;
  int64_t line_no_ = 0;
};

}  // namespace

Config DefaultConfig() { return Config{}; }

Result<Config> Parse(std::string_view text, std::string_view path) {
  Config cfg;
  LineFeeder feeder(&cfg, path);
  // Fed in pieces, as Load reads, so both see the same lines.
  constexpr size_t kPiece = 65536;
  for (size_t pos = 0; pos < text.size(); pos += kPiece) {
    QOR_TRY(feeder.Feed(text.substr(pos, kPiece)));
  }
  QOR_TRY(feeder.Finish());
  return cfg;
}

Result<Config> Load(const std::string& path, const Environment& env) {
  if (path.find('\0') != std::string::npos) {
    // The system would open the file named by the text before the NUL.
    return Error::Message(
        StrCat({"qor/config: cannot open ", Quote(path), ": open ", path, ": invalid argument"}));
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return Error::Message(
        StrCat({"qor/config: cannot open ", Quote(path), ": open ", path, ": ", ErrnoText(err)}));
  }
  Config cfg;
  LineFeeder feeder(&cfg, path);
  Status fed = OkStatus();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      fed = Error::Message(StrCat({"qor/config: read error: read ", path, ": ", ErrnoText(err)}));
      break;
    }
    if (n == 0) {
      fed = feeder.Finish();
      break;
    }
    fed = feeder.Feed(std::string_view(buf, static_cast<size_t>(n)));
    if (!fed.has_value()) break;
  }
  close(fd);
  QOR_TRY(fed);
  ResolveEnvVars(cfg, env);
  return cfg;
}

}  // namespace qor::config
