#include "platform/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/strings.h"
#include "platform/filesystem.h"

extern char** environ;

namespace qor::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long output is still collected after the leader has ended and its group
// was killed: only a process that left the group can hold the pipe that long.
constexpr std::chrono::milliseconds kDrainGrace(500);
// Longest wait between two checks whether the leader has ended.
constexpr std::chrono::milliseconds kLeaderCheckInterval(50);
// How long a timed-out child's own children are waited for once killed. A
// process ends promptly after SIGKILL; a PID namespace ends once every
// process in it has.
constexpr std::chrono::milliseconds kChildrenKillWait(10'000);

std::chrono::milliseconds CeilMillis(SteadyClock::duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Owns the spawn attributes and file actions so that every path destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

int SpawnChild(const ProcessRequest& request, const std::string& program, int write_fd, int read_fd,
               pid_t* pid) {
  SpawnSetup s;
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return rc;
  s.actions_ok = true;
  rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return rc;
  s.attr_ok = true;

  if ((rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&s.actions, write_fd, 1)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&s.actions, write_fd, 2)) != 0 ||
      (rc = posix_spawn_file_actions_addclose(&s.actions, read_fd)) != 0) {
    return rc;
  }
  if (write_fd > 2 && (rc = posix_spawn_file_actions_addclose(&s.actions, write_fd)) != 0) {
    return rc;
  }
  if (!request.dir.empty() &&
      (rc = posix_spawn_file_actions_addchdir_np(&s.actions, request.dir.c_str())) != 0) {
    return rc;
  }
  // Descriptors opened elsewhere in this process without close-on-exec stay here.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3)) != 0) return rc;

  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if ((rc = posix_spawnattr_setflags(&s.attr, flags)) != 0 ||
      (rc = posix_spawnattr_setpgroup(&s.attr, 0)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&s.attr, &empty)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&s.attr, &defaults)) != 0) {
    return rc;
  }

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  if (request.env.has_value()) {
    for (const std::string& e : *request.env) env.push_back(const_cast<char*>(e.c_str()));
  } else {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool drop = false;
      for (const std::string& unset : request.unset_env) drop = drop || name == unset;
      if (!drop) env.push_back(*e);
    }
  }
  env.push_back(nullptr);
  return posix_spawn(pid, program.c_str(), &s.actions, &s.attr, argv.data(), env.data());
}

// pidfd_open and pidfd_send_signal through the system call (the C++
// declarations of the library's wrappers do not link here).
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
void PidfdKill(int fd) { syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0); }

// The children of every thread of `pid`, which is stopped or has ended.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(task_dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    Result<std::string> list = ReadFile(task_dir + "/" + e->d_name + "/children");
    if (!list.has_value()) continue;
    pid_t child = 0;
    for (char c : list.value()) {
      if (c >= '0' && c <= '9') {
        child = child * 10 + (c - '0');
      } else {
        if (child > 0) out.push_back(child);
        child = 0;
      }
    }
    if (child > 0) out.push_back(child);
  }
  closedir(d);
  return out;
}

// Kills the process group of the leader `pid` (not reaped yet) and the
// leader's own children wherever they are, and waits a bounded time until
// those children have ended. The leader is stopped first, so that it cannot
// reap a child whose pid might then be reused before it is opened here.
void KillTree(pid_t pid) {
  std::vector<int> pidfds;
  if (kill(pid, SIGSTOP) == 0) {
    siginfo_t info{};
    int rc;
    do {
      rc = waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    for (pid_t child : ChildrenOf(pid)) {
      int fd = PidfdOpen(child);
      if (fd >= 0) pidfds.push_back(fd);
    }
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  for (int fd : pidfds) PidfdKill(fd);
  auto until = SteadyClock::now() + kChildrenKillWait;
  for (int fd : pidfds) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      int64_t left = CeilMillis(until - SteadyClock::now()).count();
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left))) < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    close(fd);
  }
}

void Append(ProcessResult& result, size_t cap, const char* data, size_t n) {
  if (cap != 0) {
    size_t room = cap > result.output.size() ? cap - result.output.size() : 0;
    if (n > room) {
      result.output_truncated = true;
      n = room;
    }
  }
  result.output.append(data, n);
}

enum class ReadOutcome { kData, kEof, kNothing };

ReadOutcome ReadOnce(int fd, ProcessResult& result, size_t cap) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      Append(result, cap, buf, static_cast<size_t>(n));
      return ReadOutcome::kData;
    }
    if (n == 0) return ReadOutcome::kEof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::kNothing;
    return ReadOutcome::kEof;  // any other read failure ends the capture
  }
}

// Reads what is already in the pipe without waiting. Bounded in time, since a
// process outside the group may keep writing.
void ReadAvailable(int fd, ProcessResult& result, size_t cap) {
  auto until = SteadyClock::now() + kDrainGrace;
  while (ReadOnce(fd, result, cap) == ReadOutcome::kData && SteadyClock::now() < until) {
  }
}

// Waits up to `wait` for output and reads what is there. Returns false at EOF.
bool PollAndRead(int fd, ProcessResult& result, size_t cap, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int timeout = static_cast<int>(std::max<int64_t>(0, wait.count()));
  int rc = poll(&p, 1, timeout);
  if (rc < 0) return true;  // EINTR: the caller loops
  if (rc == 0) return true;
  if (p.revents & POLLNVAL) return false;
  return ReadOnce(fd, result, cap) != ReadOutcome::kEof;
}

// True once the child has ended; it stays a zombie (not reaped), so its pid
// keeps naming the process group.
bool LeaderEnded(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid != 0;
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing to wait for
  }
}

void Reap(pid_t pid, ProcessResult& result) {
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid) return;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const ProcessRequest& request) override {
    ProcessResult result;
    if (request.argv.empty() || request.argv[0].empty()) {
      result.start_error = Error(kProcessStart, "no program given");
      return result;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      result.start_error =
          Error(kProcessStart, StrCat({Quote(request.argv[0]), ": pipe: ", ErrnoText(errno)}));
      return result;
    }
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    std::string program = request.argv[0];
    if (program.find('/') == std::string::npos) {
      const char* path_env = std::getenv("PATH");
      std::optional<std::string> found = LookPath(program, path_env != nullptr ? path_env : "");
      if (!found.has_value()) {
        result.start_error =
            Error(kProcessStart, StrCat({Quote(request.argv[0]), ": ", ErrnoText(ENOENT)}));
        return result;
      }
      program = std::move(*found);
    }
    pid_t pid = 0;
    int rc = SpawnChild(request, program, write_end.get(), read_end.get(), &pid);
    auto start = SteadyClock::now();
    write_end.Close();  // or the read would never see EOF
    if (rc != 0) {
      result.start_error =
          Error(kProcessStart, StrCat({Quote(request.argv[0]), ": ", ErrnoText(rc)}));
      return result;
    }
    int flags = fcntl(read_end.get(), F_GETFL);
    if (flags >= 0) fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);

    const bool limited = request.time_limit.count() > 0;
    const auto deadline =
        limited ? start + std::chrono::duration_cast<SteadyClock::duration>(request.time_limit)
                : SteadyClock::time_point::max();
    const size_t cap = request.max_output_bytes;
    bool pipe_open = true;
    std::chrono::milliseconds backoff(1);

    for (;;) {
      if (LeaderEnded(pid)) {
        // Anything the leader started and left behind goes with it.
        kill(-pid, SIGKILL);
        Reap(pid, result);
        auto drain_end = SteadyClock::now() + kDrainGrace;
        if (limited) drain_end = std::min(drain_end, deadline);
        while (pipe_open) {
          auto now = SteadyClock::now();
          if (now >= drain_end) {
            ReadAvailable(read_end.get(), result, cap);
            break;
          }
          pipe_open = PollAndRead(read_end.get(), result, cap, CeilMillis(drain_end - now));
        }
        result.success = result.exit_code == 0;
        return result;
      }
      auto now = SteadyClock::now();
      if (now >= deadline) break;
      if (pipe_open) {
        // Output wakes the poll at once; the interval only bounds how late the
        // end of a leader whose pipe is still held by another process is noticed.
        std::chrono::milliseconds wait = kLeaderCheckInterval;
        if (limited) wait = std::min(wait, CeilMillis(deadline - now));
        pipe_open = PollAndRead(read_end.get(), result, cap, wait);
      } else {
        std::chrono::milliseconds wait = backoff;
        if (limited) wait = std::min(wait, CeilMillis(deadline - now));
        poll(nullptr, 0, static_cast<int>(wait.count()));
        backoff = std::min(backoff * 2, kLeaderCheckInterval);
      }
    }

    // The limit passed: kill the whole group before reaping its leader, so the
    // group id cannot have been reused.
    result.timed_out = true;
    KillTree(pid);
    Reap(pid, result);
    result.exit_code = -1;
    if (pipe_open) ReadAvailable(read_end.get(), result, cap);
    return result;
  }
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::unique_ptr<ProcessRunner> NewProcessRunner() { return std::make_unique<PosixProcessRunner>(); }

std::optional<std::string> LookPath(std::string_view name, std::string_view path_env) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return std::nullopt;
  }
  size_t pos = 0;
  for (;;) {
    size_t colon = path_env.find(':', pos);
    std::string_view dir =
        path_env.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    if (!dir.empty() && dir.front() == '/') {
      std::string path(dir);
      if (path.back() != '/') path.push_back('/');
      path.append(name);
      if (IsExecutableFile(path)) return path;
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return std::nullopt;
}

}  // namespace qor::platform
