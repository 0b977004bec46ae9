#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/stream.h"

namespace qor::bridge {

class ExtSession;

// What a session needs from its surroundings. `authz_dir` is the value of
// QOR_AUTHZ_DIR as read by the program entry: non-empty selects the durable
// store in that directory, empty an in-memory store per session. The clock
// and random source must outlive every session run with them.
struct SessionEnv {
  std::string authz_dir;
  platform::Clock& clock;
  platform::RandomSource& random;
};

// The session protocol without its framing: one trimmed command line in, at
// most one reply line out. Keeps the current session between lines.
class SessionLoop {
 public:
  explicit SessionLoop(const SessionEnv& env);
  ~SessionLoop();
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  // Handles one input line (without its line feed; white space around it is
  // removed here). Returns the reply with its final line feed, or nothing for
  // a blank line. Never fails: every fault, running out of memory included,
  // becomes an error reply.
  std::optional<std::string> HandleLine(std::string_view line);

  // The reply, with its line feed, to a line whose command ran out of memory
  // (or that did not fit in memory at all).
  static std::string OutOfMemoryReply();

  // True once "finish" has been answered; no further line should be read.
  bool finished() const { return finished_; }

 private:
  std::string Dispatch(std::string_view line);

  SessionEnv env_;
  std::unique_ptr<ExtSession> session_;
  bool finished_ = false;
};

// Runs the session loop: one reply line per non-blank input line until
// "finish", the end of input or a read failure (a last line without a line
// feed is answered). Input is read through a 1 MiB buffer (longer lines are
// gathered whole). Replies are written to `out` as they are made and `out` is
// flushed before every read from `in` and at the end, so a caller that waits
// for a reply before sending more never waits in vain; between flushes `out`
// decides how much it gathers. Write failures are the output's concern. A line
// too long to be held in memory is read to its end and answered with the
// out-of-memory error reply.
void RunSession(platform::Input& in, platform::Output& out, const SessionEnv& env);

}  // namespace qor::bridge
