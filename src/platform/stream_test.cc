/*
 * Tests FdOutput on a real pipe: when buffered bytes reach the descriptor, that a closed reader
 * sets failed() without stopping later writes, and that the destructor flushes. FdInput and
 * StringInput are read to the end through ReadAll, including a read from a closed descriptor and
 * chunked reads of a 200,000-byte input.
 */
#include "platform/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace qor::platform {
namespace {

// A pipe whose read end collects what reached the descriptor.
class Pipe {
 public:
  // Non-blocking, so Drain's read returns -1 once the pipe is empty instead of waiting for more
  // bytes.
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    CloseRead();
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int write_fd() const { return fds_[1]; }
  void CloseRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  // Everything that has arrived so far.
  std::string Drain() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(FdOutputTest, GathersUpToItsCapacityAndPassesLargeWritesThrough) {
  Pipe pipe;
  {
    FdOutput out(pipe.write_fd(), 8);
    out.Write("abc");
    out.Write("defgh");  // exactly full: still held
    EXPECT_EQ(pipe.Drain(), "");
    EXPECT_EQ(out.buffered(), 8u);
    // The 8 held bytes plus 1 would make 9 > 8, so Write flushes the eight first and then buffers
    // "i".
    out.Write("i");  // would pass the capacity: the held bytes go first
    EXPECT_EQ(pipe.Drain(), "abcdefgh");
    out.Write("0123456789");  // larger than the buffer: straight through, in order
    EXPECT_EQ(pipe.Drain(), "i0123456789");
    EXPECT_EQ(out.buffered(), 0u);
    out.Write("xy");
    out.Flush();
    EXPECT_EQ(pipe.Drain(), "xy");
    out.Write("tail");
    EXPECT_FALSE(out.failed());
  }
  EXPECT_EQ(pipe.Drain(), "tail") << "the destructor flushes";
}

TEST(FdOutputTest, AClosedReaderIsRememberedAndLaterWritesAreStillTried) {
  // With SIGPIPE ignored, a write to a pipe without a reader returns -1 instead of ending the test
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.CloseRead();
  FdOutput out(pipe.write_fd(), 4);
  out.Write("hello\n");
  EXPECT_TRUE(out.failed());
  out.Write("ab");
  out.Flush();
  EXPECT_EQ(out.buffered(), 0u);
}

TEST(FdInputTest, ReadsToTheEndAndReportsFailures) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "request", 7), 7);
  ::close(fds[1]);
  FdInput in(fds[0]);
  std::string all;
  ASSERT_TRUE(ReadAll(in, &all).has_value());
  EXPECT_EQ(all, "request");
  ::close(fds[0]);

  // fds[0] is already closed, so read fails with a non-EINTR error and Read returns it instead of
  // retrying.
  FdInput closed(fds[0]);
  char c;
  Result<size_t> n = closed.Read(&c, 1);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "bad file descriptor");
}

TEST(StringInputTest, HandsOutChunksAndReadAllGathersThem) {
  const std::string big(200'000, 'q');
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{65536}}) {
    SCOPED_TRACE(chunk);
    StringInput in(big + "end", chunk);
    std::string all = "head:";
    ASSERT_TRUE(ReadAll(in, &all).has_value());
    EXPECT_EQ(all, "head:" + big + "end");
    char c;
    EXPECT_EQ(in.Read(&c, 1).value(), 0u);
  }
}

}  // namespace
}  // namespace qor::platform
