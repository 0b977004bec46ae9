#include "platform/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/filesystem.h"

namespace qor::platform {

FdOutput::FdOutput(int fd, size_t capacity) : fd_(fd), capacity_(capacity > 0 ? capacity : 1) {}

FdOutput::~FdOutput() { Flush(); }

void FdOutput::Write(std::string_view data) {
  if (buf_.size() + data.size() > capacity_) Flush();
  if (data.size() >= capacity_) {
    WriteThrough(data);
    return;
  }
  // The buffer grows with use: a process that writes one short reply
  // touches no more memory than the reply.
  buf_.append(data);
}

void FdOutput::Flush() {
  if (buf_.empty()) return;
  WriteThrough(buf_);
  buf_.clear();
}

void FdOutput::WriteThrough(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Result<size_t> FdInput::Read(char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::Message(ErrnoText(errno));
  }
}

Result<size_t> StringInput::Read(char* buf, size_t size) {
  size_t n = std::min(size, data_.size() - pos_);
  if (chunk_ > 0) n = std::min(n, chunk_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status ReadAll(Input& in, std::string* out) {
  // Read straight into the string, in pieces that grow with the input: a
  // small request touches little memory.
  size_t piece = 512;
  for (;;) {
    const size_t old = out->size();
    out->resize(old + piece);
    Result<size_t> n = in.Read(out->data() + old, piece);
    out->resize(old + (n.has_value() ? n.value() : 0));
    if (!n.has_value()) return std::move(n).error();
    if (n.value() == 0) return OkStatus();
    if (n.value() == piece && piece < (size_t{1} << 20)) piece *= 2;
  }
}

}  // namespace qor::platform
