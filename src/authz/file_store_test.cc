/*
 * Tests a store that keeps authorizations as files in one directory. Opening creates the directory
 * and a SCHEMA file. Each authorization is a JSON record plus separate consumed and completed
 * marker files. Retry counts are directories of empty files with random names, and audit events
 * are lines appended under a lock. Most tests use a fixture store built on a fake clock and a
 * scripted random source. Some tests also open stores under both staging modes, or with a
 * FileWriter that runs out of space, to check exact file contents, error texts and what is left on
 * disk after each failure.
 */
#include "authz/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>

#include "authz/test_util.h"
#include "base/json/reader.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "testing/fake_clock.h"

namespace qor::authz {
namespace {

using testutil::Exists;
using testutil::List;
using testutil::ReadText;
using testutil::SampleRecord;
using testutil::WriteText;

// Both ways of writing a file before it is named, and a name for each.
constexpr Staging kStagings[] = {Staging::kUnnamed, Staging::kTemporaryName};
// Gives both the SCOPED_TRACE label and a subdirectory name, so each staging mode gets a store
// directory of its own within one test.
std::string NameOf(Staging staging) {
  return staging == Staging::kUnnamed ? "unnamed" : "temporary";
}

// Each test starts with a fresh store in tmp_/store; clock_ and random_ are shared with any extra
// store a test opens, so values pushed into random_ are consumed by whichever store asks first.
class FileStoreTest : public ::testing::Test {
 protected:
  // An ASSERT failure here ends the test before it runs, leaving store_ null.
  void SetUp() override {
    dir_ = tmp_.Sub("store");
    Result<std::unique_ptr<FileStore>> s = OpenFileStore(dir_, clock_, random_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(s).value();
  }
  // Joins a file name onto the fixture's store directory.
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  testutil::TempDir tmp_;
  testing::FakeClock clock_;
  testutil::FakeRandom random_;
  std::string dir_;
  std::unique_ptr<FileStore> store_;
};

// Open creates every missing parent, and SCHEMA holds "1" with no trailing newline and nothing
// else is made. A second open must accept a padded SCHEMA and leave it byte for byte as it was, so
// the file is only written when absent.
TEST_F(FileStoreTest, OpenCreatesNestedDirectoryWithSchemaOnce) {
  const std::string nested = tmp_.Sub("a/b/c");
  auto first = OpenFileStore(nested, clock_, random_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(ReadText(nested + "/SCHEMA"), "1");
  EXPECT_EQ(List(nested), std::vector<std::string>{"SCHEMA"});
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  WriteText(nested + "/SCHEMA", " 1\n");  // a second open reads it and leaves it untouched
  // The trailing "//." checks that an unnormalized path to the same directory is accepted.
  auto second = OpenFileStore(nested + "//.", clock_, random_);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(ReadText(nested + "/SCHEMA"), " 1\n");
}

// SCHEMA is trimmed of whitespace and parsed as an integer, so a leading zero or plus sign still
// reads as 1. A rejected value is quoted trimmed, with control bytes escaped, e.g. " x\x01 \n"
// shows as "x\x01". Empty text and two numbers are refused.
TEST_F(FileStoreTest, OpenChecksSchemaContent) {
  struct Case {
    std::string content;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"1\n", ""},
      {"  1  ", ""},
      {"\t01\r\n", ""},
      {"+1", ""},
      {"2",
       "authz: incompatible persisted schema: store schema version \"2\", this build supports 1"},
      {" x\x01 \n",
       "authz: incompatible persisted schema: store schema version \"x\\x01\", this build supports "
       "1"},
      {"",
       "authz: incompatible persisted schema: store schema version \"\", this build supports 1"},
      {"1 1",
       "authz: incompatible persisted schema: store schema version \"1 1\", this build supports 1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case needs its own directory because the SCHEMA file is written by hand before the
    // store is opened.
    const std::string d = tmp_.Sub("schema" + std::to_string(n++));
    std::filesystem::create_directory(d);
    WriteText(d + "/SCHEMA", c.content);
    auto s = OpenFileStore(d, clock_, random_);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(s.error().Is(kIncompatibleSchema));
      EXPECT_EQ(s.error().message(), c.error);
    }
    // Whether accepted or refused, the schema file is never rewritten.
    EXPECT_EQ(ReadText(d + "/SCHEMA"), c.content);
  }
}

// Failures to create or read the directory are kStoreUnavailable. The outer text names the step
// and the inner error names the call again, which is why "mkdir" and the path appear twice. A
// SCHEMA that is a directory fails at the read step.
TEST_F(FileStoreTest, OpenFailsOnRegularFileAndUnreadableSchema) {
  const std::string file = tmp_.Sub("plain");
  WriteText(file, "x");
  auto s = OpenFileStore(file, clock_, random_);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kStoreUnavailable));
  EXPECT_EQ(s.error().message(),
            "authz: store unavailable: mkdir " + file + ": mkdir " + file + ": not a directory");

  auto below = OpenFileStore(file + "/sub", clock_, random_);
  ASSERT_FALSE(below.has_value());
  EXPECT_TRUE(below.error().Is(kStoreUnavailable));

  const std::string d = tmp_.Sub("schemadir");
  std::filesystem::create_directories(d + "/SCHEMA");
  auto dir_schema = OpenFileStore(d, clock_, random_);
  ASSERT_FALSE(dir_schema.has_value());
  EXPECT_EQ(dir_schema.error().message(),
            "authz: store unavailable: read schema: read " + d + "/SCHEMA: is a directory");
}

TEST_F(FileStoreTest, WritesExactFiles) {
  for (Staging staging : kStagings) {
    SCOPED_TRACE(NameOf(staging));
    const std::string dir = tmp_.Sub(NameOf(staging));
    auto opened = OpenFileStore(dir, clock_, random_, platform::SystemFileWriter(), staging);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    FileStore& s = *opened.value();
    auto at = [&dir](const std::string& name) { return dir + "/" + name; };
    Record r = SampleRecord();
    r.agent_id = "agent<1>";
    r.observed_at = 1699999990;
    ASSERT_TRUE(s.Create(r).has_value());
    const std::string base = at(r.id + ".json");
    const std::string want_json =
        R"({"schema_version":1,"id":")" + r.id +
        R"(","namespace":"ns","run_id":"run-1","decision_id":"decision_001","transaction":"tx-1",)"
        R"("scope":"booking","agent_id":"agent\u003c1\u003e","constraint":"cheapest",)"
        R"("action_fp":"sha256:)" +
        std::string(64, 'a') + R"(","evidence_fp":"sha256:)" + std::string(64, 'b') +
        R"(","observed_at":1699999990,"state":"ISSUED","issued_at":1700000000})";
    EXPECT_EQ(ReadText(base), want_json);
    EXPECT_EQ(ReadText(at("SCHEMA")), "1");

    ASSERT_TRUE(s.Consume(r.id, -42).has_value());
    EXPECT_EQ(ReadText(at(r.id + ".consumed")), "-42");
    ASSERT_TRUE(s.Complete(r.id, 1700000100).has_value());
    EXPECT_EQ(ReadText(at(r.id + ".completed")), "1700000100");
    EXPECT_EQ(ReadText(base), want_json);  // never rewritten
    // The sorted listing shows no temporary names, only the schema, the record and its two
    // markers.
    EXPECT_EQ(List(dir), (std::vector<std::string>{"SCHEMA", r.id + ".completed",
                                                   r.id + ".consumed", r.id + ".json"}));
    for (const std::string& name : {r.id + ".json", r.id + ".consumed"}) {
      struct stat st;
      ASSERT_EQ(stat(at(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u) << name;  // no second name left behind
    }
    // Get fills consumed_at and completed_at from the marker contents, not from the JSON record.
    Result<Record> got = s.Get(r.id);
    EXPECT_EQ(got->consumed_at, -42);
    EXPECT_EQ(got->completed_at, 1700000100);
  }
}

// The store's own path may lead through symbolic links; entries inside it are
// never followed.
TEST_F(FileStoreTest, DirectoryMayBeReachedThroughALink) {
  const std::string real = tmp_.Sub("real");
  const std::string link = tmp_.Sub("link");
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  auto opened = OpenFileStore(link + "/store", clock_, random_);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  FileStore& s = *opened.value();
  const Record r = SampleRecord();
  ASSERT_TRUE(s.Create(r).has_value());
  ASSERT_TRUE(s.Consume(r.id, 3).has_value());
  ASSERT_TRUE(s.IncrRetry("k").has_value());
  ASSERT_TRUE(s.AppendAudit(R"({"event":"issued"})").has_value());
  EXPECT_EQ(s.Get(r.id)->state, "CONSUMED");
  EXPECT_EQ(List(real + "/store"),
            (std::vector<std::string>{"SCHEMA", "audit.jsonl", r.id + ".consumed", r.id + ".json",
                                      "retry"}));
}

// Ids are checked before any file is touched, in every operation.
TEST_F(FileStoreTest, MalformedIdsTouchNoFile) {
  // Upper-case hex is refused, so the id check is case-sensitive; the other ids try to climb out
  // of the directory, carry a trailing newline, or are empty.
  const std::string upper = "qor-authz-0123456789ABCDEF0123456789abcdef";
  const std::string ids[] = {upper, "../" + SampleRecord().id, "qor-authz-/../../x",
                             SampleRecord().id + "\n", ""};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // The message embeds the id through Quote, so a newline in the id shows escaped rather than
    // breaking the text.
    const std::string want = "authz: malformed authorization id: " + Quote(id);
    Record r = SampleRecord();
    r.id = id;
    Status created = store_->Create(r);
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().Is(kMalformedID));
    EXPECT_EQ(created.error().message(), want);
    EXPECT_EQ(store_->Get(id).error().message(), want);
    EXPECT_EQ(store_->Consume(id, 1).error().message(), want);
    EXPECT_EQ(store_->Complete(id, 1).error().message(), want);
  }
  // Nothing is created in the store directory, nor beside it in the temp directory.
  EXPECT_EQ(List(dir_), std::vector<std::string>{"SCHEMA"});
  EXPECT_EQ(List(tmp_.path()), std::vector<std::string>{"store"});
}

// Files that no sequence of operations produces, and damaged records.
TEST_F(FileStoreTest, ReportsDamagedState) {
  const std::string id = SampleRecord().id;
  const std::string good_json = R"({"schema_version":1,"id":")" + id +
                                R"(","transaction":"tx-1","state":"ISSUED","issued_at":5})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // suffix -> content; "/" suffix: a directory
    std::string get, consume, complete;        // wanted messages; "" = success
  };
  // "{dir}" stands for the case's store directory.
  const std::string unavailable_read =
      "authz: store unavailable: read " + id + ": read {dir}/" + id + ".json: is a directory";
  // For "completed without consumed", Consume succeeds (empty wanted text) because only the
  // consumed marker decides whether it may run.
  const Case cases[] = {
      {"consumed marker without record",
       {{".consumed", "5"}},
       "authz: corrupt authorization state: markers for " + id + " exist without a base record",
       "authz: authorization not found",
       "authz: authorization not found"},
      {"completed marker without record",
       {{".completed", "5"}},
       "authz: corrupt authorization state: markers for " + id + " exist without a base record",
       "authz: authorization not found",
       "authz: authorization not found"},
      {"completed without consumed",
       {{".json", good_json}, {".completed", "5"}},
       "authz: corrupt authorization state: " + id + " is COMPLETED without a CONSUMED marker",
       "",
       "authz: authorization is not CONSUMED"},
      {"schema 2",
       {{".json", R"({"schema_version":2})"}},
       "authz: incompatible persisted schema: record " + id + " schema 2 != 1",
       "authz: incompatible persisted schema: record " + id + " schema 2 != 1",
       "authz: incompatible persisted schema: record " + id + " schema 2 != 1"},
      {"missing schema version",
       {{".json", "{}"}},
       "authz: incompatible persisted schema: record " + id + " schema 0 != 1",
       "authz: incompatible persisted schema: record " + id + " schema 0 != 1",
       "authz: incompatible persisted schema: record " + id + " schema 0 != 1"},
      {"invalid JSON",
       {{".json", "{\"schema_version\":1"}},
       "authz: corrupt authorization state: corrupt record " + id +
           ": unexpected end of JSON input",
       "authz: corrupt authorization state: corrupt record " + id +
           ": unexpected end of JSON input",
       "authz: corrupt authorization state: corrupt record " + id +
           ": unexpected end of JSON input"},
      {"empty record (crash before write)",
       {{".json", ""}},
       "authz: corrupt authorization state: corrupt record " + id +
           ": unexpected end of JSON input",
       "authz: corrupt authorization state: corrupt record " + id +
           ": unexpected end of JSON input",
       "authz: corrupt authorization state: corrupt record " + id +
           ": unexpected end of JSON input"},
      {"record is a directory",
       {{".json/", ""}},
       unavailable_read,
       unavailable_read,
       unavailable_read},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = tmp_.Sub("damaged" + std::to_string(n++));
    auto opened = OpenFileStore(d, clock_, random_);
    ASSERT_TRUE(opened.has_value());
    FileStore& s = *opened.value();
    auto lay = [&] {
      for (const auto& [suffix, content] : c.files) {
        if (suffix.back() == '/') {
          std::filesystem::create_directories(d + "/" + id + suffix);
        } else {
          WriteText(d + "/" + id + suffix, content);
        }
      }
    };
    lay();
    // A success maps to an empty string, and the first occurrence of the case's directory becomes
    // "{dir}" so the wanted texts need not know the temp path.
    auto msg = [&d](const auto& res) {
      if (res.has_value()) return std::string();
      std::string m = res.error().message();
      size_t at = m.find(d);
      if (at != std::string::npos) m.replace(at, d.size(), "{dir}");
      return m;
    };
    EXPECT_EQ(msg(s.Get(id)), c.get);
    // Complete runs before Consume so it meets the files as laid; Consume may then add a consumed
    // marker.
    EXPECT_EQ(msg(s.Complete(id, 9)), c.complete);
    EXPECT_EQ(msg(s.Consume(id, 9)), c.consume);
    Record r = SampleRecord();
    // Create is checked only where Consume failed for a reason other than not found, i.e. where a
    // base record file exists but cannot be used; Create then meets the same error.
    if (c.consume != "authz: authorization not found" && !c.consume.empty()) {
      EXPECT_EQ(msg(s.Create(r)), c.consume);  // Create reads the record the same way
    }
  }
}

// A marker's presence alone makes the state CONSUMED; its text is trimmed and signed, empty or
// unparsable text gives 0, and values beyond int64 saturate at the maximum or minimum.
TEST_F(FileStoreTest, MarkerTimesAreParsedLeniently) {
  const Record r = SampleRecord();
  ASSERT_TRUE(store_->Create(r).has_value());
  struct Case {
    std::string content;
    int64_t want;
  };
  // The last case leaves int64 min in the marker, which is what Complete later reports.
  const Case cases[] = {
      {"42", 42},
      {" 42\n", 42},
      {"+7", 7},
      {"-3", -3},
      {"", 0},
      {"noon", 0},
      {"4 2", 0},
      {"99999999999999999999", 9223372036854775807},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteText(P(r.id + ".consumed"), c.content);
    Result<Record> got = store_->Get(r.id);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->state, "CONSUMED");  // presence alone decides
    EXPECT_EQ(got->consumed_at, c.want);
  }
  // Complete reports the marker's time as the consumed time.
  Result<Record> done = store_->Complete(r.id, 77);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->consumed_at, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(done->completed_at, 77);
}

// Neither store caches: the second Create of an identical record succeeds, and after the other
// store consumes, store_ refuses with kAlreadyConsumed and still reports the other store's time 3.
TEST_F(FileStoreTest, CreateFindsRecordWrittenByAnotherStore) {
  // A second store on the same directory sees every change at once.
  auto other = OpenFileStore(dir_, clock_, random_);
  ASSERT_TRUE(other.has_value());
  const Record r = SampleRecord();
  ASSERT_TRUE(store_->Create(r).has_value());
  EXPECT_TRUE((*other)->Create(r).has_value());
  ASSERT_TRUE((*other)->Consume(r.id, 3).has_value());
  EXPECT_TRUE(store_->Consume(r.id, 4).error().Is(kAlreadyConsumed));
  EXPECT_EQ(store_->Get(r.id)->consumed_at, 3);
}

// Retry markers for a key live under a directory named by the first 32 hex digits, i.e. 128 bits,
// of the SHA-256 of the key.
std::string KeyDir(const std::string& key) { return "retry/" + Sha256Hex(key).substr(0, 32); }

// RetryCount on a key with no directory is 0 and creates nothing. Each marker name is 8 random
// bytes read little-endian, shifted right by one and written as lower-case hex without leading
// zeros. For example, bytes 00 02 give 512, and 512 >> 1 is 256, written "100".
TEST_F(FileStoreTest, RetryMarkersAreRandomNamedEmptyFiles) {
  const std::string key = std::string("tx") + '\x1f' + "c";
  // Pins the key directory for a key holding a 0x1f separator byte.
  EXPECT_EQ(KeyDir(key), "retry/72289aea1cbfe7586b93cb072580f3d4");
  EXPECT_EQ(store_->RetryCount(key).value(), 0);
  EXPECT_EQ(List(dir_), std::vector<std::string>{"SCHEMA"});  // counting creates nothing

  random_.Push(std::string("\x01\0\0\0\0\0\0\0", 8));                // 1 >> 1 = 0
  random_.Push(std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8));  // max >> 1
  random_.Push(std::string("\x00\x02\0\0\0\0\0\0", 8));              // 512 >> 1 = 0x100
  random_.Push(std::string("\x10\x32\x54\x76\x98\xba\xdc\xfe", 8));  // little-endian
  EXPECT_EQ(store_->IncrRetry(key).value(), 1);
  EXPECT_EQ(store_->IncrRetry(key).value(), 2);
  EXPECT_EQ(store_->IncrRetry(key).value(), 3);
  EXPECT_EQ(store_->IncrRetry(key).value(), 4);
  const std::string kd = P(KeyDir(key));
  // List returns names in sorted order; the last pushed value is 0xfedcba9876543210, which shifted
  // right by one gives 7f6e5d4c3b2a1908.
  EXPECT_EQ(List(kd),
            (std::vector<std::string>{"0", "100", "7f6e5d4c3b2a1908", "7fffffffffffffff"}));
  for (const std::string& name : List(kd)) EXPECT_EQ(ReadText(kd + "/" + name), "");

  // The count is the number of entries of any kind: four markers plus the foreign file and the
  // subdirectory give 6.
  WriteText(kd + "/foreign", "x");  // any entry counts
  std::filesystem::create_directory(kd + "/subdir");
  EXPECT_EQ(store_->RetryCount(key).value(), 6);
  EXPECT_EQ(store_->RetryCount("other key").value(), 0);
}

// The first increment takes one random read. The second meets an existing name on every try and
// stops after 1002 further reads with kStoreUnavailable, leaving the count at 1.
TEST_F(FileStoreTest, RetryMarkerCollisionsGiveUpAfter1002Attempts) {
  random_.Push(std::string(8, '\x42'));  // every read gives the same name
  EXPECT_EQ(store_->IncrRetry("k").value(), 1);
  EXPECT_EQ(random_.calls(), 1);
  Result<int64_t> second = store_->IncrRetry("k");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(kStoreUnavailable));
  EXPECT_EQ(second.error().message(),
            "authz: store unavailable: retry incr: could not allocate marker");
  EXPECT_EQ(random_.calls(), 1 + 1002);
  EXPECT_EQ(store_->RetryCount("k").value(), 1);
}

// When the random source fails, the getrandom error (ENOSYS text) is wrapped and no marker file is
// made.
TEST_F(FileStoreTest, RandomSourceFailureNamesNoMarker) {
  random_.set_fail(true);
  Result<int64_t> got = store_->IncrRetry("k");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kStoreUnavailable));
  EXPECT_EQ(got.error().message(),
            "authz: store unavailable: retry incr: getrandom: function not implemented");
  EXPECT_EQ(store_->RetryCount("k").value(), 0);
  EXPECT_TRUE(List(P(KeyDir("k"))).empty());
}

// With retry a regular file, IncrRetry fails at its mkdir step and RetryCount at opening the key
// directory, each wrapped with the name of its step.
TEST_F(FileStoreTest, RetryFailuresAreWrapped) {
  WriteText(P("retry"), "not a directory");
  Result<int64_t> incr = store_->IncrRetry("k");
  ASSERT_FALSE(incr.has_value());
  EXPECT_EQ(incr.error().message(),
            "authz: store unavailable: retry mkdir: mkdir " + P("retry") + ": not a directory");
  Result<int64_t> count = store_->RetryCount("k");
  ASSERT_FALSE(count.has_value());
  EXPECT_TRUE(count.error().Is(kStoreUnavailable));
  EXPECT_EQ(count.error().message(),
            "authz: store unavailable: retry count: open " + P(KeyDir("k")) + ": not a directory");
}

// Events are written exactly as given plus a line feed, with no re-encoding or key reordering. The
// log is created with mode 0644 minus the umask; calling umask(0) and then restoring reads the
// current mask without changing it.
TEST_F(FileStoreTest, AuditAppendsEachEventAsOneLine) {
  const std::string first =
      R"({"consumed_at":0,"event":"issued","issued_at":1700000000,"scope":"a\u003cb"})";
  ASSERT_TRUE(store_->AppendAudit(first).has_value());
  Status second = store_->AppendAudit(R"({"":"","event":"consumed"})");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(ReadText(P("audit.jsonl")), first + "\n" + R"({"":"","event":"consumed"})" + "\n");
  struct stat st;
  ASSERT_EQ(stat(P("audit.jsonl").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

// Every line of the audit log ends in a line feed and parses as a JSON object;
// returns the lines.
std::vector<std::string> AuditLines(const std::string& path) {
  const std::string text = ReadText(path);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "cut line at the end: " << text.substr(start);
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(start, nl - start));
    Result<json::Value> v = json::Parse(lines.back());
    EXPECT_TRUE(v.has_value() && v->is_object()) << lines.back();
    start = nl + 1;
  }
  return lines;
}

// Names in dir that the store uses only while it writes a file.
std::vector<std::string> TempNames(const std::string& dir) {
  std::vector<std::string> names = List(dir);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.rfind(".tmp-", 0) != 0; }),
              names.end());
  return names;
}

// Before appending, a trailing fragment with no line feed, of any length, is cut away, while whole
// lines before it stay; a log that already ends cleanly only grows.
TEST_F(FileStoreTest, AuditCutsALineLeftCutByAnAppendThatDied) {
  const std::string line = R"({"event":"issued","n":2})";
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"{\"n\":1}\n{\"event\":\"iss", "{\"n\":1}\n" + line + "\n"},
      {"{\"event\":\"iss", line + "\n"},
      {"{\"n\":1}\n", "{\"n\":1}\n" + line + "\n"},
      {"{\"n\":1}\n" + std::string(10000, 'x'), "{\"n\":1}\n" + line + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 40));
    WriteText(P("audit.jsonl"), c.before);
    Status st = store_->AppendAudit(line);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(ReadText(P("audit.jsonl")), c.after);
  }
}

// Another process holding the log's lock for good delays an append by ten
// seconds of the clock at most; then it fails and writes nothing.
TEST_F(FileStoreTest, AuditAppendGivesUpOnALockHeldForGood) {
  // The holder uses its own open file, so its flock conflicts with the store's. The store keeps
  // retrying on the fake clock for between 10 and 11 seconds, then fails with EAGAIN's text and
  // appends nothing. Once the lock is released, appending works again and the failed line never
  // appears.
  ASSERT_TRUE(store_->AppendAudit(R"({"n":1})").has_value());
  int holder = open(P("audit.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const int64_t before = clock_.MonotonicNanos();
  Status st = store_->AppendAudit(R"({"n":2})");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kStoreUnavailable));
  EXPECT_EQ(st.error().message(), "authz: store unavailable: audit write: flock " +
                                      P("audit.jsonl") + ": resource temporarily unavailable");
  EXPECT_GE(clock_.MonotonicNanos() - before, int64_t{10'000'000'000});
  EXPECT_LT(clock_.MonotonicNanos() - before, int64_t{11'000'000'000});
  close(holder);
  ASSERT_TRUE(store_->AppendAudit(R"({"n":3})").has_value());
  EXPECT_EQ(ReadText(P("audit.jsonl")), "{\"n\":1}\n{\"n\":3}\n");
}

// A disk that takes a set number of bytes more: a write beyond it is cut
// short, and a write with nothing left fails with ENOSPC.
class DiskBudget final : public platform::FileWriter {
 public:
  void set_budget(size_t bytes) { budget_ = bytes; }
  // Writes at most the remaining budget, e.g. budget 10 and 30 bytes asked gives 10 written and
  // budget 0, so the next call fails with ENOSPC; SIZE_MAX means no limit.
  ssize_t Write(int fd, const void* data, size_t size) override {
    if (budget_ == 0) {
      errno = ENOSPC;
      return -1;
    }
    ssize_t n = write(fd, data, std::min(size, budget_));
    if (n > 0) budget_ -= static_cast<size_t>(n);
    return n;
  }

 private:
  size_t budget_ = SIZE_MAX;
};

// A full disk leaves no partial record, marker or audit line, no temporary
// file, and everything works again once there is room.
TEST_F(FileStoreTest, FullDiskLeavesOnlyWholeFilesAndLines) {
  for (Staging staging : kStagings) {
    SCOPED_TRACE(NameOf(staging));
    DiskBudget disk;
    const std::string dir = tmp_.Sub("full-" + NameOf(staging));
    auto opened = OpenFileStore(dir, clock_, random_, disk, staging);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    FileStore& s = *opened.value();
    const std::string audit = dir + "/audit.jsonl";
    const Record first = SampleRecord("first");
    const Record second = SampleRecord("second");
    ASSERT_TRUE(s.Create(first).has_value());
    const std::string line1 = R"({"event":"issued","n":1})";
    ASSERT_TRUE(s.AppendAudit(line1).has_value());

    struct Case {
      size_t budget;
      std::string reason;
    };
    for (const Case& c : {Case{10, "short write"}, Case{0, "no space left on device"}}) {
      SCOPED_TRACE(c.budget);
      disk.set_budget(c.budget);
      Status appended = s.AppendAudit(R"({"event":"consumed","n":2})");
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error().message(),
                "authz: store unavailable: audit write: write " + audit + ": " + c.reason);
      EXPECT_EQ(ReadText(audit), line1 + "\n");

      // A record is written in as many writes as it takes: the last finds no room.
      disk.set_budget(c.budget);
      Status created = s.Create(second);
      ASSERT_FALSE(created.has_value());
      EXPECT_TRUE(created.error().Is(kStoreUnavailable));
      EXPECT_EQ(created.error().message(), "authz: store unavailable: create " + second.id +
                                               ": write " + dir + "/" + second.id +
                                               ".json: no space left on device");
      EXPECT_TRUE(s.Get(second.id).error().Is(kNotFound));

      disk.set_budget(0);
      Result<Record> consumed = s.Consume(first.id, 5);
      ASSERT_FALSE(consumed.has_value());
      EXPECT_TRUE(consumed.error().Is(kStoreUnavailable));
      EXPECT_EQ(s.Get(first.id)->state, "ISSUED");
      EXPECT_EQ(List(dir), (std::vector<std::string>{"SCHEMA", "audit.jsonl", first.id + ".json"}));
      EXPECT_EQ(TempNames(dir), std::vector<std::string>{});
    }

    // With room again every operation works, and the audit log holds only the two lines whose
    // appends succeeded.
    disk.set_budget(SIZE_MAX);  // room again
    ASSERT_TRUE(s.AppendAudit(R"({"event":"consumed","n":3})").has_value());
    ASSERT_TRUE(s.Create(second).has_value());
    ASSERT_TRUE(s.Consume(first.id, 6).has_value());
    EXPECT_EQ(s.Get(first.id)->consumed_at, 6);
    EXPECT_EQ(AuditLines(audit),
              (std::vector<std::string>{line1, R"({"event":"consumed","n":3})"}));

    // A disk full at the first open: no SCHEMA, and the next open writes it.
    const std::string fresh = tmp_.Sub("fresh-" + NameOf(staging));
    // With no space at the first open, the directory is left empty with no partial SCHEMA, and the
    // next open with room writes "1".
    disk.set_budget(0);
    auto failed = OpenFileStore(fresh, clock_, random_, disk, staging);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "authz: store unavailable: init schema: write " + fresh +
                                            "/SCHEMA: no space left on device");
    EXPECT_EQ(List(fresh), std::vector<std::string>{});
    disk.set_budget(SIZE_MAX);
    ASSERT_TRUE(OpenFileStore(fresh, clock_, random_, disk, staging).has_value());
    EXPECT_EQ(ReadText(fresh + "/SCHEMA"), "1");
  }
}

// Entries that no operation of the store makes, planted where its files go:
// each operation that meets one refuses at once, without following a link,
// opening a FIFO's other end or reading without bound, and nothing outside the
// directory changes.
TEST(FileStorePlantedTest, RefusesWithoutBlockingAndTouchesNothingOutside) {
  testing::FakeClock clock;
  testutil::FakeRandom random;
  const Record r = SampleRecord();
  // Split so the hex escape \x1f does not absorb the following "c".
  const std::string key =
      "tx\x1f"
      "c";
  const std::string key_dir = "retry/" + Sha256Hex(key).substr(0, 32);
  enum Kind { kFifo, kLinkToFile, kLinkToDir, kDevZero, kDirectory, kOversized };
  // Indexed by Kind, so the order must match the enum.
  const char* kind_names[] = {
      "FIFO",      "link to a file outside", "link to a directory outside", "/dev/zero",
      "directory", "oversized file"};
  struct Place {
    std::string name;
    // Null for places that need no prior state.
    std::function<void(FileStore&)> before;  // brings the authorization to its state
    std::vector<std::string> refused;        // operations that must fail
  };
  const Place places[] = {
      {"SCHEMA", nullptr, {"open"}},
      {r.id + ".json", nullptr, {"get", "create", "consume", "complete"}},
      {r.id + ".consumed",
       [&](FileStore& s) { ASSERT_TRUE(s.Create(r).has_value()); },
       {"get", "consume", "complete"}},
      {r.id + ".completed",
       [&](FileStore& s) {
         ASSERT_TRUE(s.Create(r).has_value());
         ASSERT_TRUE(s.Consume(r.id, 1).has_value());
       },
       {"get", "consume", "complete"}},
      {"audit.jsonl", nullptr, {"audit"}},
      {"retry", nullptr, {"incr", "count"}},
      {key_dir, nullptr, {"incr", "count"}},
  };
  for (Staging staging : kStagings) {
    SCOPED_TRACE(NameOf(staging));
    for (const Place& place : places) {
      for (int kind = kFifo; kind <= kOversized; ++kind) {
        const bool is_dir_place = place.name == "retry" || place.name == key_dir;
        // A real directory is what belongs there; a large log is an old one.
        if (kind == kDirectory && is_dir_place) continue;
        if (kind == kOversized && place.name == "audit.jsonl") continue;
        SCOPED_TRACE(place.name + ": " + kind_names[kind]);
        testutil::TempDir tmp(testutil::MemoryBackedBase());
        const std::string outside_file = tmp.Sub("outside-file");
        const std::string outside_dir = tmp.Sub("outside-dir");
        WriteText(outside_file, "outside\n");
        ASSERT_EQ(mkdir(outside_dir.c_str(), 0755), 0);
        const std::string dir = tmp.Sub("store");
        std::unique_ptr<FileStore> store;
        // For SCHEMA the directory is made by hand and the entry planted before any open, so open
        // itself is the operation tested.
        if (place.name == "SCHEMA") {
          ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        } else {
          auto opened = OpenFileStore(dir, clock, random, platform::SystemFileWriter(), staging);
          ASSERT_TRUE(opened.has_value());
          store = std::move(opened).value();
          if (place.before) place.before(*store);
          // The retry parent must exist before an entry can be planted at the key directory.
          if (place.name == key_dir) {
            ASSERT_EQ(mkdir((dir + "/retry").c_str(), 0755), 0);
          }
        }
        const std::string at = dir + "/" + place.name;
        switch (kind) {
          case kFifo:
            ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
            break;
          case kLinkToFile:
            ASSERT_EQ(symlink(outside_file.c_str(), at.c_str()), 0);
            break;
          case kLinkToDir:
            ASSERT_EQ(symlink(outside_dir.c_str(), at.c_str()), 0);
            break;
          case kDevZero:
            ASSERT_EQ(symlink("/dev/zero", at.c_str()), 0);
            break;
          case kDirectory:
            ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
            break;
          case kOversized:
            WriteText(at, "1" + std::string(70000, ' '));
            break;
        }

        std::map<std::string, std::string> failures;  // operation -> error text
        // Records only failures, keyed by operation, for the checks in both directions below.
        auto note = [&failures](const std::string& op, const auto& result) {
          if (!result.has_value()) failures[op] = result.error().message();
        };
        if (!store) {
          auto opened = OpenFileStore(dir, clock, random, platform::SystemFileWriter(), staging);
          note("open", opened);
        } else {
          // Every operation runs on every place, so operations meant to ignore the planted entry
          // are shown to succeed.
          note("create", store->Create(r));
          note("get", store->Get(r.id));
          note("consume", store->Consume(r.id, 7));
          note("complete", store->Complete(r.id, 8));
          note("incr", store->IncrRetry(key));
          note("count", store->RetryCount(key));
          note("audit", store->AppendAudit(R"({"event":"issued"})"));
        }
        for (const std::string& op : place.refused) {
          EXPECT_TRUE(failures.count(op)) << op << " was not refused";
        }
        for (const auto& [op, text] : failures) {
          SCOPED_TRACE(op + ": " + text);
          EXPECT_TRUE(std::find(place.refused.begin(), place.refused.end(), op) !=
                      place.refused.end());
        }
        // The planted text is 70001 bytes, over the store's 65536-byte read limit, and Get reports
        // it as a corrupt record.
        if (kind == kOversized && place.name == r.id + ".json") {
          EXPECT_EQ(failures["get"], "authz: corrupt authorization state: corrupt record " + r.id +
                                         ": read " + at + ": larger than 65536 bytes");
        }
        EXPECT_EQ(ReadText(outside_file), "outside\n");
        EXPECT_EQ(List(outside_dir), std::vector<std::string>{});
        EXPECT_EQ(List(tmp.path()),
                  (std::vector<std::string>{"outside-dir", "outside-file", "store"}));
        EXPECT_EQ(TempNames(dir), std::vector<std::string>{});
      }
    }
  }
}

// With audit.jsonl a directory, opening fails with EISDIR, wrapped with the "audit open" step
// name.
TEST_F(FileStoreTest, AuditOpenFailureIsWrapped) {
  std::filesystem::create_directory(P("audit.jsonl"));
  Status st = store_->AppendAudit(R"({"event":"issued"})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "authz: store unavailable: audit open: open " + P("audit.jsonl") + ": is a directory");
}

}  // namespace
}  // namespace qor::authz
