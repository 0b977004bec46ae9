#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "authz/record.h"
#include "platform/random.h"

namespace qor::authz::testutil {

// A fresh directory under TMPDIR (or /tmp), removed with its content at scope end.
class TempDir {
 public:
  // base: the parent directory; by default TMPDIR or /tmp.
  explicit TempDir(const char* base = nullptr) {
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qor-authz-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// "/dev/shm" when it is a writable directory, else nullptr (the default base).
// A killed process leaves its writes in the page cache, so memory-backed storage
// shows the same outcomes as a disk while its cheap flushes keep tests quick.
inline const char* MemoryBackedBase() {
  struct stat st;
  return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
             ? "/dev/shm"
             : nullptr;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Names in a directory, sorted; empty when it does not exist.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A random source that hands out queued byte strings, repeating the last one;
// or fails when told to.
class FakeRandom final : public platform::RandomSource {
 public:
  void Push(std::string bytes) { queue_.push_back(std::move(bytes)); }
  void set_fail(bool f) { fail_ = f; }
  int calls() const { return calls_; }

  Status Fill(void* buf, size_t n) override {
    ++calls_;
    if (fail_) return Error::Message("getrandom: function not implemented");
    std::string bytes = queue_.empty() ? std::string(n, '\0') : queue_.front();
    if (queue_.size() > 1) queue_.pop_front();
    bytes.resize(n, '\0');
    std::memcpy(buf, bytes.data(), n);
    return OkStatus();
  }

 private:
  std::deque<std::string> queue_;
  bool fail_ = false;
  int calls_ = 0;
};

// A record for identity "n" with a valid id, as "check" would issue it.
inline Record SampleRecord(const std::string& ns = "ns") {
  Record r;
  r.namespace_ = ns;
  r.transaction = "tx-1";
  r.scope = "booking";
  r.constraint = "cheapest";
  r.action_fp = "sha256:" + std::string(64, 'a');
  r.evidence_fp = "sha256:" + std::string(64, 'b');
  r.id = ID(r.namespace_, r.transaction, r.scope, r.constraint, r.action_fp, r.evidence_fp);
  r.run_id = "run-1";
  r.decision_id = "decision_001";
  r.issued_at = 1700000000;
  return r;
}

}  // namespace qor::authz::testutil
