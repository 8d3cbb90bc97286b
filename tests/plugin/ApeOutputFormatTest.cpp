// The "ape" output format against stand-in compressor libraries: what it
// prints, what it answers, what it passes and that it unloads the library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/Framework.h"
#include "plugin/ApeOutputFormat.h"
#include "plugin/Formats.h"
#include "tests/support/TempDir.h"

namespace ape::plugin {
namespace {

using hostfw::AVFormatContext;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsLoaded(const char* path) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking does not
  // load it. The handle counts as a reference, though, and without the dlclose below the library
  // would stay loaded and spoil later checks.
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

class ApeOutputFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.Ok());
    dir_ = temp_.Path().string();
    log_ = dir_ + "/calls.log";
    // Set before any library is loaded, and replacing an older value, so that each test logs into
    // its own folder.
    setenv("STANDIN_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    if (context_ != nullptr) hostfw::avformat_free_context(&context_);
    // The library path and the environment variable outlive the fixture, so both are put back for
    // the next test. This runs after a failed assertion too.
    SetCompressorLibraryPath(nullptr);
    unsetenv("STANDIN_LOG");
  }

  // An output context for out.ape with one stream of the given layout.
  AVFormatContext* MakeContext(int channels, int rate, int bits = 0) {
    const std::string name = dir_ + "/out.ape";
    // Kept in the member so that TearDown frees the context however the test ends.
    EXPECT_EQ(hostfw::av_alloc_output_context(&context_, &kApeOutputFormat, name.c_str()), 0);
    hostfw::AVStream* stream = hostfw::av_new_stream(context_, 0);
    stream->codec->channels = channels;
    stream->codec->sample_rate = rate;
    stream->codec->bits_per_sample = bits;
    return context_;
  }

  std::string Log() const { return ReadFile(log_); }

  test::TempDir temp_;
  std::string dir_;
  std::string log_;
  AVFormatContext* context_ = nullptr;
};

TEST_F(ApeOutputFormatTest, WritesThroughTheLibraryAndUnloadsIt) {
  SetCompressorLibraryPath(STANDIN_GOOD);
  // The stream says 24 bits, yet the log below expects 16: align is 2 * 16 / 8 = 4 and avg is
  // 44100 * 4 = 176400. Taking the source's width would give 6 and 264600.
  AVFormatContext* context = MakeContext(2, 44100, 24);
  testing::internal::CaptureStdout();
  ASSERT_EQ(hostfw::av_write_header(context), 0);
  EXPECT_TRUE(IsLoaded(STANDIN_GOOD));

  // The size and the fill value come back in the log as "add ok 4096 first=9", which shows that
  // the packet's bytes reach the library.
  std::vector<uint8_t> pcm(4096, 9);
  hostfw::AVPacket packet;
  hostfw::av_init_packet(&packet);
  packet.data = pcm.data();
  packet.size = static_cast<int>(pcm.size());
  EXPECT_EQ(hostfw::av_write_frame(context, &packet), 0);
  EXPECT_EQ(hostfw::av_write_trailer(context), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The trailer has already unloaded the library, while the context itself still exists.
  EXPECT_FALSE(IsLoaded(STANDIN_GOOD));

  // 16-bit whatever the source's width; the fixed level and the unknown length.
  EXPECT_EQ(Log(),
            "compatibility 3990 1 null\n"
            "create\n"
            "start ok " +
                dir_ +
                "/out.ape tag=1 channels=2 rate=44100 avg=176400 align=4 "
                "bits=16 extra=0 max=-1 level=3000 header=null bytes=-1\n"
                "add ok 4096 first=9\n"
                "finish ok null 0 0\n"
                "destroy ok\n");
}

struct HeaderFailure {
  // Becomes the end of the test's name, so it must be unique and made of characters that
  // GoogleTest accepts there.
  const char* label;
  const char* library;
  // Both texts are compared whole, so an extra line or an extra library call fails the case.
  const char* message;
  const char* log;
};

// Adds the parameter to the existing fixture, keeping its set-up, clean-up and MakeContext.
class ApeOutputHeaderFailureTest : public ApeOutputFormatTest,
                                   public ::testing::WithParamInterface<HeaderFailure> {};

TEST_P(ApeOutputHeaderFailureTest, AnswersMinusOneAndUnloads) {
  const HeaderFailure& c = GetParam();
  SetCompressorLibraryPath(c.library);
  AVFormatContext* context = MakeContext(2, 44100);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hostfw::av_write_header(context), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  // A failed header has to unload by itself, as the trailer below is refused as well.
  EXPECT_FALSE(IsLoaded(c.library));
  EXPECT_EQ(Log(), c.log);
  // Nothing was started, so there is nothing to write or finish.
  hostfw::AVPacket packet;
  hostfw::av_init_packet(&packet);
  EXPECT_LT(hostfw::av_write_frame(context, &packet), 0);
  EXPECT_LT(hostfw::av_write_trailer(context), 0);
}

// The rows follow the order of the steps: no library to load, a refused compatibility check, a
// missing function found before anything is created, and a failed creation. Only the last prints a
// message, and none logs a destroy, since no compressor came into being.
INSTANTIATE_TEST_SUITE_P(
    Libraries, ApeOutputHeaderFailureTest,
    ::testing::Values(
        HeaderFailure{"Missing", "/nonexistent/libapecompress.so", "", ""},
        HeaderFailure{"Incompatible", STANDIN_INCOMPATIBLE, "", "compatibility 3990 1 null\n"},
        HeaderFailure{"NoFinish", STANDIN_NO_FINISH, "", "compatibility 3990 1 null\n"},
        HeaderFailure{"CreateFails", STANDIN_FAIL_CREATE,
                      "Error creating encoder (error code: 1002)\r\n",
                      "compatibility 3990 1 null\ncreate failed\n"}),
    [](const testing::TestParamInfo<HeaderFailure>& p) { return p.param.label; });

TEST_F(ApeOutputFormatTest, FailedStartDestroysTheCompressor) {
  SetCompressorLibraryPath(STANDIN_FAIL_START);
  AVFormatContext* context = MakeContext(2, 44100);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hostfw::av_write_header(context), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error starting encoder.\n");
  EXPECT_FALSE(IsLoaded(STANDIN_FAIL_START));
  const std::string log = Log();
  // From the last "destroy" to the end the log must hold just this line, so nothing is called
  // afterwards. If the word were missing, rfind would give npos and substr would throw, failing
  // the test.
  EXPECT_EQ(log.substr(log.rfind("destroy")), "destroy ok\n");
}

TEST_F(ApeOutputFormatTest, FailedPacketsArePrintedAndReported) {
  SetCompressorLibraryPath(STANDIN_FAIL_ADD);
  AVFormatContext* context = MakeContext(1, 8000);
  ASSERT_EQ(hostfw::av_write_header(context), 0);
  uint8_t pcm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  hostfw::AVPacket packet;
  hostfw::av_init_packet(&packet);
  packet.data = pcm;
  packet.size = sizeof(pcm);
  testing::internal::CaptureStdout();
  EXPECT_LT(hostfw::av_write_frame(context, &packet), 0);
  // The second packet must reach the library and print its own message; one failure does not
  // silence the next.
  EXPECT_LT(hostfw::av_write_frame(context, &packet), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Encoding error (error code: 1001)\r\nEncoding error (error code: 1001)\r\n");
  // The writing may go on; the trailer still finishes and unloads.
  EXPECT_EQ(hostfw::av_write_trailer(context), 0);
  EXPECT_FALSE(IsLoaded(STANDIN_FAIL_ADD));
}

TEST_F(ApeOutputFormatTest, FailedFinishIsReportedAfterTheRelease) {
  SetCompressorLibraryPath(STANDIN_FAIL_FINISH);
  AVFormatContext* context = MakeContext(2, 48000);
  ASSERT_EQ(hostfw::av_write_header(context), 0);
  testing::internal::CaptureStdout();
  // The failure is still reported although the release comes after it; a successful destroy must
  // not hide it.
  EXPECT_LT(hostfw::av_write_trailer(context), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error finishing encoder.\n");
  EXPECT_FALSE(IsLoaded(STANDIN_FAIL_FINISH));
  const std::string log = Log();
  // Finish comes first, then destroy, and nothing follows. The "ok" after finish is not its
  // result, because this library makes finishing fail.
  EXPECT_EQ(log.substr(log.rfind("finish")), "finish ok null 0 0\ndestroy ok\n");
}

TEST_F(ApeOutputFormatTest, ByDefaultTheLibraryBesideTheModuleIsLoaded) {
  // In this test the module is the test program; its folder holds a stand-in
  // under the library's real name.
  SetCompressorLibraryPath(nullptr);
  AVFormatContext* context = MakeContext(2, 44100);
  ASSERT_EQ(hostfw::av_write_header(context), 0);
  // This path is only checked, never passed to the format, so it shows which file the default
  // search picked.
  EXPECT_TRUE(IsLoaded(STANDIN_BESIDE));
  EXPECT_EQ(hostfw::av_write_trailer(context), 0);
  EXPECT_FALSE(IsLoaded(STANDIN_BESIDE));
}

TEST_F(ApeOutputFormatTest, AContextWithoutStreamIsRefused) {
  SetCompressorLibraryPath(STANDIN_GOOD);
  // Not MakeContext, because that would add a stream.
  ASSERT_EQ(hostfw::av_alloc_output_context(&context_, &kApeOutputFormat, "x.ape"), 0);
  EXPECT_EQ(hostfw::av_write_header(context_), -1);
  EXPECT_FALSE(IsLoaded(STANDIN_GOOD));
}

}  // namespace
}  // namespace ape::plugin
