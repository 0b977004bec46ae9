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
  if (used_ + data.size() > capacity_) Flush();
  if (data.size() >= capacity_) {
    WriteThrough(data);
    return;
  }
  if (buf_ == nullptr) buf_.reset(new char[capacity_]);  // not zero-filled
  std::memcpy(buf_.get() + used_, data.data(), data.size());
  used_ += data.size();
}

void FdOutput::Flush() {
  if (used_ == 0) return;
  const size_t n = used_;
  used_ = 0;
  WriteThrough(std::string_view(buf_.get(), n));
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
  constexpr size_t kChunk = 64 * 1024;
  // Not zero-filled: only the pages that reads fill are touched.
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  for (;;) {
    QOR_ASSIGN_OR_RETURN(size_t n, in.Read(chunk.get(), kChunk));
    if (n == 0) return OkStatus();
    out->append(chunk.get(), n);
  }
}

}  // namespace qor::platform
