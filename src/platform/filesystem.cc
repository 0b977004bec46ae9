/*
 * Wraps POSIX file calls in Status and Result values whose errors read "<op> <path>: <reason>",
 * and ties a temporary directory to a TempDir object's lifetime. TempDir::Create makes the
 * directory with mkdtemp. Moving a TempDir transfers the path and leaves the source empty. The
 * destructor or Remove deletes the tree, restoring owner permissions once if the first removal
 * fails. WriteFile and ReadFile retry on EINTR and loop until every byte is written or end of file
 * is reached.
 */
#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace qor::platform {

namespace {

// "<op> <path>: <reason>"; ENOENT keeps the kFileNotFound condition.
Error PathError(std::string_view op, std::string_view path, int err) {
  std::string prefix;
  prefix.reserve(op.size() + path.size() + 3);
  prefix.append(op).append(" ").append(path).append(": ");
  if (err == ENOENT) return Error::Wrap(prefix, Error(kFileNotFound));
  return Error::Message(prefix + ErrnoText(err));
}

// Gives every directory under `path` (itself included, symbolic links not
// followed) read, write and search permission for its owner.
void RestoreOwnerAccess(const std::string& path) {
  struct stat st;
  // lstat rather than stat, so a symbolic link to a directory is not followed out of the tree.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Owner rwx is added before opendir, so a directory lacking read or search permission can be
  // listed; the other permission bits are kept.
  if ((st.st_mode & 0700) != 0700) chmod(path.c_str(), (st.st_mode & 07777) | 0700);
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> subdirs;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // DT_UNKNOWN entries are queued too; the lstat at the start of the recursive call drops any
    // that are not directories.
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) subdirs.push_back(path + "/" + e->d_name);
  }
  closedir(d);
  // Recursing after closedir keeps only one directory stream open at a time.
  for (const std::string& sub : subdirs) RestoreOwnerAccess(sub);
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) {
    // Example: "No such file or directory" becomes "no such file or directory", to read well after
    // "open /x: ".
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

namespace {

class SystemWriter final : public FileWriter {
 public:
  ssize_t Write(int fd, const void* data, size_t size) override { return write(fd, data, size); }
};

}  // namespace

FileWriter& SystemFileWriter() {
  static SystemWriter writer;
  return writer;
}

Result<TempDir> TempDir::Create(std::string_view tmpdir_env, std::string_view prefix) {
  std::string parent = tmpdir_env.empty() ? std::string("/tmp") : std::string(tmpdir_env);
  // parent is never empty here, so front() is defined. A relative TMPDIR is made absolute so the
  // returned path stays valid after the working directory changes.
  if (parent.front() != '/') {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(parent, ec);
    if (ec) return PathError("mkdtemp", parent, ec.value());
    parent = abs.lexically_normal().string();
  }
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // Example: parent "/" with prefix "q-" gives "/q-XXXXXX"; "/tmp//" is trimmed to "/tmp" and
  // gives "/tmp/q-XXXXXX".
  std::string pattern = parent == "/" ? std::string() : parent;
  pattern.append("/").append(prefix).append("XXXXXX");
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return PathError("mkdtemp", pattern, errno);
  return TempDir(std::string(buf.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    (void)Remove();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

TempDir::~TempDir() { (void)Remove(); }

Status TempDir::Remove() {
  if (path_.empty()) return OkStatus();
  // path_ is cleared first, so after a failed Remove the destructor does not try again.
  std::string path = std::exchange(path_, std::string());
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow symbolic links
  if (!ec) return OkStatus();
  RestoreOwnerAccess(path);
  ec.clear();
  std::filesystem::remove_all(path, ec);
  if (!ec) return OkStatus();
  return PathError("remove", path, ec.value());
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd;
  do {
    // mode applies only when the file is created; an existing file is truncated and keeps its
    // permissions.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return PathError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && errno != EINTR) return PathError("close", path, errno);
  return OkStatus();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace qor::platform
