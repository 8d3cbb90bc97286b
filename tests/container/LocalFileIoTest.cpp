// Local files: opening with its read-only fallback and the sharing rules
// between handles and processes, whole reads, byte names, long names and the
// 32-bit limit of positions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "decoder/container/LocalFileIo.h"
#include "decoder/container/TextConversion.h"
#include "tests/support/TempDir.h"

namespace ape {
namespace {

using test::TempDir;

std::u16string WideName(const std::string& path) {
  WideText wide(AnsiToWide(path.c_str()));
  return std::u16string(wide.get());
}

// Byte i holds (i * 7 + 1) modulo 256. As 7 is odd, no value recurs within 256 bytes, so a read
// from a wrong offset shows up: index 90 gives 631 modulo 256, which is 119.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// Rewinds first, so earlier reads and writes do not matter, and leaves the position after the
// bytes read. One Read of 65536 bytes is the ceiling; a longer file would come back cut.
std::vector<uint8_t> ReadAll(LocalFileIo& io) {
  std::vector<uint8_t> bytes(1 << 16);
  int32_t got = -1;
  EXPECT_EQ(io.Seek(0, SeekOrigin::Begin), ErrorCode::Ok);
  EXPECT_EQ(io.Read(bytes.data(), static_cast<int32_t>(bytes.size()), &got), ErrorCode::Ok);
  bytes.resize(static_cast<size_t>(got < 0 ? 0 : got));
  return bytes;
}

// Whether a handle is writable shows only in a real write, since Open returns Ok for its read-only
// fallback too. The byte goes in at the current position, so a successful call changes the file.
bool CanWrite(LocalFileIo& io) {
  const uint8_t byte = 1;
  int32_t written = -1;
  const ErrorCode result = io.Write(&byte, 1, &written);
  EXPECT_EQ(written, result == ErrorCode::Ok ? 1 : 0);
  return result == ErrorCode::Ok;
}

class LocalFileIoTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
  // directory.
  void SetUp() override { ASSERT_TRUE(dir_.Ok()); }
  TempDir dir_;
};

TEST_F(LocalFileIoTest, ReadsSeeksAndReportsPositions) {
  const auto path = WideName(dir_.Write("a.bin", Counting(100)));
  LocalFileIo io;
  ASSERT_EQ(io.Open(path.c_str()), ErrorCode::Ok);
  EXPECT_EQ(io.Size(), 100);
  EXPECT_EQ(io.Seek(-10, SeekOrigin::End), ErrorCode::Ok);
  EXPECT_EQ(io.Tell(), 90);

  uint8_t buffer[32];
  int32_t got = -1;
  EXPECT_EQ(io.Read(buffer, 32, &got), ErrorCode::Ok);  // short at the end
  EXPECT_EQ(got, 10);
  EXPECT_EQ(buffer[0], Counting(100)[90]);
  // At the end of the file Read still returns Ok; the zero count is what tells the caller to stop.
  EXPECT_EQ(io.Read(buffer, 32, &got), ErrorCode::Ok);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(io.Read(buffer, 0, &got), ErrorCode::Ok);
  EXPECT_EQ(got, 0);

  // A negative target is refused and the position stays.
  EXPECT_EQ(io.Seek(20, SeekOrigin::Begin), ErrorCode::Ok);
  // Both targets miss the start by one byte: 20 - 21 and 100 - 101 are each -1.
  EXPECT_NE(io.Seek(-21, SeekOrigin::Current), ErrorCode::Ok);
  EXPECT_NE(io.Seek(-101, SeekOrigin::End), ErrorCode::Ok);
  EXPECT_EQ(io.Tell(), 20);
  EXPECT_EQ(io.Seek(5, SeekOrigin::Current), ErrorCode::Ok);
  EXPECT_EQ(io.Tell(), 25);
}

TEST_F(LocalFileIoTest, MissingFileFailsAndReadsNothing) {
  const auto path = WideName(dir_.File("missing.ape"));
  LocalFileIo io;
  EXPECT_EQ(io.Open(path.c_str()), ErrorCode::Failed);
  EXPECT_FALSE(io.IsOpen());
  uint8_t buffer[4];
  // Starting from -1 proves that Read sets the count even when it fails.
  int32_t got = -1;
  EXPECT_NE(io.Read(buffer, 4, &got), ErrorCode::Ok);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(io.Tell(), -1);
  EXPECT_EQ(io.Size(), -1);
  // Directories are no streams either.
  EXPECT_EQ(io.Open(WideName(dir_.Path().string()).c_str()), ErrorCode::Failed);
  EXPECT_EQ(io.Open(nullptr), ErrorCode::Failed);
}

TEST_F(LocalFileIoTest, OpenClosesThePreviousFileAndKeepsTheName) {
  const auto first = WideName(dir_.Write("first", {1, 2, 3}));
  const auto second = WideName(dir_.Write("second", {9}));
  LocalFileIo io;
  ASSERT_EQ(io.Open(first.c_str()), ErrorCode::Ok);
  ASSERT_EQ(io.Open(second.c_str()), ErrorCode::Ok);
  EXPECT_EQ(ReadAll(io), std::vector<uint8_t>{9});
  char16_t name[512];
  ASSERT_EQ(io.GetName(name, 512), ErrorCode::Ok);
  EXPECT_EQ(std::u16string(name), second);

  // Too small a buffer gets only a terminator.
  name[0] = u'x';
  // The size counts char16_t units including the terminator, so a name of n units needs n + 1.
  EXPECT_NE(io.GetName(name, second.size()), ErrorCode::Ok);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(io.GetName(name, second.size() + 1), ErrorCode::Ok);

  // A failed open leaves the object closed and the name as it was.
  EXPECT_NE(io.Open(WideName(dir_.File("nothing")).c_str()), ErrorCode::Ok);
  EXPECT_FALSE(io.IsOpen());
  EXPECT_EQ(io.Name(), second);
}

TEST_F(LocalFileIoTest, NameInALegacyCodePageOpens) {
  // Not valid UTF-8: the byte 0xE9 alone.
  const std::string bytes = dir_.File("caf\xE9 \xFF.ape");
  dir_.Write("caf\xE9 \xFF.ape", {4, 5, 6});
  const auto wide = WideName(bytes);
  LocalFileIo io;
  // The name must survive the trip to UTF-16 and back byte for byte, or the open would look for a
  // file that does not exist.
  ASSERT_EQ(io.Open(wide.c_str()), ErrorCode::Ok);
  EXPECT_EQ(ReadAll(io), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(io.Name(), wide);
}

TEST_F(LocalFileIoTest, NamesLongerThan260Units) {
  std::string path = dir_.Path().string();
  // Each part stays below the usual 255-byte limit for a single name; only the whole path is long.
  // The directories add 3 * 121 = 363 units and the file name 201.
  const std::string part(120, 'd');
  for (int i = 0; i < 3; ++i) {
    path += "/" + part;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  path += "/" + std::string(200, 'f');
  const auto wide = WideName(path);
  ASSERT_GT(wide.size(), 500u);
  LocalFileIo io;
  ASSERT_EQ(io.Create(wide.c_str()), ErrorCode::Ok);
  std::vector<char16_t> name(wide.size() + 1);
  EXPECT_EQ(io.GetName(name.data(), name.size()), ErrorCode::Ok);
  EXPECT_EQ(std::u16string(name.data()), wide);
}

TEST_F(LocalFileIoTest, ReadGathersPiecesUntilDone) {
  // A pipe delivers what has been written so far; one Read must wait for all.
  const std::string path = dir_.File("pipe");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  LocalFileIo io;
  // Open has to return while the pipe has no writer, because the writing thread starts only
  // afterwards. A blocking open for reading alone would wait here for good.
  ASSERT_EQ(io.Open(WideName(path).c_str()), ErrorCode::Ok);
  const std::vector<uint8_t> bytes = Counting(60);
  // From here to the join only EXPECT is used: an ASSERT returning early would destroy a joinable
  // thread and end the program. The thread also borrows path and bytes by reference, so it must
  // finish before they go.
  std::thread writer([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    for (size_t i = 0; i < bytes.size(); i += 7) {
      const size_t n = std::min<size_t>(7, bytes.size() - i);
      EXPECT_EQ(write(fd, bytes.data() + i, n), static_cast<ssize_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
  });
  std::vector<uint8_t> got(60);
  int32_t count = 0;
  EXPECT_EQ(io.Read(got.data(), 60, &count), ErrorCode::Ok);
  writer.join();
  EXPECT_EQ(count, 60);
  EXPECT_EQ(got, bytes);
}

TEST_F(LocalFileIoTest, CreateWriteTruncateDelete) {
  const std::string path = dir_.Write("out.bin", Counting(50));
  const auto wide = WideName(path);
  LocalFileIo io;
  ASSERT_EQ(io.Create(wide.c_str()), ErrorCode::Ok);
  EXPECT_EQ(io.Size(), 0);  // replaced
  const auto bytes = Counting(10);
  int32_t written = 0;
  EXPECT_EQ(io.Write(bytes.data(), 10, &written), ErrorCode::Ok);
  EXPECT_EQ(written, 10);
  // Truncate cuts at the current position, so this seek decides the new size of 4.
  EXPECT_EQ(io.Seek(4, SeekOrigin::Begin), ErrorCode::Ok);
  EXPECT_EQ(io.Truncate(), ErrorCode::Ok);
  EXPECT_EQ(io.Size(), 4);
  EXPECT_EQ(io.Delete(), ErrorCode::Ok);
  EXPECT_FALSE(io.IsOpen());
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_NE(io.Delete(), ErrorCode::Ok);  // already gone
}

TEST_F(LocalFileIoTest, SharingBetweenHandles) {
  const std::string path = dir_.Write("shared.ape", Counting(16));
  const auto name = WideName(path);
  {
    // Read-write handles share with each other.
    LocalFileIo a, b;
    ASSERT_EQ(a.Open(name.c_str()), ErrorCode::Ok);
    ASSERT_EQ(b.Open(name.c_str()), ErrorCode::Ok);
    EXPECT_TRUE(CanWrite(a));
    EXPECT_TRUE(CanWrite(b));
    // A reader that shares only reading cannot join writers.
    LocalFileIo c;
    EXPECT_NE(c.OpenReadOnly(name.c_str()), ErrorCode::Ok);
    // Create refuses an open file and leaves its bytes alone.
    EXPECT_NE(c.Create(name.c_str()), ErrorCode::Ok);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16);
  }
  {
    // A handle sharing only reading sends the next Open to its fallback.
    LocalFileIo reader, second;
    ASSERT_EQ(reader.OpenReadOnly(name.c_str()), ErrorCode::Ok);
    ASSERT_EQ(second.Open(name.c_str()), ErrorCode::Ok);
    EXPECT_FALSE(CanWrite(second));
    EXPECT_EQ(ReadAll(second).size(), 16u);
  }
  {
    // Created files are exclusive until closed.
    LocalFileIo creator, other;
    // Create succeeds on this existing file only because the handles of the earlier blocks were
    // closed when they went out of scope.
    ASSERT_EQ(creator.Create(name.c_str()), ErrorCode::Ok);
    EXPECT_NE(other.Open(name.c_str()), ErrorCode::Ok);
    EXPECT_EQ(creator.Close(), ErrorCode::Ok);
    EXPECT_EQ(other.Open(name.c_str()), ErrorCode::Ok);
  }
}

TEST_F(LocalFileIoTest, SharingAcrossProcesses) {
  const auto name = WideName(dir_.Write("process.ape", Counting(8)));
  // The child reports on ready once it has tried to open the file, then blocks on release, so its
  // handle stays open while the parent tests. The order does not depend on timing.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LocalFileIo reader;
    const char status = reader.OpenReadOnly(name.c_str()) == ErrorCode::Ok ? 'y' : 'n';
    (void)!write(ready[1], &status, 1);
    char ignored;
    (void)!read(release[0], &ignored, 1);
    // _exit skips destructors, exit handlers and the remaining tests, which belong to the parent
    // process. The system closes the child's files.
    _exit(0);
  }
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  EXPECT_EQ(status, 'y');
  LocalFileIo io;
  EXPECT_EQ(io.Open(name.c_str()), ErrorCode::Ok);
  EXPECT_FALSE(CanWrite(io));  // the fallback
  (void)!write(release[1], "x", 1);
  int childStatus = 0;
  // Waiting for the exit comes first, since the child may still hold the file just after the
  // release byte was written.
  waitpid(child, &childStatus, 0);
  EXPECT_EQ(io.Open(name.c_str()), ErrorCode::Ok);
  EXPECT_TRUE(CanWrite(io));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(LocalFileIoTest, ReadOnlyFileOpensThroughTheFallback) {
  // The child may run as another user, who needs search permission on the directory to reach the
  // file.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  const std::string path = dir_.Write("readonly.ape", Counting(8));
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const auto name = WideName(path);
  // Permission bits do not hold back root; try as an unprivileged user in a
  // child process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because a process that has given up root can no longer change its
    // group. Status 77 tells the parent to skip.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    LocalFileIo io;
    // Test failures recorded in a child process never reach the parent, so each step has its own
    // exit status: 1 for opening, 2 for writing, 3 for reading.
    if (io.Open(name.c_str()) != ErrorCode::Ok) _exit(1);
    const uint8_t byte = 0;
    int32_t written = -1;
    if (io.Write(&byte, 1, &written) != ErrorCode::WriteFailed || written != 0) _exit(2);
    uint8_t buffer[8];
    int32_t got = 0;
    if (io.Read(buffer, 8, &got) != ErrorCode::Ok || got != 8) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LocalFileIoTest, PositionsBeyond32BitsAreExact) {
  const std::string path = dir_.File("big.ape");
  const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  // 5 GiB is 5368709120, above both 2^31 and 2^32, so an offset cut to 32 bits, signed or not,
  // would be wrong.
  const int64_t size = int64_t{5} << 30;
  const bool sparse = ftruncate(fd, size) == 0 && pwrite(fd, "END", 3, size - 3) == 3;
  close(fd);
  if (!sparse) GTEST_SKIP() << "no sparse 5 GiB file here";
  LocalFileIo io;
  ASSERT_EQ(io.Open(WideName(path).c_str()), ErrorCode::Ok);
  EXPECT_EQ(io.Size(), size);
  EXPECT_EQ(io.Seek(INT32_MAX, SeekOrigin::Begin), ErrorCode::Ok);
  // Stepping from 2147483647 to 2147483648 crosses the largest signed 32-bit value.
  EXPECT_EQ(io.Seek(1, SeekOrigin::Current), ErrorCode::Ok);
  EXPECT_EQ(io.Tell(), int64_t{1} << 31);
  ASSERT_EQ(io.Seek(-3, SeekOrigin::End), ErrorCode::Ok);
  EXPECT_EQ(io.Tell(), size - 3);
  // The zeroed fourth byte is not overwritten by the short read and ends the string for the
  // comparison.
  char end[4] = {};
  int32_t got = 0;
  EXPECT_EQ(io.Read(end, 4, &got), ErrorCode::Ok);
  EXPECT_EQ(got, 3);
  EXPECT_STREQ(end, "END");
}

}  // namespace
}  // namespace ape
