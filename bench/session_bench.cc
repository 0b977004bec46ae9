// Drives one `qor-bridge --session` process over pipes and reports throughput:
// start-check cycles and full check-consume-record cycles with the in-memory
// store, and full cycles with the durable store next to the cost of the file
// and directory flushes those cycles perform, measured in the same directory.
//
// Usage: session_bench PATH/TO/qor-bridge [CYCLES] [DURABLE_CYCLES] [SCRATCH_DIR]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr char kEvidence[] =
    R"({"options":[{"id":"a","price":100,"is_direct":true},{"id":"b","price":200}],)"
    R"("requested_rank":1,"evidence_complete":true,"meta":{"observed_at_unix":1700000000}})";
constexpr char kAction[] = R"({"kind":"book","option":"a","fields":{"amount":100,"n":1}})";

std::string Check(int i) {
  return std::string(R"({"cmd":"check","action":"supervision","tool":"booker","agent_id":"ag",)") +
         R"("constraint":"rank","scope":"trip-)" + std::to_string(i) +
         R"(","transaction_id":"tx","proposed":)" + kAction + R"(,"evidence":)" + kEvidence + "}\n";
}

const char kStart[] = R"({"cmd":"start","run_id":"bench","supervision":"experimental"})"
                      "\n";

std::string StartCheckInput(int cycles) {
  std::string in;
  for (int i = 0; i < cycles; ++i) in += std::string(kStart) + Check(i % 1000);
  return in;
}

// Every 1000 cycles a new session, so the session's decision list stays bounded.
std::string FullCycleInput(int cycles) {
  std::string in;
  for (int i = 0; i < cycles; ++i) {
    if (i % 1000 == 0) in += kStart;
    const std::string of = "decision_" + std::string(i % 1000 + 1 < 100 ? "0" : "") +
                           std::string(i % 1000 + 1 < 10 ? "0" : "") + std::to_string(i % 1000 + 1);
    in += Check(i);
    in += R"({"cmd":"consume","of":")" + of + R"(","executed_action":)" + kAction + "}\n";
    in += R"({"cmd":"record","of":")" + of + R"(","executed_action":)" + kAction + "}\n";
  }
  return in;
}

struct Run {
  double seconds = 0;
  long replies = 0;
  long errors = 0;
};

// Runs the bridge with `input` on its standard input; counts reply lines.
Run Drive(const std::string& bridge, const std::string& input, const std::string& authz_dir) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QOR_AUTHZ_DIR=", 14) != 0) env_store.emplace_back(*e);
  }
  if (!authz_dir.empty()) env_store.push_back("QOR_AUTHZ_DIR=" + authz_dir);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawn_file_actions_addclose(&fa, to_child[1]);
  posix_spawn_file_actions_addclose(&fa, from_child[0]);
  std::string arg0 = bridge;
  std::string arg1 = "--session";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, bridge.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::thread writer([&] {
    const char* p = input.data();
    size_t left = input.size();
    while (left > 0) {
      ssize_t n = write(to_child[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    close(to_child[1]);
  });
  Run run;
  std::vector<char> buf(1 << 16);
  const std::string err = "{\"error\"";
  std::string head;  // the first bytes of the current reply line
  for (;;) {
    ssize_t n = read(from_child[0], buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[static_cast<size_t>(i)];
      if (c == '\n') {
        ++run.replies;
        if (head == err) ++run.errors;
        head.clear();
      } else if (head.size() < err.size()) {
        head.push_back(c);
      }
    }
  }
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(from_child[0]);
  return run;
}

void Flush(int fd) {
  if (fsync(fd) != 0) std::perror("fsync");
}

// The flushes of one durable check-consume-record cycle, without the bridge:
// three exclusive creates each flushed with their directory (record, claim and
// completion markers) and three appended audit lines, each flushed.
double FlushBaseline(const std::filesystem::path& dir, int cycles) {
  std::filesystem::create_directories(dir);
  const std::string line(900, 'a');
  auto t0 = std::chrono::steady_clock::now();
  int dfd = -1;
  for (int i = 0; i < cycles; ++i) {
    for (const char* suffix : {".json", ".consumed", ".completed"}) {
      std::string path = (dir / ("f" + std::to_string(i) + suffix)).string();
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, line.data(), 400) != 400) std::perror("create");
      Flush(fd);
      close(fd);
      dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      Flush(dfd);
      close(dfd);
      int afd =
          open((dir / "audit.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (write(afd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::perror("append");
      }
      Flush(afd);
      close(afd);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s QOR_BRIDGE [CYCLES] [DURABLE_CYCLES] [SCRATCH_DIR]\n", argv[0]);
    return 2;
  }
  const std::string bridge = argv[1];
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int durable = argc > 3 ? std::atoi(argv[3]) : 300;
  const std::filesystem::path scratch = argc > 4
                                            ? std::filesystem::path(argv[4])
                                            : std::filesystem::temp_directory_path() /
                                                  ("qor-session-bench-" + std::to_string(getpid()));

  Run sc = Drive(bridge, StartCheckInput(cycles), "");
  std::printf(
      "memory  start+check: %d checks in %.3f s = %.0f checks/s (%ld replies, %ld errors)\n",
      cycles, sc.seconds, cycles / sc.seconds, sc.replies, sc.errors);

  Run full = Drive(bridge, FullCycleInput(cycles), "");
  std::printf("memory  check+consume+record: %d cycles in %.3f s = %.0f cycles/s (%ld errors)\n",
              cycles, full.seconds, cycles / full.seconds, full.errors);

  std::filesystem::remove_all(scratch);
  Run disk = Drive(bridge, FullCycleInput(durable), (scratch / "authz").string());
  const double flush = FlushBaseline(scratch / "flush", durable);
  std::printf(
      "durable check+consume+record: %d cycles in %.3f s = %.1f us/cycle (%ld errors)\n"
      "durable flushes alone (3 create+fsync+dir fsync, 3 append+fsync): %.1f us/cycle\n"
      "durable cycle / flushes = %.2f\n",
      durable, disk.seconds, disk.seconds * 1e6 / durable, disk.errors, flush * 1e6 / durable,
      disk.seconds / flush);
  std::filesystem::remove_all(scratch);
  return 0;
}
