// The built program under an address-space limit: a line whose command needs
// more memory than the limit allows gets an error reply, and the session goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/sanitizer.h"

namespace qor::bridge {
namespace {

// Runs `qor-bridge --session` on `input` with its address space limited to
// `limit` bytes; returns its standard output.
std::string RunLimited(const std::string& input, rlim_t limit) {
  const std::string dir = ::testing::TempDir();
  // Named by process, so that test runs of other builds never share them.
  const std::string stem = dir + "/qor-session-memory-" + std::to_string(getpid());
  const std::string in_path = stem + "-in";
  const std::string out_path = stem + "-out";
  {
    std::ofstream in(in_path, std::ios::binary | std::ios::trunc);
    in << input;
  }
  pid_t pid = fork();
  if (pid == 0) {
    rlimit rl{limit, limit};
    int in_fd = open(in_path.c_str(), O_RDONLY);
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (setrlimit(RLIMIT_AS, &rl) != 0 || in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 ||
        dup2(out_fd, 1) < 0) {
      _exit(126);
    }
    execl(QOR_BRIDGE_BIN, QOR_BRIDGE_BIN, "--session", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::ifstream out(out_path, std::ios::binary);
  std::stringstream text;
  text << out.rdbuf();
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  return text.str();
}

TEST(SessionMemoryTest, ALineTooLargeForMemoryGetsAnErrorReplyAndTheNextLineIsAnswered) {
  if (qor::testing::kAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer reserves more than the limit";
  }
  // 16 MiB of line whose decoded tree needs 64 MiB; reading it needs far less.
  constexpr size_t kElements = size_t{8} << 20;
  std::string line = R"({"cmd":"check","evidence":[)";
  line.reserve(line.size() + 2 * kElements + 8);
  for (size_t i = 0; i < kElements; ++i) line += "0,";
  line.back() = ']';
  line += "}\n";
  const std::string hello = R"({"cmd":"hello"})"
                            "\n";
  const std::string hello_reply = RunLimited(hello, RLIM_INFINITY);
  ASSERT_TRUE(hello_reply.starts_with("{\"")) << hello_reply;

  // With room enough the line is decoded and answered (there is no session yet).
  EXPECT_EQ(
      RunLimited(line + hello, rlim_t{1} << 30),
      "{\"error\":\"no active session; send {\\\"cmd\\\":\\\"start\\\"} first\"}\n" + hello_reply);
  // With too little room for the decoded line (its tree alone fills the
  // limit), that line alone fails.
  EXPECT_EQ(RunLimited(line + hello, rlim_t{64} << 20),
            "{\"error\":\"out of memory handling the command (fail closed)\"}\n" + hello_reply);
}

TEST(SessionMemoryTest, ALineTooLargeToHoldIsSkippedWithAnErrorReply) {
  if (qor::testing::kAddressSanitizer) {
    GTEST_SKIP() << "the address sanitizer reserves more than the limit";
  }
  // 40 MiB of line cannot be gathered under a 40 MiB limit.
  const std::string line =
      R"({"cmd":"hello","pad":")" + std::string(size_t{40} << 20, 'x') + "\"}\n";
  const std::string hello = R"({"cmd":"hello"})"
                            "\n";
  const std::string hello_reply = RunLimited(hello, RLIM_INFINITY);
  EXPECT_EQ(RunLimited(line + hello, rlim_t{1} << 30), hello_reply + hello_reply);
  EXPECT_EQ(RunLimited(line + hello, rlim_t{40} << 20),
            "{\"error\":\"out of memory handling the command (fail closed)\"}\n" + hello_reply);
  // The last line, without a line feed, too.
  EXPECT_EQ(RunLimited(hello + line.substr(0, line.size() - 1), rlim_t{40} << 20),
            hello_reply + "{\"error\":\"out of memory handling the command (fail closed)\"}\n");
}

}  // namespace
}  // namespace qor::bridge
