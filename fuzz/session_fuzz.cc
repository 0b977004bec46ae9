// Feeds arbitrary bytes, split into lines, to a session that starts with
// supervision on and an in-memory store: every non-blank line must get exactly
// one reply line that parses as a JSON object, and nothing may crash. A second
// session gets each line padded inside past the size up to which lines are
// decoded as they are read (so it decodes them through a tree): both must
// reply alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "base/utf8.h"
#include "bridge/session.h"
#include "testing/fake_clock.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class FixedRandom final : public qor::platform::RandomSource {
 public:
  qor::Status Fill(void* buf, size_t n) override {
    auto* p = static_cast<unsigned char*>(buf);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 37 + 11);
    return qor::OkStatus();
  }
};

// The line with white space inserted after its opening bracket, if it has one.
std::string Padded(std::string_view line) {
  line = qor::utf8::TrimSpace(line);
  if (line.empty() || (line.front() != '{' && line.front() != '[')) return std::string(line);
  std::string padded(line.substr(0, 1));
  padded.append(size_t{17} << 10, ' ');
  padded.append(line.substr(1));
  return padded;
}

std::optional<std::string> Reply(qor::bridge::SessionLoop& loop, std::string_view line) {
  std::optional<std::string> reply = loop.HandleLine(line);
  if (qor::utf8::TrimSpace(line).empty()) {
    Check(!reply.has_value());
    return reply;
  }
  Check(reply.has_value());
  Check(!reply->empty() && reply->back() == '\n' && reply->find('\n') == reply->size() - 1);
  qor::Result<qor::json::Value> parsed =
      qor::json::Parse(std::string_view(*reply).substr(0, reply->size() - 1));
  Check(parsed.has_value() && parsed->is_object());
  return reply;
}

struct Session {
  qor::testing::FakeClock clock;
  FixedRandom random;
  qor::bridge::SessionEnv env{"", clock, random};
  qor::bridge::SessionLoop loop{env};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Session a;
  Session b;
  constexpr std::string_view kStart =
      R"({"cmd":"start","run_id":"f","supervision":"experimental","budget":3})";
  Check(Reply(a.loop, kStart) == Reply(b.loop, kStart));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!a.loop.finished()) {
    size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    Check(Reply(a.loop, line) == Reply(b.loop, Padded(line)));
    Check(a.loop.finished() == b.loop.finished());
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
    a.clock.Advance(1'000'000'000);
    b.clock.Advance(1'000'000'000);
  }
  return 0;
}
