// Cue images that info, decode and verify read as split does: images in
// WAV, FLAC, AIFF or W64 (through FFmpeg).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/host/ReadingTestSupport.h"
#include "tests/support/TempDir.h"

namespace apehost::test {
namespace {

void WriteImage(const std::string& path, const std::string& format, const Clip& clip) {
  std::string error;
  const PcmSpec spec{clip.format.sampleRate, clip.format.channels, clip.format.bitsPerSample};
  std::unique_ptr<PcmWriter> writer = PcmWriter::Open(path, format, spec, Metadata{}, &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(writer->Write(clip.pcm.data(), clip.pcm.size(), &error)) << error;
  ASSERT_TRUE(writer->Close(&error)) << error;
}

// One cue frame is 100 blocks at 7500 Hz: track 2 starts at block 1500.
TEST(CueImageReading, ImagesInOtherFormatsInInfoDecodeAndVerify) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({7500, 16, 2}, 4000);
  const struct {
    const char* format;
    const char* checked;
  } cases[] = {
      {"wav", "WAV image decoded completely"},
      {"flac", "FLAC image decoded completely, its MD5 signature matches"},
      {"aiff", "AIFF image decoded completely"},
      {"w64", "W64 image decoded completely"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string image = dir.File(std::string("image.") + c.format);
    WriteImage(image, c.format, clip);
    const std::string sheet = dir.File(std::string("image-") + c.format + ".cue");
    WriteFile(sheet, std::string("FILE \"image.") + c.format +
                         "\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                         "  TRACK 02 AUDIO\n    INDEX 01 00:00:15\n");

    const Outcome info = RunApehost({"info", "--json", sheet});
    ASSERT_EQ(info.code, 0) << info.err;
    const nlohmann::json listed = nlohmann::json::parse(info.out);
    EXPECT_EQ(listed["sampleRate"], 7500);
    EXPECT_EQ(listed["totalBlocks"], 4000);
    ASSERT_EQ(listed["tracks"].size(), 2u);
    EXPECT_EQ(listed["tracks"][1]["startBlock"], 1500);
    EXPECT_EQ(listed["tracks"][1]["blocks"], 2500);
    EXPECT_EQ(RunApehost({"info", sheet}).code, 0);

    for (const char* jobs : {"1", "4"}) {
      const std::string out = dir.File("two.raw");
      const Outcome decode = RunApehost({"decode", sheet + "|2", "-o", out, "-y", "-j", jobs});
      ASSERT_EQ(decode.code, 0) << decode.err;
      EXPECT_TRUE(ReadFile(out) == clip.Slice(1500, 4000)) << "-j " << jobs;
    }

    const Outcome verify = RunApehost({"verify", sheet});
    EXPECT_EQ(verify.code, 0) << verify.err;
    EXPECT_NE(verify.out.find(sheet + ": OK (" + c.checked), std::string::npos) << verify.out;
  }

  // What the checks catch: audio that does not match FLAC's MD5 signature,
  // and a WAV file cut short of the length its header announces.
  std::vector<uint8_t> flac = ReadFile(dir.File("image.flac"));
  ASSERT_GT(flac.size(), 42u);
  flac[30] ^= 0x01;  // inside the MD5 signature of STREAMINFO
  dir.Write("image.flac", flac);
  const Outcome badSignature = RunApehost({"verify", dir.File("image-flac.cue")});
  EXPECT_EQ(badSignature.code, 1);
  EXPECT_NE(badSignature.err.find("does not match the MD5 signature"), std::string::npos)
      << badSignature.err;
  std::vector<uint8_t> wav = ReadFile(dir.File("image.wav"));
  wav.resize(wav.size() - 400);
  dir.Write("image.wav", wav);
  const Outcome cut = RunApehost({"verify", dir.File("image-wav.cue")});
  EXPECT_EQ(cut.code, 1);
  EXPECT_NE(cut.err.find("blocks its header announces"), std::string::npos) << cut.err;
  // Only images of sheets are read through FFmpeg.
  const Outcome plain = RunApehost({"decode", dir.File("image.aiff"), "-o", dir.File("x.wav")});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("is not an APE file"), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace apehost::test
