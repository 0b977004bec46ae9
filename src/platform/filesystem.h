#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace qor::platform {

// The file or directory does not exist (ENOENT). File errors read
// "<operation> <path>: <reason>", e.g. "open agent.yaml: no such file or
// directory"; only ENOENT carries a condition.
inline constexpr Condition kFileNotFound("no such file or directory");

// A fresh private (0700) directory, removed with all its contents when the
// object is destroyed, on every path. Removal never follows symbolic links and
// gives directories whose contents cannot be listed or removed their owner
// permissions back before it retries. Move-only; a moved-from object removes
// nothing.
class TempDir {
 public:
  // mkdtemp("<parent>/<prefix>XXXXXX"), where parent is the value of TMPDIR
  // as passed in by the caller, or "/tmp" when empty; the path is made absolute.
  // Errors read "mkdtemp <template>: <reason>".
  static Result<TempDir> Create(std::string_view tmpdir_env,
                                std::string_view prefix = "qor-verify-");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Absolute path, no trailing slash; empty once removed.
  const std::string& path() const { return path_; }

  // Removes the directory now; afterwards the object removes nothing more.
  // Errors read "remove <path>: <reason>" (something is left).
  Status Remove();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Creates or truncates `path` with `mode` (minus the umask) and writes all of
// `data`; a failed write or close is an error ("open|write|close <path>:
// <reason>"). Not flushed to stable storage.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// The whole content of a file ("open|read <path>: <reason>" on failure).
Result<std::string> ReadFile(const std::string& path);

// strerror(err) with its first letter in lower case: "no such file or directory".
std::string ErrnoText(int err);

// The write(2) through which durable stores put bytes into their files: the
// seam where tests give out short writes and a full disk. Thread-safe.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Writes at most size bytes to the open file; returns the count written
  // (possibly fewer than size) or -1 with errno set, as write(2) does.
  virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
};

// The process-wide writer that calls write(2).
FileWriter& SystemFileWriter();

}  // namespace qor::platform
