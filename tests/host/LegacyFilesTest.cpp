// apehost on old-format files (versions below 3930), which only our
// test-side writer makes: info reads their facts, decode and verify give
// their exact PCM on the plugin road and the thread-pool road alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/host/ReadingTestSupport.h"
#include "tests/legacy/LegacyWriter.h"
#include "tests/legacy/Signals.h"
#include "tests/support/TempDir.h"

namespace apehost::test {
namespace {

// Each case is encoded by the test-side writer, then read by `info`, decoded to WAV with one job
// and with four, verified, and verified again after one byte is changed. The stream returned by
// the writer is the reference: its block count and PCM are what apehost has to report and produce.
// A failed ASSERT ends the whole test, so later cases do not run.
struct Case {
  int32_t version;
  int32_t level;
  int32_t channels;
  int32_t bits;
};

TEST(ApehostLegacyFiles, InfoDecodeAndVerifyEveryEntropyCode) {
  const Case cases[] = {
      {3800, 4000, 2, 16},  // array code, level-4000 window
      {3850, 2000, 1, 16},  // array code, mono
      {3870, 3000, 2, 8},   // running code
      {3885, 1000, 2, 24},  // running code with escape
      {3910, 3000, 2, 16},  // range-coded arrays
  };
  ape::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << "/" << c.level);
    ape::test::LegacyStreamLayout spec;
    spec.version = c.version;
    spec.level = c.level;
    spec.channels = c.channels;
    spec.bits = c.bits;
    // Keeps the signal within the signed range of each width: 100 of 127, 20000 of 32767, 5000000
    // of 8388607.
    const int32_t amplitude = c.bits == 8 ? 100 : (c.bits == 16 ? 20000 : 5000000);
    const size_t blocks = 20000;
    const auto left = ape::test::MusicLike(blocks, amplitude, 3);
    const auto right = ape::test::MusicLike(blocks, amplitude, 4);
    const ape::test::LegacyStream s = ape::test::WriteLegacyStream(spec, left, right);
    const std::string path = dir.File("old" + std::to_string(c.version) + ".ape");
    dir.Write("old" + std::to_string(c.version) + ".ape", s.bytes);

    const Outcome info = RunApehost({"info", "--json", path});
    ASSERT_EQ(info.code, 0) << info.err;
    const auto json = nlohmann::json::parse(info.out);
    EXPECT_EQ(json["fileVersion"], c.version);
    EXPECT_EQ(json["compressionLevel"], c.level);
    EXPECT_EQ(json["totalBlocks"], s.totalBlocks);
    EXPECT_EQ(json["bitsPerSample"], c.bits);

    for (const char* jobs : {"1", "4"}) {
      // The name holds version and job count, so a run that wrote nothing cannot pass on an
      // earlier run's output.
      const std::string out = dir.File("out" + std::to_string(c.version) + "-" + jobs + ".wav");
      const Outcome run = RunApehost({"decode", path, "-o", out, "-j", jobs, "-q"});
      ASSERT_EQ(run.code, 0) << run.err;
      const ReadBack back = ReadPcmFile(out);
      EXPECT_EQ(back.spec.bitsPerSample, c.bits);
      // Compared as a bool so that a mismatch does not print the whole audio.
      EXPECT_TRUE(back.pcm == s.pcm) << "-j " << jobs;
    }
    EXPECT_EQ(RunApehost({"verify", "-q", path}).code, 0);

    std::vector<uint8_t> damaged = s.bytes;
    // frameBits.back() serves as a bit position counted from the first frame: 8000 would give byte
    // 1000, and the change falls 20 bytes further on. XOR with a nonzero value always alters the
    // byte.
    damaged[s.firstFrameOffset + static_cast<size_t>(s.frameBits.back() / 8) + 20] ^= 0x5A;
    dir.Write("bad.ape", damaged);
    const Outcome verify = RunApehost({"verify", dir.File("bad.ape")});
    EXPECT_EQ(verify.code, 3) << verify.out << verify.err;
  }
}

}  // namespace
}  // namespace apehost::test
