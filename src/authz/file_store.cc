#include "authz/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qor::authz {
namespace {

constexpr std::string_view kSchemaFile = "SCHEMA";
constexpr std::string_view kAuditFile = "audit.jsonl";
constexpr int kMaxMarkerAttempt = 1000;  // attempts 0..1001 are made

// The outcome of a system call sequence: errno (0 on success) and the text
// "<op> <path>: <message>".
struct OsResult {
  int code = 0;
  std::string text;
  bool failed() const { return code != 0; }
};

std::string ErrnoText(int code) {
  const char* desc = strerrordesc_np(code);
  if (desc == nullptr) return StrCat({"errno ", std::to_string(code)});
  std::string s(desc);
  // Messages read "no such file or directory", not "No such file or directory".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

OsResult Fail(std::string_view op, std::string_view path, int code) {
  return OsResult{code, StrCat({op, " ", path, ": ", ErrnoText(code)})};
}

// A lexically cleaned path: repeated separators, "." elements and trailing
// separators removed, "x/.." pairs resolved; the empty path is ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return std::string(".");
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  return CleanPath(StrCat({a, "/", b}));
}

// The directory holding path (lexically).
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes a directory's entries to stable storage.
OsResult FsyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open", dir, errno);
  if (fsync(fd) != 0) {
    int code = errno;
    close(fd);
    return Fail("sync", dir, code);
  }
  if (close(fd) != 0) return Fail("close", dir, errno);
  return {};
}

// Creates path and its missing parents with mode 0755; an existing directory is
// fine. Each directory it creates is made durable by flushing its parent.
OsResult MkdirAll(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  std::string parent = j > 1 ? path.substr(0, j - 1) : (j == 1 ? "/" : ".");
  if (j > 1) {
    OsResult r = MkdirAll(parent);
    if (r.failed()) return r;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    int code = errno;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir", path, code);
  }
  return FsyncDir(parent);
}

// Creates path exclusively (mode 0644), writes all of data, flushes the file,
// closes it and flushes its directory. EEXIST means the file exists already.
// A failed write removes the file again.
OsResult WriteFileExclSync(const std::string& path, std::string_view data) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      OsResult r = n < 0 ? Fail("write", path, errno)
                         : OsResult{EIO, StrCat({"write ", path, ": short write"})};
      close(fd);
      unlink(path.c_str());
      return r;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    int code = errno;
    close(fd);
    return Fail("sync", path, code);
  }
  if (close(fd) != 0) return Fail("close", path, errno);
  return FsyncDir(ParentDir(path));
}

// Reads the whole file at path.
OsResult ReadFile(const std::string& path, std::string* out) {
  out->clear();
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail("open", path, errno);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      close(fd);
      return Fail("read", path, code);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A signed decimal integer with an optional sign, saturating at the int64
// bounds; false when the text is no such number.
bool ParseSaturating(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (!saturated && v > (limit - d) / 10) saturated = true;
    if (!saturated) v = v * 10 + d;
  }
  if (saturated) v = limit;
  *out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

// Whether the marker at path is present and its time (0 when its content is
// no number). Any read failure counts as absent.
std::pair<bool, int64_t> MarkerTime(const std::string& path) {
  std::string content;
  if (ReadFile(path, &content).failed()) return {false, 0};
  int64_t t = 0;
  if (!ParseSaturating(utf8::TrimSpace(content), &t)) t = 0;
  return {true, t};
}

std::string DecimalText(int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Keeps ASCII letters, digits, '-' and '_'; every other character (an invalid
// UTF-8 byte counting as one) becomes one '_'.
std::string SafeName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 1;
    int32_t cp = utf8::DecodeAt(s, pos, &len);
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
                cp == '-' || cp == '_';
    out += keep ? static_cast<char>(cp) : '_';
    pos += len;
  }
  return out;
}

}  // namespace

FileStore::FileStore(std::string dir, platform::RandomSource& random)
    : dir_(std::move(dir)), random_(random) {}

Result<std::unique_ptr<FileStore>> OpenFileStore(std::string dir, platform::Clock& /*clock*/,
                                                 platform::RandomSource& random) {
  OsResult made = MkdirAll(dir);
  if (made.failed()) return Error(kStoreUnavailable, StrCat({"mkdir ", dir, ": ", made.text}));
  std::string schema_path = JoinPath(dir, kSchemaFile);
  OsResult init = WriteFileExclSync(schema_path, DecimalText(kSchemaVersion));
  if (init.failed()) {
    if (init.code != EEXIST) return Error(kStoreUnavailable, StrCat({"init schema: ", init.text}));
    std::string content;
    OsResult read = ReadFile(schema_path, &content);
    if (read.failed()) return Error(kStoreUnavailable, StrCat({"read schema: ", read.text}));
    std::string_view trimmed = utf8::TrimSpace(content);
    int64_t version = 0;
    if (!ParseInt64(trimmed, &version) || version != kSchemaVersion) {
      return Error(kIncompatibleSchema,
                   StrCat({"store schema version ", Quote(trimmed), ", this build supports ",
                           DecimalText(kSchemaVersion)}));
    }
  }
  return std::unique_ptr<FileStore>(new FileStore(std::move(dir), random));
}

std::string FileStore::PathFor(std::string_view id, std::string_view suffix) const {
  return JoinPath(dir_, StrCat({SafeName(id), suffix}));
}

std::string FileStore::RetryDir(std::string_view key) const {
  return JoinPath(dir_, StrCat({"retry/", Sha256Hex(key).substr(0, 32)}));
}

Result<Record> FileStore::ReadRecord(std::string_view id) {
  if (!ValidID(id)) return Error(kMalformedID, Quote(id));
  std::string bytes;
  OsResult read = ReadFile(PathFor(id, ".json"), &bytes);
  if (read.failed()) {
    if (read.code == ENOENT) return kNotFound;
    return Error(kStoreUnavailable, StrCat({"read ", id, ": ", read.text}));
  }
  Result<json::Value> parsed = json::Parse(bytes);
  if (!parsed.has_value()) {
    return Error(kCorrupt, StrCat({"corrupt record ", id, ": ", parsed.error().message()}));
  }
  Result<Record> rec = DecodeRecord(parsed.value());
  if (!rec.has_value()) {
    return Error(kCorrupt, StrCat({"corrupt record ", id, ": ", rec.error().message()}));
  }
  if (rec->schema_version != kSchemaVersion) {
    return Error(kIncompatibleSchema,
                 StrCat({"record ", id, " schema ", DecimalText(rec->schema_version),
                         " != ", DecimalText(kSchemaVersion)}));
  }
  return rec;
}

Status FileStore::Close() { return OkStatus(); }

Result<Record> FileStore::Get(std::string_view id) {
  if (!ValidID(id)) return Error(kMalformedID, Quote(id));
  Result<Record> rec = ReadRecord(id);
  if (!rec.has_value()) {
    if (rec.error().Is(kNotFound)) {
      if (FileExists(PathFor(id, ".consumed")) || FileExists(PathFor(id, ".completed"))) {
        return Error(kCorrupt, StrCat({"markers for ", id, " exist without a base record"}));
      }
    }
    return std::move(rec).error();
  }
  auto [consumed, consumed_at] = MarkerTime(PathFor(id, ".consumed"));
  auto [completed, completed_at] = MarkerTime(PathFor(id, ".completed"));
  if (completed && !consumed) {
    return Error(kCorrupt, StrCat({id, " is COMPLETED without a CONSUMED marker"}));
  }
  Record r = std::move(rec).value();
  if (completed) {
    r.state = State(kStateCompleted);
    r.consumed_at = consumed_at;
    r.completed_at = completed_at;
  } else if (consumed) {
    r.state = State(kStateConsumed);
    r.consumed_at = consumed_at;
  } else {
    r.state = State(kStateIssued);
  }
  return r;
}

Status FileStore::Create(const Record& record) {
  Record r = record;
  r.schema_version = kSchemaVersion;
  r.state = State(kStateIssued);
  auto decide = [&r](const Record& stored) -> Status {
    if (SameIdentity(stored, r)) return OkStatus();
    return kIdentityMismatch;
  };
  Result<Record> existing = ReadRecord(r.id);
  if (existing.has_value()) return decide(existing.value());
  if (!existing.error().Is(kNotFound)) return std::move(existing).error();

  Result<std::string> text = json::Marshal(r);
  if (!text.has_value()) {
    return Error(kStoreUnavailable, StrCat({"create ", r.id, ": ", text.error().message()}));
  }
  OsResult wrote = WriteFileExclSync(PathFor(r.id, ".json"), text.value());
  if (!wrote.failed()) return OkStatus();
  if (wrote.code != EEXIST) {
    return Error(kStoreUnavailable, StrCat({"create ", r.id, ": ", wrote.text}));
  }
  // Another writer created the record since it was read: decide against theirs.
  QOR_ASSIGN_OR_RETURN(Record stored, ReadRecord(r.id));
  return decide(stored);
}

Result<Record> FileStore::Consume(std::string_view id, int64_t now) {
  QOR_ASSIGN_OR_RETURN(Record r, ReadRecord(id));
  OsResult wrote = WriteFileExclSync(PathFor(id, ".consumed"), DecimalText(now));
  if (wrote.failed()) {
    if (wrote.code == EEXIST) return kAlreadyConsumed;
    return Error(kStoreUnavailable, StrCat({"consume ", id, ": ", wrote.text}));
  }
  r.state = State(kStateConsumed);
  r.consumed_at = now;
  return r;
}

Result<Record> FileStore::Complete(std::string_view id, int64_t now) {
  QOR_ASSIGN_OR_RETURN(Record r, ReadRecord(id));
  auto [consumed, consumed_at] = MarkerTime(PathFor(id, ".consumed"));
  if (!consumed) return kNotConsumed;
  OsResult wrote = WriteFileExclSync(PathFor(id, ".completed"), DecimalText(now));
  if (wrote.failed()) {
    if (wrote.code == EEXIST) return kStateConflict;
    return Error(kStoreUnavailable, StrCat({"complete ", id, ": ", wrote.text}));
  }
  r.state = State(kStateCompleted);
  r.consumed_at = consumed_at;
  r.completed_at = now;
  return r;
}

Result<int64_t> FileStore::CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return int64_t{0};
    return Error(kStoreUnavailable, StrCat({"retry count: ", Fail("open", dir, errno).text}));
  }
  int64_t n = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int code = errno;
        closedir(d);
        return Error(kStoreUnavailable,
                     StrCat({"retry count: ", Fail("readdirent", dir, code).text}));
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ++n;
  }
  closedir(d);
  return n;
}

Result<int64_t> FileStore::RetryCount(std::string_view key) { return CountEntries(RetryDir(key)); }

Result<int64_t> FileStore::IncrRetry(std::string_view key) {
  const std::string dir = RetryDir(key);
  OsResult made = MkdirAll(dir);
  if (made.failed()) return Error(kStoreUnavailable, StrCat({"retry mkdir: ", made.text}));

  std::lock_guard<std::mutex> lock(mu_);
  for (int attempt = 0;; ++attempt) {
    unsigned char buf[8];
    Status filled = random_.Fill(buf, sizeof buf);
    if (!filled.has_value()) {
      return Error(kStoreUnavailable, StrCat({"retry incr: ", filled.error().message()}));
    }
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | buf[i];
    v >>= 1;
    char name[17];
    auto res = std::to_chars(name, name + sizeof name, v, 16);
    OsResult wrote = WriteFileExclSync(JoinPath(dir, std::string_view(name, res.ptr)), "");
    if (!wrote.failed()) return CountEntries(dir);
    if (wrote.code != EEXIST) {
      return Error(kStoreUnavailable, StrCat({"retry incr: ", wrote.text}));
    }
    if (attempt > kMaxMarkerAttempt) {
      return Error(kStoreUnavailable, "retry incr: could not allocate marker");
    }
  }
}

Status FileStore::AppendAudit(std::string line) {
  line += '\n';

  std::lock_guard<std::mutex> lock(mu_);
  const std::string path = JoinPath(dir_, kAuditFile);
  bool created = false;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // First line: the new file's directory entry is flushed below as well.
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    created = true;
  }
  if (fd < 0)
    return Error(kStoreUnavailable, StrCat({"audit open: ", Fail("open", path, errno).text}));
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    std::string text =
        n < 0 ? Fail("write", path, errno).text : StrCat({"write ", path, ": short write"});
    close(fd);
    return Error(kStoreUnavailable, StrCat({"audit write: ", text}));
  }
  if (fsync(fd) != 0) {
    std::string text = Fail("sync", path, errno).text;
    close(fd);
    return Error::Message(std::move(text));
  }
  close(fd);
  if (created) {
    OsResult synced = FsyncDir(ParentDir(path));
    if (synced.failed()) return Error::Message(std::move(synced.text));
  }
  return OkStatus();
}

}  // namespace qor::authz
