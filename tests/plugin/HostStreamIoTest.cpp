// HostStreamIo on real framework byte streams: files opened through FFmpeg's
// file protocol and streams over memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "plugin/HostStreamIo.h"
#include "tests/support/TempDir.h"

namespace ape::plugin {
namespace {

// Checks HostStreamIo, the adapter that gives a framework byte stream the StreamIo interface.
// OpenStream or url_open_memory supplies the stream, a HostStreamIo is built on it, and ReadSome
// turns its reads into vectors that are compared with known bytes. Those come from Pattern, whose
// values repeat only after 256 bytes, so a read at a slightly wrong position shows. The
// parameterized tests run once for each value of the constructor's second argument, 0 and 1, and
// expect the same results from both.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

using test::TempDir;

// A file of size bytes in dir that takes no room.
std::string Sparse(const TempDir& dir, const std::string& name, off_t size) {
  const std::string file = dir.File(name);
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // Extending an empty file sets its length without writing data; the gap reads as zeros.
  EXPECT_EQ(ftruncate(fd, size), 0);
  close(fd);
  return file;
}

// A byte stream opened the way the framework opens inputs.
struct OpenStream {
  explicit OpenStream(const std::string& url, int flags = hostfw::kUrlReadOnly) {
    stream = hostfw::url_alloc();
    result = hostfw::url_fopen(stream, url.c_str(), flags);
  }
  // Tests declare the OpenStream before the HostStreamIo, so the adapter is destroyed first and
  // does not outlive its stream.
  ~OpenStream() { hostfw::url_free(&stream); }
  hostfw::ByteIOContext* stream = nullptr;
  int result = -1;
};

std::vector<uint8_t> ReadSome(StreamIo& io, int32_t count, ErrorCode* code = nullptr) {
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  // If Read leaves the count unset, the result is an empty vector and not 'count' zero bytes that
  // could pass for data.
  int32_t got = -1;
  const ErrorCode result = io.Read(bytes.data(), count, &got);
  if (code != nullptr) *code = result;
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

class HostStreamIoModes : public ::testing::TestWithParam<int32_t> {
 protected:
  TempDir dir_;
  const std::vector<uint8_t> bytes_ = Pattern(1000);
};

TEST_P(HostStreamIoModes, StartsAtZeroAfterTheFrameworkReadAhead) {
  OpenStream s(dir_.Write("a.ape", bytes_));
  ASSERT_EQ(s.result, 0);
  uint8_t probe[300];
  // Moves the stream to 300, as a framework that looked at the start would. The adapter must begin
  // at 0 all the same.
  ASSERT_EQ(hostfw::get_buffer(s.stream, probe, sizeof(probe)), 300);
  HostStreamIo io(s.stream, GetParam());
  EXPECT_EQ(io.Tell(), 0);
  EXPECT_EQ(io.Size(), 1000);
  EXPECT_EQ(ReadSome(io, 4), std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + 4));
}

TEST_P(HostStreamIoModes, SeeksFromEveryOrigin) {
  OpenStream s(dir_.Write("a.ape", bytes_));
  HostStreamIo io(s.stream, GetParam());
  ASSERT_EQ(io.Seek(-32, SeekOrigin::End), ErrorCode::Ok);
  // 1000 - 32 = 968.
  EXPECT_EQ(io.Tell(), 968);
  EXPECT_EQ(ReadSome(io, 32), std::vector<uint8_t>(bytes_.end() - 32, bytes_.end()));
  ASSERT_EQ(io.Seek(0, SeekOrigin::Begin), ErrorCode::Ok);
  EXPECT_EQ(io.Tell(), 0);
  ASSERT_EQ(io.Seek(10, SeekOrigin::Current), ErrorCode::Ok);
  // Relative seeks add up: 0 + 10 - 4 = 6. The two-byte read then moves to 8, the position the
  // refused seek has to leave alone.
  ASSERT_EQ(io.Seek(-4, SeekOrigin::Current), ErrorCode::Ok);
  EXPECT_EQ(io.Tell(), 6);
  EXPECT_EQ(ReadSome(io, 2), std::vector<uint8_t>(bytes_.begin() + 6, bytes_.begin() + 8));
  // Before the start: refused, and the position stays.
  EXPECT_EQ(io.Seek(-1, SeekOrigin::Begin), ErrorCode::Failed);
  EXPECT_EQ(io.Tell(), 8);
}

TEST_P(HostStreamIoModes, ShortReadsAtTheEndAreNoError) {
  OpenStream s(dir_.Write("a.ape", bytes_));
  HostStreamIo io(s.stream, GetParam());
  ASSERT_EQ(io.Seek(940, SeekOrigin::Begin), ErrorCode::Ok);
  // Starts as a failure, so the Ok checked below must come from Read.
  ErrorCode code = ErrorCode::Failed;
  // Only 1000 - 940 = 60 of the 100 bytes exist.
  EXPECT_EQ(ReadSome(io, 100, &code), std::vector<uint8_t>(bytes_.begin() + 940, bytes_.end()));
  EXPECT_EQ(code, ErrorCode::Ok);
  // At the very end the count is 0 and the code is still Ok, so callers must look at the count to
  // notice the end.
  EXPECT_EQ(ReadSome(io, 100, &code).size(), 0u);
  EXPECT_EQ(code, ErrorCode::Ok);
}

TEST_P(HostStreamIoModes, CreateDeleteAndTruncateAreNotOffered) {
  OpenStream s(dir_.Write("a.ape", bytes_));
  HostStreamIo io(s.stream, GetParam());
  // A position other than 0, so that a refused call which rewinds the stream would be noticed.
  ASSERT_EQ(io.Seek(123, SeekOrigin::Begin), ErrorCode::Ok);
  EXPECT_EQ(io.Create(u"x.ape"), ErrorCode::Failed);
  EXPECT_EQ(io.Delete(), ErrorCode::Failed);
  EXPECT_EQ(io.Truncate(), ErrorCode::Failed);
  EXPECT_EQ(ToInt(io.Truncate()), -1);
  EXPECT_EQ(io.Tell(), 123);
  EXPECT_EQ(io.Size(), 1000);
}

TEST_P(HostStreamIoModes, PositionsPastFourGigabytesAreExact) {
  // 5368709120 bytes, above 2^32, so a size or position cut to 32 bits comes out wrong.
  const int64_t size = int64_t{5} << 30;
  OpenStream s(Sparse(dir_, "big.ape", static_cast<off_t>(size)));
  ASSERT_EQ(s.result, 0);
  HostStreamIo io(s.stream, GetParam());
  EXPECT_EQ(io.Size(), size);
  ASSERT_EQ(io.Seek(-32, SeekOrigin::End), ErrorCode::Ok);
  EXPECT_EQ(io.Tell(), size - 32);
  EXPECT_EQ(ReadSome(io, 64).size(), 32u);
  // 16 bytes below 2^31, the edge of a signed 32-bit offset.
  ASSERT_EQ(io.Seek(0x7FFFFFF0, SeekOrigin::Begin), ErrorCode::Ok);
  EXPECT_EQ(io.Tell(), 0x7FFFFFF0);
  // An offset cut to 32 bits would be 0 and leave the position unchanged. The sum, 6442450928,
  // lies past the end of the file, and the seek is accepted even so.
  ASSERT_EQ(io.Seek(int64_t{1} << 32, SeekOrigin::Current), ErrorCode::Ok);
  EXPECT_EQ(io.Tell(), 0x7FFFFFF0 + (int64_t{1} << 32));
}

INSTANTIATE_TEST_SUITE_P(BufferedAndDirect, HostStreamIoModes, ::testing::Values(0, 1),
                         [](const testing::TestParamInfo<int32_t>& p) {
                           return p.param == 0 ? "Buffered" : "Direct";
                         });

TEST(HostStreamIo, ReadsAMemoryStream) {
  const std::vector<uint8_t> bytes = Pattern(5000);
  hostfw::ByteIOContext* stream = hostfw::url_alloc();
  // The stream is opened over the vector's memory, so the vector is declared first and outlives
  // it.
  ASSERT_EQ(hostfw::url_open_memory(stream, bytes.data(), bytes.size(), "mem.ape"), 0);
  {
    // The inner block ends the adapter before url_free releases the stream.
    HostStreamIo io(stream, 0);
    EXPECT_EQ(io.Size(), 5000);
    ASSERT_EQ(io.Seek(-100, SeekOrigin::End), ErrorCode::Ok);
    EXPECT_EQ(ReadSome(io, 200), std::vector<uint8_t>(bytes.end() - 100, bytes.end()));
  }
  hostfw::url_free(&stream);
}

TEST(HostStreamIo, NamesTheUrlsFileInUtf16) {
  TempDir dir;
  struct Case {
    std::string name;
    std::u16string expected;
  };
  // UTF-8 decodes; a byte that is not UTF-8 is carried as U+DC00 + byte.
  const Case cases[] = {
      {"plain.ape", u"plain.ape"},
      {"caf\xC3\xA9.ape", u"caf\u00E9.ape"},
      {"caf\xE9.ape", std::u16string(u"caf") + char16_t{0xDCE9} + u".ape"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write(c.name, {1, 2, 3});
    // The suffix belongs to the URL but not to the file: opening succeeds, and the expected name
    // ends at ".ape".
    OpenStream s(path + "|7");
    ASSERT_EQ(s.result, 0) << c.name;
    HostStreamIo io(s.stream, 0);
    char16_t name[512];
    ASSERT_EQ(io.GetName(name, 512), ErrorCode::Ok);
    std::u16string expected;
    // Widens byte by byte, which is right only while the temporary folder's path is plain ASCII.
    for (char ch : dir.Path().string() + "/") expected += static_cast<char16_t>(ch);
    EXPECT_EQ(std::u16string(name), expected + c.expected) << c.name;
    // Too little room: refused, with only the terminator written.
    char16_t small[4] = {1, 1, 1, 1};
    // The array is filled with ones beforehand, so a zero in its first element must have been
    // written by GetName.
    EXPECT_NE(io.GetName(small, 4), ErrorCode::Ok);
    EXPECT_EQ(small[0], 0);
  }
}

TEST(HostStreamIo, WritesOnlyWhereTheStreamIsOpenForWriting) {
  TempDir dir;
  const std::string path = dir.Write("w.bin", {});
  {
    OpenStream reading(path);
    HostStreamIo io(reading.stream, 0);
    const uint8_t data[3] = {1, 2, 3};
    // Neither 0 nor 3, so both blocks show that Write stores the count, even when it fails.
    int32_t written = -1;
    EXPECT_EQ(io.Write(data, 3, &written), ErrorCode::WriteFailed);
    EXPECT_EQ(written, 0);
  }
  {
    // Leaving this block closes the stream, so buffered bytes are in the file before it is read
    // back below.
    OpenStream writing(path, hostfw::kUrlWriteOnly);
    ASSERT_EQ(writing.result, 0);
    HostStreamIo io(writing.stream, 0);
    const uint8_t data[3] = {4, 5, 6};
    int32_t written = -1;
    EXPECT_EQ(io.Write(data, 3, &written), ErrorCode::Ok);
    EXPECT_EQ(written, 3);
  }
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<char> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, (std::vector<char>{4, 5, 6}));
}

}  // namespace
}  // namespace ape::plugin
