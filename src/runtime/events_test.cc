/*
 * Exercises EventEmitter with a fake clock and an in-memory output. The tests cover the exact
 * encoded line for each helper and when a timestamp is kept or filled in. They also cover dropping
 * events that hold non-finite numbers, writing nothing with a null output, and keeping lines whole
 * under concurrent emits.
 */
#include "runtime/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace qor::runtime {
namespace {

constexpr int64_t kNow = 1'700'000'000;

class EventEmitterTest : public ::testing::Test {
 protected:
  // The clock starts 999'999'999 units past kNow seconds. The expected timestamp of exactly kNow
  // shows that the fraction is dropped, not rounded up.
  qor::testing::FakeClock clock_{kNow * 1'000'000'000 + 999'999'999};
  platform::StringOutput out_;
  // Declared after out_ and clock_ so that both exist when the emitter is built from them.
  EventEmitter emitter_{&out_, clock_};
};

TEST_F(EventEmitterTest, EventLines) {
  emitter_.EmitToolCall("search", "web <frameworks>", true, 1500, 1533, 0, "");
  emitter_.EmitToolCall("search", "", false, 0.5, -1, 0.25, "boom");
  emitter_.EmitTaskComplete("qor-run", 2, 0.0123, 1533, 1000.5, true, "gpt-4o");
  emitter_.EmitVerification("t", "tested", 1, true, false);
  EXPECT_EQ(out_.str(),
            "{\"cost\":0,\"duration_ms\":1500,\"event\":\"tool_call\",\"query\":\"web "
            "\\u003cframeworks\\u003e\",\"success\":true,\"timestamp\":1700000000,\"tokens\":1533,"
            "\"tool\":\"search\"}\n"
            "{\"cost\":0.25,\"duration_ms\":0.5,\"error\":\"boom\",\"event\":\"tool_call\","
            "\"query\":\"\",\"success\":false,\"timestamp\":1700000000,\"tokens\":-1,"
            "\"tool\":\"search\"}\n"
            "{\"duration_ms\":1000.5,\"event\":\"task_complete\",\"model\":\"gpt-4o\",\"steps\":2,"
            "\"success\":true,\"task\":\"qor-run\",\"timestamp\":1700000000,\"total_cost\":0.0123,"
            "\"total_tokens\":1533}\n"
            "{\"compiled\":true,\"event\":\"verification\",\"level\":\"tested\",\"score\":1,"
            "\"task\":\"t\",\"tests_passed\":false,\"timestamp\":1700000000}\n");
}

TEST_F(EventEmitterTest, TimestampKeptOrFilled) {
  // A timestamp that is already set is kept, even when it is a small integer like 42.
  Event kept = {{"event", std::string("x")}, {"timestamp", int64_t{42}}};
  emitter_.Emit(kept);
  Event null_ts = {{"event", std::string("y")}, {"timestamp", std::monostate{}}};
  emitter_.Emit(null_ts);
  // The int64 maximum must appear digit for digit, which shows integers are not passed through
  // double.
  Event none = {{"event", std::string("z")}, {"big", std::numeric_limits<int64_t>::max()}};
  emitter_.Emit(none);
  EXPECT_EQ(out_.str(),
            "{\"event\":\"x\",\"timestamp\":42}\n"
            "{\"event\":\"y\",\"timestamp\":1700000000}\n"
            "{\"big\":9223372036854775807,\"event\":\"z\",\"timestamp\":1700000000}\n");
  // The caller's event gains the member.
  EXPECT_EQ(std::get<int64_t>(null_ts["timestamp"]), kNow);
  EXPECT_EQ(std::get<int64_t>(none["timestamp"]), kNow);
}

TEST_F(EventEmitterTest, NonFiniteNumberDropsTheEvent) {
  // NaN and infinity each make encoding fail, so nothing is written. The finite event that follows
  // shows a dropped event does not block later ones.
  emitter_.EmitVerification("t", "structural", std::nan(""), false, false);
  emitter_.EmitToolCall("t", "", true, std::numeric_limits<double>::infinity(), 0, 0, "");
  EXPECT_EQ(out_.str(), "");
  emitter_.EmitVerification("t", "structural", 0.5, false, false);
  EXPECT_EQ(out_.str(),
            "{\"compiled\":false,\"event\":\"verification\",\"level\":\"structural\","
            "\"score\":0.5,\"task\":\"t\",\"tests_passed\":false,\"timestamp\":1700000000}\n");
}

TEST(EventEmitterNoStreamTest, WritesNothing) {
  // A default clock is enough here, because a null output returns before the clock is read.
  qor::testing::FakeClock clock;
  EventEmitter emitter(nullptr, clock);
  Event e = {{"event", std::string("x")}};
  emitter.Emit(e);
  emitter.EmitTaskComplete("t", 1, 0, 0, 0, true, "m");
  // The early return comes before stamping, so the caller's event stays without a timestamp.
  EXPECT_FALSE(e.contains("timestamp"));
}

TEST_F(EventEmitterTest, ConcurrentEmitsKeepLinesWhole) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      for (int j = 0; j < 200; ++j) {
        // Each of 4 threads writes 200 events with its own 100-character tool name, which gives
        // the 800 lines expected below.
        emitter_.EmitToolCall(std::string(100, static_cast<char>('a' + i)), "q", true, 1, j, 0, "");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::istringstream in(out_.str());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Every line must begin with its own first key and end with a closing brace. Two writes
    // interleaving inside a line would break one of these checks.
    ASSERT_TRUE(line.starts_with("{\"cost\":0,")) << line;
    ASSERT_TRUE(line.ends_with("}")) << line;
  }
  EXPECT_EQ(lines, 800);
}

}  // namespace
}  // namespace qor::runtime
