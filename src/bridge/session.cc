#include "bridge/session.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/json/writer.h"
#include "base/utf8.h"
#include "bridge/ext_session.h"
#include "bridge/hello.h"
#include "bridge/reply.h"
#include "bridge/session_cmd.h"

namespace qor::bridge {
namespace {

constexpr size_t kReadBuffer = 1 << 20;

constexpr std::string_view kOutOfMemory = "out of memory handling the command (fail closed)";

// The members of the hello reply, written once: "{" and the members, without
// the closing brace.
const std::string& HelloPrefix() {
  static const std::string prefix = [] {
    json::Writer w;
    w.BeginObject();
    WriteHelloMembers(w);
    w.EndObject();
    Result<std::string> text = w.Finish();
    std::string s = text.has_value() ? std::move(text).value() : std::string("{}");
    s.pop_back();
    return s;
  }();
  return prefix;
}

std::string HelloReply() { return HelloPrefix() + "}"; }

std::string StartReply(const std::string& run_id) {
  json::Writer w;
  w.BeginObject();
  w.PlainKey("run_id");
  w.String(run_id);
  w.EndObject();
  Result<std::string> text = w.Finish();
  if (!text.has_value()) return ErrReply("marshal: " + text.error().message());
  // {"run_id":...} after the hello members, whose keys all sort before it.
  return HelloPrefix() + "," + text.value().substr(1);
}

}  // namespace

SessionLoop::SessionLoop(const SessionEnv& env) : env_(env) {}

SessionLoop::~SessionLoop() = default;

std::optional<std::string> SessionLoop::HandleLine(std::string_view line) {
  std::string_view trimmed = utf8::TrimSpace(line);
  if (trimmed.empty()) return std::nullopt;
  std::string reply;
  // A line whose command needs more memory than there is gets an error reply
  // and the session goes on; what the failed command held is freed by then.
  try {
    reply = Dispatch(trimmed);
  } catch (const std::bad_alloc&) {
    return OutOfMemoryReply();
  }
  reply.push_back('\n');
  return reply;
}

std::string SessionLoop::OutOfMemoryReply() { return ErrReply(kOutOfMemory) + "\n"; }

std::string SessionLoop::Dispatch(std::string_view line) {
  SessionCmd cmd;
  if (Status s = DecodeSessionLine(line, &cmd); !s.has_value()) {
    return ErrReply("bad command json: " + s.error().message());
  }
  if (cmd.cmd == "hello") return HelloReply();
  if (cmd.cmd == "start") {
    session_ = std::make_unique<ExtSession>(cmd, env_);
    return StartReply(session_->run_id());
  }
  const bool is_finish = cmd.cmd == "finish";
  if (is_finish) finished_ = true;
  if (is_finish || cmd.cmd == "check" || cmd.cmd == "consume" || cmd.cmd == "status" ||
      cmd.cmd == "record") {
    if (session_ == nullptr) return ErrReply("no active session; send {\"cmd\":\"start\"} first");
    if (cmd.cmd == "check") return session_->Check(cmd);
    if (cmd.cmd == "consume") return session_->Consume(cmd);
    if (cmd.cmd == "status") return session_->Status(cmd);
    if (cmd.cmd == "record") return session_->Record(cmd);
    return session_->Finish(cmd);
  }
  return ErrReply("unknown cmd: " + cmd.cmd);
}

void RunSession(platform::Input& in, platform::Output& out, const SessionEnv& env) {
  SessionLoop loop(env);
  // Not zero-filled: a session touches only the pages its input fills.
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  size_t start = 0;       // first byte of the current line in buf
  size_t scanned = 0;     // bytes from start already known to hold no line feed
  size_t end = 0;         // one past the last byte read into buf
  std::string long_line;  // the head of a line longer than the buffer
  // Set when the current line has grown beyond the memory there is: the rest
  // of it is read and dropped, and it is answered with an error reply.
  bool dropped = false;
  auto gather = [&long_line, &dropped](const char* data, size_t size) {
    if (dropped) return;
    try {
      long_line.append(data, size);
    } catch (const std::bad_alloc&) {
      dropped = true;
      std::string().swap(long_line);
    }
  };
  bool ended = false;
  while (!ended && !loop.finished()) {
    const char* nl = static_cast<const char*>(
        std::memchr(buf.get() + start + scanned, '\n', end - start - scanned));
    std::string_view line;
    if (nl != nullptr) {
      const size_t len = static_cast<size_t>(nl - (buf.get() + start));
      if (long_line.empty() && !dropped) {
        line = std::string_view(buf.get() + start, len);
      } else {
        gather(buf.get() + start, len);
        line = long_line;
      }
      start += len + 1;
      scanned = 0;
    } else {
      scanned = end - start;
      if (start > 0) {  // move the partial line to the front of the buffer
        std::memmove(buf.get(), buf.get() + start, end - start);
        end -= start;
        start = 0;
      }
      if (end == kReadBuffer) {  // a line longer than the buffer: gather it whole
        gather(buf.get(), end);
        end = scanned = 0;
      }
      // The caller may be waiting for the replies before it sends more: every
      // reply goes out before a read that could wait for input.
      out.Flush();
      Result<size_t> n = in.Read(buf.get() + end, kReadBuffer - end);
      if (n.has_value() && n.value() > 0) {
        end += n.value();
        continue;
      }
      // End of input or a read failure: what is left is the last line.
      ended = true;
      gather(buf.get(), end);
      line = long_line;
    }
    if (dropped) {
      dropped = false;
      out.Write(SessionLoop::OutOfMemoryReply());
      continue;
    }
    if (std::optional<std::string> reply = loop.HandleLine(line)) out.Write(*reply);
    if (!ended && line.data() == long_line.data()) long_line.clear();
  }
  out.Flush();
}

}  // namespace qor::bridge
