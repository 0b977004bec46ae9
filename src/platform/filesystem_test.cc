/*
 * Tests TempDir, WriteFile, ReadFile and ErrnoText against the real filesystem, inside temporary
 * directories made with TempDir itself. The cases check where a directory is placed and with what
 * mode, and that it is removed on destruction, on an explicit Remove and on move assignment. They
 * also check exact error messages with their not-found condition, and byte-exact round trips.
 * Tests that plant extra files create an outer TempDir, so anything they leave behind goes with
 * it.
 */
#include "platform/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace qor::platform {
namespace {

namespace fs = std::filesystem;

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
// gone.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(TempDirTest, CreatesPrivateDirectoryAndRemovesEverythingButLinkTargets) {
  auto outer = TempDir::Create("", "qor-fs-test-");
  ASSERT_TRUE(outer.has_value()) << outer.error().message();
  // A file outside the temporary directory that a planted link points to.
  std::string victim_dir = outer->path() + "/victim";
  ASSERT_TRUE(fs::create_directory(victim_dir));
  ASSERT_TRUE(WriteFile(victim_dir + "/keep.txt", "keep").has_value());

  std::string path;
  {
    auto dir = TempDir::Create(outer->path());
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    path = dir->path();
    EXPECT_EQ(path.rfind(outer->path() + "/qor-verify-", 0), 0u) << path;
    // mkdtemp turns the six X's into six characters, so the length is the outer path plus 18; an
    // outer path of 20 characters gives 38.
    EXPECT_EQ(path.size(), outer->path().size() + std::string("/qor-verify-XXXXXX").size());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_TRUE(fs::create_directories(path + "/a/b"));
    ASSERT_TRUE(WriteFile(path + "/a/b/main.go", "package main\n").has_value());
    // The link points outside the directory; removal must unlink it and leave victim_dir and its
    // file in place.
    fs::create_directory_symlink(victim_dir, path + "/link");
  }
  // The destructor at the end of the block removed the whole tree, link included.
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(victim_dir + "/keep.txt"));
}

// Contents that took away their owner's permissions are removed all the same.
TEST(TempDirTest, RemoveRestoresOwnerPermissions) {
  auto dir = TempDir::Create("", "qor-fs-test-");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const std::string path = dir->path();
  ASSERT_TRUE(fs::create_directories(path + "/a/locked/deeper"));
  ASSERT_TRUE(WriteFile(path + "/a/locked/deeper/f", "x").has_value());
  ASSERT_TRUE(WriteFile(path + "/a/locked/g", "x").has_value());
  // The two inner directories lose every permission, so they cannot be listed; the two outer ones
  // keep 0500, so nothing in them can be unlinked until write permission returns.
  ASSERT_EQ(chmod((path + "/a/locked/deeper").c_str(), 0), 0);
  ASSERT_EQ(chmod((path + "/a/locked").c_str(), 0), 0);
  ASSERT_EQ(chmod((path + "/a").c_str(), 0500), 0);
  ASSERT_EQ(chmod(path.c_str(), 0500), 0);
  Status removed = dir->Remove();
  EXPECT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(dir->path(), "");
  // A second Remove on the emptied path succeeds without touching anything.
  EXPECT_TRUE(dir->Remove().has_value());  // nothing more to do
}

TEST(TempDirTest, RelativeParentBecomesAbsoluteAndTrailingSlashIsDropped) {
  // The trailing slash of the parent does not produce "//" in the result.
  auto outer = TempDir::Create("/tmp/", "qor-fs-test-");
  ASSERT_TRUE(outer.has_value()) << outer.error().message();
  EXPECT_EQ(outer->path().rfind("/tmp/qor-fs-test-", 0), 0u) << outer->path();

  auto rel = TempDir::Create(".", "qor-fs-test-");
  ASSERT_TRUE(rel.has_value()) << rel.error().message();
  EXPECT_EQ(rel->path().front(), '/');
  EXPECT_EQ(fs::path(rel->path()).parent_path(), fs::current_path());
}

TEST(TempDirTest, MissingParentFailsWithNotFound) {
  auto dir = TempDir::Create("/nonexistent-qor-parent");
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().Is(kFileNotFound));
  // The message quotes the template as built, X's included.
  EXPECT_EQ(dir.error().message(),
            "mkdtemp /nonexistent-qor-parent/qor-verify-XXXXXX: no such file or directory");
}

TEST(TempDirTest, MovedFromRemovesNothingAndAssignmentRemovesTheOld) {
  auto a = TempDir::Create("");
  auto b = TempDir::Create("");
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::string a_path = a->path();
  std::string b_path = b->path();
  {
    TempDir moved(std::move(*a));
    EXPECT_EQ(moved.path(), a_path);
    EXPECT_EQ(a->path(), "");
    // Move assignment removes a's directory at once; b's directory now belongs to moved and goes
    // when the block ends.
    moved = std::move(*b);
    EXPECT_FALSE(Exists(a_path));
    EXPECT_TRUE(Exists(b_path));
  }
  EXPECT_FALSE(Exists(b_path));
}

TEST(FileTest, WriteAndReadBackBytesWithMode) {
  auto dir = TempDir::Create("");
  ASSERT_TRUE(dir.has_value());
  std::string path = dir->path() + "/verify.py";
  // The explicit length keeps the embedded NUL and the 0xff byte: 5 + 1 + 1 + 5 = 12 bytes.
  std::string data("line\n\0\xff tail", 12);
  // The longer first content makes any leftover bytes show up if the second write failed to
  // truncate.
  ASSERT_TRUE(WriteFile(path, "longer first content that gets truncated").has_value());
  ASSERT_TRUE(WriteFile(path, data).has_value());
  auto back = ReadFile(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, data);

  // umask can only be read by setting it, so it is set back straight away; with a mask of 022 the
  // expected mode stays 0644.
  mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(FileTest, ErrorsNameOperationPathAndReason) {
  auto dir = TempDir::Create("");
  ASSERT_TRUE(dir.has_value());
  const std::string& d = dir->path();

  auto missing = ReadFile(d + "/agent.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kFileNotFound));
  EXPECT_EQ(missing.error().message(), "open " + d + "/agent.yaml: no such file or directory");

  // open succeeds on a directory and read fails with EISDIR, so the message names "read" and
  // carries no not-found condition.
  auto is_dir = ReadFile(d);
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_FALSE(is_dir.error().Is(kFileNotFound));
  EXPECT_EQ(is_dir.error().message(), "read " + d + ": is a directory");

  Status no_parent = WriteFile(d + "/none/main.go", "x");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_TRUE(no_parent.error().Is(kFileNotFound));
  EXPECT_EQ(no_parent.error().message(), "open " + d + "/none/main.go: no such file or directory");
}

TEST(FileTest, ErrnoTextIsLowerCased) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

}  // namespace
}  // namespace qor::platform
