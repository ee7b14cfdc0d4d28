// RegularFile: what it refuses (without blocking on a FIFO or reading a
// device), what it reads, how large a file it takes, and how every error
// names the file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "runtime/io/regular_file.hpp"
#include "tests/tools_files/special_files.hpp"

namespace varn {
namespace {

using files_test::SpecialFiles;

// A regression that opens a FIFO would block for good; end the process
// instead, which fails the test.
class AlarmGuard {
 public:
  // With SIGALRM left at its default action, the process ends after 20 seconds. The destructor's
  // alarm(0) cancels the pending alarm, so a later test is not killed by it.
  AlarmGuard() { ::alarm(20); }
  ~AlarmGuard() { ::alarm(0); }
};

// Every special file must be refused with the same text by all three entry points: open,
// read_regular_file and check_regular_file. The error kind is checked only for open, where it must
// be InvalidInput.
TEST(RegularFile, RefusesWhatIsNotARegularFileAndNamesIt) {
  const AlarmGuard guard;
  const SpecialFiles files;
  for (const auto& file : files.all()) {
    SCOPED_TRACE(file.what);
    // For example, with type_text "a FIFO" this reads "<path>: is a FIFO, not a regular file".
    const std::string text = file.path + ": is " + file.type_text + ", not a regular file";
    auto opened = RegularFile::open(file.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(opened.error().to_string(), text);
    auto read = read_regular_file(file.path, 1024);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), text);
    auto checked = check_regular_file(file.path);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(), text);
  }
}

// Links are followed to their targets. A link to a regular file reads the target's bytes, a link
// to a FIFO is refused, and a dangling link is reported as not found.
TEST(RegularFile, FollowsSymbolicLinksToWhatTheyName) {
  const AlarmGuard guard;
  const SpecialFiles files;
  const std::string target = files.write("target", "through the link\n");
  const std::string to_regular = files.file("to-regular");
  const std::string to_fifo = files.file("to-fifo");
  const std::string dangling = files.file("dangling");
  ASSERT_EQ(::symlink(target.c_str(), to_regular.c_str()), 0);
  ASSERT_EQ(::symlink(files.file("fifo").c_str(), to_fifo.c_str()), 0);
  // The test never writes anything at "nothing", so this link has no target.
  ASSERT_EQ(::symlink(files.file("nothing").c_str(), dangling.c_str()), 0);

  auto read = read_regular_file(to_regular, 1024);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, "through the link\n");

  auto fifo = read_regular_file(to_fifo, 1024);
  ASSERT_FALSE(fifo);
  // The message names the link path that was passed in, not the FIFO it points to.
  EXPECT_EQ(fifo.error().to_string(), to_fifo + ": is a FIFO, not a regular file");

  auto missing = read_regular_file(dangling, 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  // Only the prefix is compared, because the message goes on past it, as the full text at the
  // NotFound check below shows.
  EXPECT_TRUE(missing.error().to_string().starts_with(dangling + ": No such file or directory"))
      << missing.error().to_string();
}

// The limit is inclusive. A file of exactly limit bytes is read whole, and one more byte fails
// with InvalidData and "larger than N bytes".
TEST(RegularFile, ReadsWholeFilesUpToTheLimit) {
  const SpecialFiles files;
  // Longer than one read step, to see the pieces joined in order.
  std::string large(200 * 1024, '\0');
  // The pattern repeats every 251 bytes, so a piece of the file joined out of place or twice would
  // not match.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, true},
      {"exactly the limit", "12345", 5, true},
      {"one byte over", "123456", 5, false},
      {"empty limit, one byte", "x", 0, false},
      {"large", large, large.size(), true},
      {"large, one byte over", large, large.size() - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = files.write(c.name, c.text);
    auto read = read_regular_file(path, c.limit);
    if (c.fits) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, c.text);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), IoErrorKind::InvalidData);
      // For "one byte over" this is "<path>: larger than 5 bytes".
      EXPECT_EQ(read.error().to_string(), path + ": larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST(RegularFile, GivesPermissionsAndReadsIntoABuffer) {
  const SpecialFiles files;
  const std::string path = files.write("key", "0123456789", 0640);
  auto file = RegularFile::open(path);
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->permissions(), 0640u);
  EXPECT_EQ(file->path(), path);
  std::array<char, 4> buffer{};
  // read_into reads at most the buffer's 4 bytes and returns the count. read_all then continues
  // from that offset, and the last read_into returns 0 at end of file.
  auto first = file->read_into(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 4u);
  EXPECT_EQ(std::string(buffer.data(), 4), "0123");
  // The rest, then the end.
  auto rest = file->read_all(100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "456789");
  auto end = file->read_into(buffer);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(RegularFile, SystemErrorsNameTheFile) {
  const SpecialFiles files;
  const std::string missing = files.file("missing");
  auto opened = RegularFile::open(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), IoErrorKind::NotFound);
  // System errors carry the C library message and the errno value: ENOENT is 2 here and ENOTDIR is
  // 20 at the check below.
  EXPECT_EQ(opened.error().to_string(), missing + ": No such file or directory (os error 2)");

  // A path that goes below a regular file cannot be resolved, so the system reports that a
  // component is not a directory.
  const std::string below_a_file = files.write("plain", "x") + "/inside";
  auto not_dir = check_regular_file(below_a_file);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().to_string(), below_a_file + ": Not a directory (os error 20)");

  // Root reads anything, so only an unprivileged run can see the refusal.
  if (::geteuid() != 0) {
    // Mode 0000 takes away read permission from the owner as well.
    const std::string locked = files.write("locked", "x", 0000);
    auto denied = check_regular_file(locked);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), IoErrorKind::PermissionDenied);
    EXPECT_TRUE(denied.error().to_string().starts_with(locked + ": Permission denied")) << denied.error().to_string();
  }
}

}  // namespace
}  // namespace varn
