#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

// Byte streams for the program's standard input and output, its diagnostics
// and the agent's optional console and event output. The program writes
// through these, never through the C++ stream library.
namespace qor::platform {

// Where bytes go. Not thread-safe: a shared output needs its user's lock.
class Output {
 public:
  virtual ~Output() = default;
  // Takes the bytes; they may stay buffered until Flush. Write failures are
  // not reported here (see the implementation).
  virtual void Write(std::string_view data) = 0;
  // Hands every buffered byte on.
  virtual void Flush() = 0;
};

// Where bytes come from.
class Input {
 public:
  virtual ~Input() = default;
  // Reads at most `size` (> 0) bytes into `buf`: the number read, 0 at the end
  // of input, or the read error ("<reason>"). May block until bytes arrive.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

// A buffered writer on a file descriptor it does not own. Bytes are gathered
// until `capacity` would be exceeded, then written with write(2) (retried when
// interrupted or short); a write of at least `capacity` bytes goes straight
// through after the buffered ones. A failed write (a closed pipe: the caller
// ignores SIGPIPE) drops its bytes and is remembered in failed(); later writes
// are still tried. The destructor flushes.
class FdOutput final : public Output {
 public:
  static constexpr size_t kDefaultCapacity = 64 * 1024;

  explicit FdOutput(int fd, size_t capacity = kDefaultCapacity);
  ~FdOutput() override;
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  void Write(std::string_view data) override;
  void Flush() override;

  // Bytes written but not yet handed to the descriptor.
  size_t buffered() const { return buf_.size(); }
  bool failed() const { return failed_; }

 private:
  void WriteThrough(std::string_view data);

  const int fd_;
  const size_t capacity_;
  std::string buf_;  // at most capacity_ bytes
  bool failed_ = false;
};

// Reads a file descriptor it does not own with read(2), retrying interrupted
// reads; errors read as ErrnoText ("input/output error").
class FdInput final : public Input {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  const int fd_;
};

// An output into a string, for tests and in-process callers. Counts flushes.
class StringOutput final : public Output {
 public:
  void Write(std::string_view data) override { data_.append(data); }
  void Flush() override { ++flushes_; }

  const std::string& str() const { return data_; }
  int flushes() const { return flushes_; }

 private:
  std::string data_;
  int flushes_ = 0;
};

// An input from a string, at most `chunk` bytes per read (0: as many as asked).
class StringInput final : public Input {
 public:
  explicit StringInput(std::string data, size_t chunk = 0)
      : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  const size_t chunk_;
};

// Reads `in` to its end and appends everything to `out`; the read error stops it.
Status ReadAll(Input& in, std::string* out);

}  // namespace qor::platform
