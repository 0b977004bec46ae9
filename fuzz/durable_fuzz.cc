// Feeds arbitrary bytes, split into lines, to a session that starts with
// supervision on and a durable authorization store in a fresh directory. Every
// non-blank line must get exactly one reply line that parses as a JSON object,
// and afterwards nothing may have appeared beside the directory, the directory
// may hold only the names the store writes (with the kinds and contents it
// writes), and every line of its audit log must parse.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "authz/record.h"
#include "base/json/reader.h"
#include "base/utf8.h"
#include "bridge/session.h"
#include "testing/fake_clock.h"

namespace {

void Check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "durable_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// Distinct bytes on every call, the same sequence for every input, so that
// retry markers get distinct names and runs repeat exactly.
class CountingRandom final : public qor::platform::RandomSource {
 public:
  qor::Status Fill(void* buf, size_t n) override {
    auto* p = static_cast<unsigned char*>(buf);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>((next_ >> (8 * (i % 8))) + i);
    ++next_;
    return qor::OkStatus();
  }

 private:
  uint64_t next_ = 0x9e3779b97f4a7c15;
};

void Reply(qor::bridge::SessionLoop& loop, std::string_view line) {
  std::optional<std::string> reply = loop.HandleLine(line);
  if (qor::utf8::TrimSpace(line).empty()) {
    Check(!reply.has_value(), "reply to a blank line");
    return;
  }
  Check(reply.has_value(), "no reply");
  Check(!reply->empty() && reply->back() == '\n' && reply->find('\n') == reply->size() - 1,
        "reply is not one line", *reply);
  qor::Result<qor::json::Value> parsed =
      qor::json::Parse(std::string_view(*reply).substr(0, reply->size() - 1));
  Check(parsed.has_value() && parsed->is_object(), "reply is not a JSON object", *reply);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  Check(d != nullptr, "cannot list", dir);
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  closedir(d);
  return names;
}

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool IsHex(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The kind of the entry, never following a link.
mode_t Kind(const std::string& path) {
  struct stat st;
  Check(lstat(path.c_str(), &st) == 0, "cannot stat", path);
  return st.st_mode & S_IFMT;
}

void CheckAudit(const std::string& path) {
  const std::string text = Content(path);
  Check(!text.empty() && text.back() == '\n', "audit log does not end in a line feed");
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = std::string_view(text).substr(start, nl - start);
    qor::Result<qor::json::Value> v = qor::json::Parse(line);
    Check(v.has_value() && v->is_object(), "audit line does not parse", std::string(line));
    start = nl + 1;
  }
}

// The directory holds only what the store writes: "SCHEMA", "audit.jsonl",
// "retry/<32 hex digits>/<1 to 16 hex digits>" (empty markers), and records and
// markers named after valid ids; no temporary file outlives an operation.
void CheckStore(const std::string& dir) {
  for (const std::string& name : Names(dir)) {
    const std::string path = dir + "/" + name;
    if (name == "SCHEMA") {
      Check(Kind(path) == S_IFREG && Content(path) == "1", "SCHEMA");
    } else if (name == "audit.jsonl") {
      Check(Kind(path) == S_IFREG, "audit.jsonl kind");
      CheckAudit(path);
    } else if (name == "retry") {
      Check(Kind(path) == S_IFDIR, "retry kind");
      for (const std::string& key : Names(path)) {
        const std::string key_path = path + "/" + key;
        Check(IsHex(key, 32, 32) && Kind(key_path) == S_IFDIR, "retry key", key);
        for (const std::string& marker : Names(key_path)) {
          const std::string marker_path = key_path + "/" + marker;
          Check(
              IsHex(marker, 1, 16) && Kind(marker_path) == S_IFREG && Content(marker_path).empty(),
              "retry marker", marker);
        }
      }
    } else {
      const size_t dot = name.find('.');
      Check(dot != std::string::npos && qor::authz::ValidID(name.substr(0, dot)),
            "a name the store does not write", name);
      const std::string_view suffix = std::string_view(name).substr(dot);
      Check(suffix == ".json" || suffix == ".consumed" || suffix == ".completed",
            "a name the store does not write", name);
      Check(Kind(path) == S_IFREG, "record or marker kind", name);
      if (suffix == ".json") {
        Check(qor::json::Parse(Content(path)).has_value(), "record does not parse", name);
      } else {
        Check(!Content(path).empty(), "empty marker", name);
      }
    }
  }
}

// A parent of fresh store directories, on memory-backed storage when there is
// some, so that the store's flushes stay cheap; removed at exit.
const std::string& Parent() {
  static const std::string* const parent = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    auto* path =
        new std::string(std::string(base && *base ? base : "/tmp") + "/qor-durable-fuzz-XXXXXX");
    Check(mkdtemp(path->data()) != nullptr, "mkdtemp", *path);
    std::atexit([] { std::filesystem::remove_all(Parent()); });
    return path;
  }();
  return *parent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& parent = Parent();
  const std::string dir = parent + "/store";
  {
    qor::testing::FakeClock clock;
    CountingRandom random;
    qor::bridge::SessionEnv env{dir, clock, random};
    qor::bridge::SessionLoop loop(env);
    Reply(loop, R"({"cmd":"start","run_id":"f","supervision":"experimental","budget":3})");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!loop.finished()) {
      size_t nl = input.find('\n');
      Reply(loop, input.substr(0, nl));
      if (nl == std::string_view::npos) break;
      input.remove_prefix(nl + 1);
      clock.Advance(1'000'000'000);
    }
  }
  const std::vector<std::string> beside = Names(parent);
  Check(beside.size() == 1 && beside[0] == "store", "something appeared beside the store");
  CheckStore(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
