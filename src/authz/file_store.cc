#include "authz/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
constexpr std::string_view kRetryDir = "retry";
constexpr int kMaxMarkerAttempt = 1000;  // attempts 0..1001 are made
// Records, markers and SCHEMA hold a few hundred bytes; a larger file is none of them.
constexpr size_t kMaxSmallFile = 64 * 1024;
// Files are written under a name with this prefix before they are published;
// no name the store reads starts with it.
constexpr std::string_view kTempPrefix = ".tmp-";
// How long an audit append waits for another process's append to end.
constexpr int64_t kAuditLockWaitNanos = 10'000'000'000;

// Opening flags for an entry inside the store: never follow a symbolic link,
// never wait on a FIFO or device, never leak into child processes.
constexpr int kInside = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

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

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now; close(2)'s errno, or 0.
  int Close() {
    int fd = release();
    return fd >= 0 && close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_ = -1;
};

Fd OpenAt(int dirfd, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(dirfd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// The store directory itself, which may be reached through symbolic links.
OsResult OpenDir(const std::string& path, Fd* out) {
  *out = OpenAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!out->ok()) return Fail("open", path, errno);
  return {};
}

// A directory entry that is not a regular file where one should be.
OsResult NotRegular(std::string_view op, std::string_view path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Fail(op, path, EISDIR);
  return OsResult{EINVAL, StrCat({op, " ", path, ": not a regular file"})};
}

OsResult TooLarge(std::string_view path) {
  return OsResult{
      EFBIG, StrCat({"read ", path, ": larger than ", std::to_string(kMaxSmallFile), " bytes"})};
}

// Reads the small regular file `name` in the directory dirfd (path names it
// in messages). A link, FIFO, device or directory is refused without blocking
// (ELOOP, EINVAL, EISDIR); a file larger than kMaxSmallFile is EFBIG.
OsResult ReadSmallAt(int dirfd, const std::string& name, const std::string& path,
                     std::string* out) {
  out->clear();
  Fd fd = OpenAt(dirfd, name, O_RDONLY | kInside);
  if (!fd.ok()) return Fail("open", path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Fail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular("read", path, st);
  if (st.st_size > static_cast<off_t>(kMaxSmallFile)) return TooLarge(path);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read", path, errno);
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > kMaxSmallFile) return TooLarge(path);
    out->append(buf, static_cast<size_t>(n));
    // A short read that brings the size fstat gave is the end of the file:
    // store files never change once named, so asking again would only
    // confirm it.
    if (static_cast<size_t>(n) < sizeof buf && out->size() == static_cast<size_t>(st.st_size)) {
      break;
    }
  }
  return {};
}

// Whether an entry of that name exists in dirfd, whatever its kind; a
// symbolic link counts as itself.
bool EntryExists(int dirfd, const std::string& name) {
  struct stat st;
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A temporary name unique among this host's processes and threads.
std::string TempName() {
  static std::atomic<uint64_t> counter{0};
  return StrCat({kTempPrefix, std::to_string(getpid()), "-",
                 std::to_string(counter.fetch_add(1, std::memory_order_relaxed))});
}

OsResult WriteAll(platform::FileWriter& writer, int fd, std::string_view data,
                  const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = writer.Write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write", path, errno);
    if (n == 0) return OsResult{EIO, StrCat({"write ", path, ": short write"})};
    done += static_cast<size_t>(n);
  }
  return {};
}

// Where this process can name its open files: an unnamed file is given its
// name by linking "<kFdLinks><fd>" with AT_SYMLINK_FOLLOW.
constexpr std::string_view kFdLinks = "/proc/self/fd/";

// Publishes `data` as the new file `name` in the directory dirfd (dir names it
// in messages), whole or not at all, and flushes the directory. EEXIST means
// `name` exists already (whatever it is) and nothing was published.
//
// While `unnamed` holds, the bytes are written and flushed into an unnamed
// file (O_TMPFILE), which is then linked to `name` and flushed again: nothing
// to remove afterwards, and a crash leaves nothing behind. Where the file system or the
// kernel has no unnamed files, or the link through kFdLinks fails for any
// reason but an existing name, the file is written under a temporary name
// instead, linked to `name` and the temporary name removed; when that works,
// `unnamed` is cleared for good. Every failure removes the temporary name
// again, so a crash is the only way to leave one behind. The messages are the
// same either way.
OsResult Publish(int dirfd, const std::string& dir, const std::string& name, std::string_view data,
                 platform::FileWriter& writer, std::atomic<bool>& unnamed) {
  const std::string path = JoinPath(dir, name);
  bool unnamed_failed = false;
  if (unnamed.load(std::memory_order_relaxed)) {
    Fd fd = OpenAt(dirfd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
    if (fd.ok()) {
      OsResult wrote = WriteAll(writer, fd.get(), data, path);
      if (wrote.failed()) return wrote;
      if (fsync(fd.get()) != 0) return Fail("sync", path, errno);
      const std::string link = StrCat({kFdLinks, std::to_string(fd.get())});
      if (linkat(AT_FDCWD, link.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        // The file was flushed while it had no link; flushing it again
        // records its link before the directory's entry can reach the disk.
        // Without that, a file system without a journal could come back
        // from a crash with the name on a file it takes for unlinked (and
        // free it for reuse).
        if (fsync(fd.get()) != 0) return Fail("sync", path, errno);
        // The bytes were flushed before the file got its name; closing can
        // report nothing about them any more.
        fd.Close();
        if (fsync(dirfd) != 0) return Fail("sync", dir, errno);
        return {};
      }
      if (errno == EEXIST) return Fail("link", path, errno);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return Fail("open", path, errno);
    }
    unnamed_failed = true;
  }

  std::string temp;
  Fd fd;
  for (int attempt = 0; !fd.ok(); ++attempt) {
    temp = TempName();
    fd = OpenAt(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | kInside, 0644);
    // A name left by a crashed process of the same pid: take the next one.
    if (!fd.ok() && (errno != EEXIST || attempt >= 100)) return Fail("open", path, errno);
  }
  auto discard = [&](OsResult failure) {
    fd.Close();
    unlinkat(dirfd, temp.c_str(), 0);
    return failure;
  };
  OsResult wrote = WriteAll(writer, fd.get(), data, path);
  if (wrote.failed()) return discard(std::move(wrote));
  if (fsync(fd.get()) != 0) return discard(Fail("sync", path, errno));
  if (int code = fd.Close(); code != 0) return discard(Fail("close", path, code));
  if (linkat(dirfd, temp.c_str(), dirfd, name.c_str(), 0) != 0) {
    return discard(Fail("link", path, errno));
  }
  // What failed above is peculiar to unnamed files: no need to try again.
  if (unnamed_failed) unnamed.store(false, std::memory_order_relaxed);
  // The file is published; a temporary name that cannot be removed only
  // leaves a second name for it, which no reader looks at.
  unlinkat(dirfd, temp.c_str(), 0);
  if (fsync(dirfd) != 0) return Fail("sync", dir, errno);
  return {};
}

// Makes sure the directory `name` exists in the directory parent (a new one is
// made durable by flushing parent) and opens it; a symbolic link there is
// refused (ELOOP). Failures read "mkdir <path>: <reason>".
OsResult EnsureDirAt(int parent, const std::string& parent_path, const std::string& name, Fd* out) {
  const std::string path = JoinPath(parent_path, name);
  if (mkdirat(parent, name.c_str(), 0755) == 0) {
    if (fsync(parent) != 0) return Fail("sync", parent_path, errno);
  } else if (errno != EEXIST) {
    return Fail("mkdir", path, errno);
  }
  *out = OpenAt(parent, name, O_RDONLY | O_DIRECTORY | kInside);
  if (!out->ok()) return Fail("mkdir", path, errno);
  return {};
}

// The number of entries of the open directory, whatever their names and kinds.
OsResult CountEntries(Fd dirfd, const std::string& path, int64_t* count) {
  *count = 0;
  DIR* d = fdopendir(dirfd.get());
  if (d == nullptr) return Fail("open", path, errno);
  dirfd.release();
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      int code = errno;
      closedir(d);
      if (code != 0) return Fail("readdirent", path, code);
      return {};
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ++*count;
  }
}

// Cuts the log back to its last line feed when it ends inside a line, which an
// append killed in the middle of its write leaves; size is the file's size and
// becomes the size after the cut.
OsResult CutTornTail(int fd, const std::string& path, off_t* size) {
  if (*size == 0) return {};
  char last = 0;
  ssize_t got;
  do {
    got = pread(fd, &last, 1, *size - 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) return Fail("read", path, got < 0 ? errno : EIO);
  if (last == '\n') return {};
  off_t keep = 0;
  char buf[4096];
  for (off_t end = *size; end > 0 && keep == 0;) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
    const size_t len = static_cast<size_t>(end - start);
    ssize_t n = pread(fd, buf, len, start);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(len)) return Fail("read", path, n < 0 ? errno : EIO);
    for (size_t i = len; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        keep = start + static_cast<off_t>(i);
        break;
      }
    }
    end = start;
  }
  if (ftruncate(fd, keep) != 0) return Fail("truncate", path, errno);
  *size = keep;
  return {};
}

// Takes an exclusive flock(2) on fd, polling while another open file holds it,
// for at most kAuditLockWaitNanos of sleep on the clock.
OsResult LockExclusive(int fd, const std::string& path, platform::Clock& clock) {
  int64_t waited = 0;
  int64_t pause = 100'000;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK || waited >= kAuditLockWaitNanos) return Fail("flock", path, code);
    clock.SleepFor(pause);
    waited += pause;
    pause = std::min<int64_t>(pause * 2, 20'000'000);
  }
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

// The marker's presence and time (0 when its content is no number).
struct Marker {
  bool present = false;
  int64_t time = 0;
};

// Reads the marker `name` of the authorization id. A missing marker is absent;
// one that cannot be read, is not a regular file or is larger than a marker
// can be is an error, never taken for absent.
Result<Marker> ReadMarker(int root, std::string_view id, const std::string& name,
                          const std::string& path) {
  std::string content;
  OsResult read = ReadSmallAt(root, name, path, &content);
  if (read.failed()) {
    if (read.code == ENOENT) return Marker{};
    if (read.code == EFBIG)
      return Error(kCorrupt, StrCat({"corrupt marker ", id, ": ", read.text}));
    return Error(kStoreUnavailable, StrCat({"read ", id, ": ", read.text}));
  }
  int64_t t = 0;
  if (!ParseSaturating(utf8::TrimSpace(content), &t)) t = 0;
  return Marker{true, t};
}

std::string Name(std::string_view id, std::string_view suffix) {
  return StrCat({SafeName(id), suffix});
}

}  // namespace

FileStore::FileStore(std::string dir, platform::Clock& clock, platform::RandomSource& random,
                     platform::FileWriter& writer, bool unnamed)
    : dir_(std::move(dir)),
      root_(CleanPath(dir_)),
      clock_(clock),
      random_(random),
      writer_(writer),
      unnamed_(unnamed) {}

Result<std::unique_ptr<FileStore>> OpenFileStore(std::string dir, platform::Clock& clock,
                                                 platform::RandomSource& random,
                                                 platform::FileWriter& writer, Staging staging) {
  std::atomic<bool> unnamed{staging == Staging::kUnnamed};
  OsResult made = MkdirAll(dir);
  if (made.failed()) return Error(kStoreUnavailable, StrCat({"mkdir ", dir, ": ", made.text}));
  const std::string root_path = CleanPath(dir);
  Fd root;
  OsResult opened = OpenDir(root_path, &root);
  if (opened.failed()) return Error(kStoreUnavailable, StrCat({"init schema: ", opened.text}));
  const std::string name(kSchemaFile);
  OsResult init =
      Publish(root.get(), root_path, name, DecimalText(kSchemaVersion), writer, unnamed);
  if (init.failed()) {
    if (init.code != EEXIST) return Error(kStoreUnavailable, StrCat({"init schema: ", init.text}));
    std::string content;
    OsResult read = ReadSmallAt(root.get(), name, JoinPath(root_path, name), &content);
    if (read.failed()) return Error(kStoreUnavailable, StrCat({"read schema: ", read.text}));
    std::string_view trimmed = utf8::TrimSpace(content);
    int64_t version = 0;
    if (!ParseInt64(trimmed, &version) || version != kSchemaVersion) {
      return Error(kIncompatibleSchema,
                   StrCat({"store schema version ", Quote(trimmed), ", this build supports ",
                           DecimalText(kSchemaVersion)}));
    }
  }
  return std::unique_ptr<FileStore>(
      new FileStore(std::move(dir), clock, random, writer, unnamed.load()));
}

std::string FileStore::PathFor(std::string_view id, std::string_view suffix) const {
  return JoinPath(root_, Name(id, suffix));
}

Result<Record> FileStore::ReadRecord(int root, std::string_view id) const {
  if (!ValidID(id)) return Error(kMalformedID, Quote(id));
  std::string bytes;
  OsResult read = ReadSmallAt(root, Name(id, ".json"), PathFor(id, ".json"), &bytes);
  if (read.failed()) {
    if (read.code == ENOENT) return kNotFound;
    if (read.code == EFBIG)
      return Error(kCorrupt, StrCat({"corrupt record ", id, ": ", read.text}));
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
  Fd root;
  if (OsResult r = OpenDir(root_, &root); r.failed()) {
    return Error(kStoreUnavailable, StrCat({"read ", id, ": ", r.text}));
  }
  Result<Record> rec = ReadRecord(root.get(), id);
  if (!rec.has_value()) {
    if (rec.error().Is(kNotFound)) {
      if (EntryExists(root.get(), Name(id, ".consumed")) ||
          EntryExists(root.get(), Name(id, ".completed"))) {
        return Error(kCorrupt, StrCat({"markers for ", id, " exist without a base record"}));
      }
    }
    return std::move(rec).error();
  }
  QOR_ASSIGN_OR_RETURN(Marker consumed,
                       ReadMarker(root.get(), id, Name(id, ".consumed"), PathFor(id, ".consumed")));
  QOR_ASSIGN_OR_RETURN(Marker completed, ReadMarker(root.get(), id, Name(id, ".completed"),
                                                    PathFor(id, ".completed")));
  if (completed.present && !consumed.present) {
    return Error(kCorrupt, StrCat({id, " is COMPLETED without a CONSUMED marker"}));
  }
  Record r = std::move(rec).value();
  if (completed.present) {
    r.state = State(kStateCompleted);
    r.consumed_at = consumed.time;
    r.completed_at = completed.time;
  } else if (consumed.present) {
    r.state = State(kStateConsumed);
    r.consumed_at = consumed.time;
  } else {
    r.state = State(kStateIssued);
  }
  return r;
}

Status FileStore::Create(const Record& record) {
  Record r = record;
  r.schema_version = kSchemaVersion;
  r.state = State(kStateIssued);
  if (!ValidID(r.id)) return Error(kMalformedID, Quote(r.id));
  auto decide = [&r](const Record& stored) -> Status {
    if (SameIdentity(stored, r)) return OkStatus();
    return kIdentityMismatch;
  };
  Fd root;
  if (OsResult opened = OpenDir(root_, &root); opened.failed()) {
    return Error(kStoreUnavailable, StrCat({"read ", r.id, ": ", opened.text}));
  }
  Result<Record> existing = ReadRecord(root.get(), r.id);
  if (existing.has_value()) return decide(existing.value());
  if (!existing.error().Is(kNotFound)) return std::move(existing).error();

  Result<std::string> text = json::Marshal(r);
  if (!text.has_value()) {
    return Error(kStoreUnavailable, StrCat({"create ", r.id, ": ", text.error().message()}));
  }
  OsResult wrote = Publish(root.get(), root_, Name(r.id, ".json"), text.value(), writer_, unnamed_);
  if (!wrote.failed()) return OkStatus();
  if (wrote.code != EEXIST) {
    return Error(kStoreUnavailable, StrCat({"create ", r.id, ": ", wrote.text}));
  }
  // Another writer published the record since it was read: decide against theirs.
  QOR_ASSIGN_OR_RETURN(Record stored, ReadRecord(root.get(), r.id));
  return decide(stored);
}

Result<Record> FileStore::Consume(std::string_view id, int64_t now) {
  if (!ValidID(id)) return Error(kMalformedID, Quote(id));
  Fd root;
  if (OsResult opened = OpenDir(root_, &root); opened.failed()) {
    return Error(kStoreUnavailable, StrCat({"read ", id, ": ", opened.text}));
  }
  QOR_ASSIGN_OR_RETURN(Record r, ReadRecord(root.get(), id));
  OsResult wrote =
      Publish(root.get(), root_, Name(id, ".consumed"), DecimalText(now), writer_, unnamed_);
  if (wrote.failed()) {
    if (wrote.code == EEXIST) return kAlreadyConsumed;
    return Error(kStoreUnavailable, StrCat({"consume ", id, ": ", wrote.text}));
  }
  r.state = State(kStateConsumed);
  r.consumed_at = now;
  return r;
}

Result<Record> FileStore::Complete(std::string_view id, int64_t now) {
  if (!ValidID(id)) return Error(kMalformedID, Quote(id));
  Fd root;
  if (OsResult opened = OpenDir(root_, &root); opened.failed()) {
    return Error(kStoreUnavailable, StrCat({"read ", id, ": ", opened.text}));
  }
  QOR_ASSIGN_OR_RETURN(Record r, ReadRecord(root.get(), id));
  QOR_ASSIGN_OR_RETURN(Marker consumed,
                       ReadMarker(root.get(), id, Name(id, ".consumed"), PathFor(id, ".consumed")));
  if (!consumed.present) return kNotConsumed;
  OsResult wrote =
      Publish(root.get(), root_, Name(id, ".completed"), DecimalText(now), writer_, unnamed_);
  if (wrote.failed()) {
    if (wrote.code == EEXIST) return kStateConflict;
    return Error(kStoreUnavailable, StrCat({"complete ", id, ": ", wrote.text}));
  }
  r.state = State(kStateCompleted);
  r.consumed_at = consumed.time;
  r.completed_at = now;
  return r;
}

Result<int64_t> FileStore::RetryCount(std::string_view key) {
  const std::string retry_path = JoinPath(root_, kRetryDir);
  const std::string digest = Sha256Hex(key).substr(0, 32);
  const std::string key_path = JoinPath(retry_path, digest);
  auto fail = [&key_path](int code) {
    return Error(kStoreUnavailable, StrCat({"retry count: ", Fail("open", key_path, code).text}));
  };
  Fd root;
  if (OsResult opened = OpenDir(root_, &root); opened.failed()) {
    return Error(kStoreUnavailable, StrCat({"retry count: ", opened.text}));
  }
  Fd retry = OpenAt(root.get(), std::string(kRetryDir), O_RDONLY | O_DIRECTORY | kInside);
  if (!retry.ok()) return errno == ENOENT ? Result<int64_t>(int64_t{0}) : fail(errno);
  Fd dir = OpenAt(retry.get(), digest, O_RDONLY | O_DIRECTORY | kInside);
  if (!dir.ok()) return errno == ENOENT ? Result<int64_t>(int64_t{0}) : fail(errno);
  int64_t n = 0;
  OsResult counted = CountEntries(std::move(dir), key_path, &n);
  if (counted.failed()) return Error(kStoreUnavailable, StrCat({"retry count: ", counted.text}));
  return n;
}

Result<int64_t> FileStore::IncrRetry(std::string_view key) {
  const std::string retry_path = JoinPath(root_, kRetryDir);
  const std::string digest = Sha256Hex(key).substr(0, 32);
  const std::string key_path = JoinPath(retry_path, digest);
  Fd root;
  Fd retry;
  Fd dir;
  OsResult made = OpenDir(root_, &root);
  if (!made.failed()) made = EnsureDirAt(root.get(), root_, std::string(kRetryDir), &retry);
  if (!made.failed()) made = EnsureDirAt(retry.get(), retry_path, digest, &dir);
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
    char name_buf[17];
    auto res = std::to_chars(name_buf, name_buf + sizeof name_buf, v, 16);
    const std::string name(name_buf, res.ptr);
    const std::string path = JoinPath(key_path, name);
    // A marker is empty, so creating it exclusively publishes it whole.
    Fd marker = OpenAt(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | kInside, 0644);
    if (marker.ok()) {
      OsResult failed;
      if (fsync(marker.get()) != 0) {
        failed = Fail("sync", path, errno);
      } else if (int code = marker.Close(); code != 0) {
        failed = Fail("close", path, code);
      } else if (fsync(dir.get()) != 0) {
        failed = Fail("sync", key_path, errno);
      }
      if (failed.failed()) {
        return Error(kStoreUnavailable, StrCat({"retry incr: ", failed.text}));
      }
      int64_t n = 0;
      OsResult counted = CountEntries(std::move(dir), key_path, &n);
      if (counted.failed()) {
        return Error(kStoreUnavailable, StrCat({"retry count: ", counted.text}));
      }
      return n;
    }
    if (errno != EEXIST) {
      return Error(kStoreUnavailable, StrCat({"retry incr: ", Fail("open", path, errno).text}));
    }
    if (attempt > kMaxMarkerAttempt) {
      return Error(kStoreUnavailable, "retry incr: could not allocate marker");
    }
  }
}

Status FileStore::AppendAudit(std::string line) {
  line += '\n';

  std::lock_guard<std::mutex> lock(mu_);
  const std::string path = JoinPath(root_, kAuditFile);
  const std::string name(kAuditFile);
  auto open_failed = [](const OsResult& r) {
    return Error(kStoreUnavailable, StrCat({"audit open: ", r.text}));
  };
  auto write_failed = [](const OsResult& r) {
    return Error(kStoreUnavailable, StrCat({"audit write: ", r.text}));
  };
  // Read as well as written: a line cut by an append that died is looked for.
  // The log is opened by its path, which resolves the directory as opening
  // that would; whatever fails goes the long way below, through the opened
  // directory, so that the message names what failed.
  Fd fd = OpenAt(AT_FDCWD, path, O_RDWR | O_APPEND | kInside);
  Fd root;
  bool created = false;
  if (!fd.ok()) {
    if (OsResult opened = OpenDir(root_, &root); opened.failed()) return open_failed(opened);
    fd = OpenAt(root.get(), name, O_RDWR | O_APPEND | kInside);
    if (!fd.ok() && errno == ENOENT) {
      // First line: the new file's directory entry is flushed below as well.
      fd = OpenAt(root.get(), name, O_RDWR | O_APPEND | O_CREAT | kInside, 0644);
      created = true;
    }
    if (!fd.ok()) return open_failed(Fail("open", path, errno));
  }

  // Other processes append to the same log: the size taken under the lock is
  // where this line starts, and what a failed write is cut back to. Taking
  // the lock is harmless on whatever was opened; anything but a regular file
  // is refused before a byte is written.
  if (OsResult locked = LockExclusive(fd.get(), path, clock_); locked.failed()) {
    return write_failed(locked);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return write_failed(Fail("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return open_failed(NotRegular("open", path, st));
  off_t size = st.st_size;
  if (OsResult cut = CutTornTail(fd.get(), path, &size); cut.failed()) return write_failed(cut);
  ssize_t n;
  do {
    n = writer_.Write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    OsResult failed = n < 0 ? Fail("write", path, errno)
                            : OsResult{EIO, StrCat({"write ", path, ": short write"})};
    // Whatever part of the line reached the file goes again; should the cut
    // fail too, the next append cuts the part off before writing.
    while (ftruncate(fd.get(), size) != 0 && errno == EINTR) {
    }
    return write_failed(failed);
  }
  flock(fd.get(), LOCK_UN);
  if (fsync(fd.get()) != 0) return Error::Message(Fail("sync", path, errno).text);
  fd.Close();
  if (created && fsync(root.get()) != 0) return Error::Message(Fail("sync", root_, errno).text);
  return OkStatus();
}

}  // namespace qor::authz
