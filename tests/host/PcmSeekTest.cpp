// Reading a PCM image from a block inside it, as split starts each track:
// the blocks are those of the whole file read through, for every container
// and width, wherever the start falls in the demuxer's frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/apehost/PcmIo.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/Lcg32.h"
#include "tests/support/TempDir.h"

namespace {

using ape::test::TempDir;
using apehost::EncodeSettings;
using apehost::PcmReader;
using apehost::PcmSpec;
using namespace apehost::test;

// A slow tone under noise that changes every block, so a block off is seen.
std::vector<uint8_t> Noise(const PcmSpec& spec, int32_t blocks, uint32_t seed) {
  ape::test::Lcg32 random{seed};
  const int bytes = spec.bitsPerSample / 8;
  std::vector<uint8_t> pcm;
  pcm.reserve(static_cast<size_t>(blocks) * static_cast<size_t>(spec.BlockAlign()));
  for (int32_t i = 0; i < blocks * spec.channels; ++i) {
    const uint32_t r = random.Next();
    const auto v = static_cast<int32_t>(((i / 64) % 200) * 40 + (r >> 24)) << (8 * (bytes - 1));
    for (int b = 0; b < bytes; ++b) pcm.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
  return pcm;
}

std::vector<uint8_t> ReadAll(PcmReader& reader) {
  std::vector<uint8_t> pcm;
  std::string error;
  for (bool finished = false; !finished;) {
    if (!reader.Read(pcm, 1 << 15, &finished, &error)) {
      ADD_FAILURE() << error;
      break;
    }
  }
  return pcm;
}

std::unique_ptr<PcmReader> OpenOrFail(const std::string& path) {
  std::string error;
  std::unique_ptr<PcmReader> reader = PcmReader::Open(path, "", nullptr, &error);
  EXPECT_TRUE(reader) << error;
  return reader;
}

TEST(PcmReaderSeek, StartsAtTheBlockAskedInEveryContainer) {
  TempDir dir;
  // FLAC level 0 writes frames of 1152 blocks, level 8 of 4608; 300000
  // blocks end in a short frame either way.
  const EncodeSettings small{.flacLevel = 0};
  const EncodeSettings large{.flacLevel = 8};
  const struct {
    const char* format;
    PcmSpec spec;
    const EncodeSettings* settings;
  } cases[] = {
      {"wav", {44100, 2, 16}, nullptr},  {"wav", {44100, 1, 8}, nullptr},
      {"wav", {48000, 2, 24}, nullptr},  {"aiff", {44100, 2, 16}, nullptr},
      {"aiff", {44100, 1, 24}, nullptr}, {"w64", {44100, 2, 16}, nullptr},
      {"w64", {22050, 1, 8}, nullptr},   {"flac", {44100, 2, 16}, &large},
      {"flac", {44100, 2, 16}, &small},  {"flac", {48000, 2, 24}, &large},
      {"flac", {44100, 1, 24}, &small},  {"flac", {44100, 1, 8}, &large},
  };
  constexpr int32_t kBlocks = 300000;
  // 0; inside the first frames, read through without a seek; inside a frame
  // and at a boundary of both FLAC frame sizes; in the short last frame; the
  // last block.
  const int64_t starts[] = {0,
                            1,
                            70001,
                            4608 * 40,
                            4608 * 40 - 1,
                            1152 * 151,
                            1152 * 151 + 577,
                            200003,
                            kBlocks - 100,
                            kBlocks - 1};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.spec.channels) + "x" +
                 std::to_string(c.spec.bitsPerSample) + (c.settings == &small ? " small" : ""));
    const std::string path = dir.File("image" + std::to_string(n++) + "." + c.format);
    WritePcmFile(path, c.format, c.spec, Noise(c.spec, kBlocks, n), {}, c.settings);
    std::unique_ptr<PcmReader> whole = OpenOrFail(path);
    ASSERT_TRUE(whole);
    const std::vector<uint8_t> all = ReadAll(*whole);
    const auto align = static_cast<size_t>(whole->Spec().BlockAlign());
    ASSERT_EQ(all.size(), kBlocks * align);
    for (const int64_t start : starts) {
      SCOPED_TRACE(start);
      std::unique_ptr<PcmReader> reader = OpenOrFail(path);
      ASSERT_TRUE(reader);
      // Every start here can be shown exact: none falls back to the start.
      ASSERT_TRUE(reader->SeekToBlock(start));
      const std::vector<uint8_t> tail = ReadAll(*reader);
      EXPECT_TRUE(tail == std::vector<uint8_t>(all.begin() + static_cast<ptrdiff_t>(start * align),
                                               all.end()));
    }
  }
}

// A reader that cannot show a seek exact says so: raw input has no
// timestamps of a container, and past the end there is no block to land on.
TEST(PcmReaderSeek, RefusesWhatItCannotShowExact) {
  TempDir dir;
  const PcmSpec spec{44100, 2, 16};
  const std::vector<uint8_t> pcm = Noise(spec, 200000, 3);
  WriteFile(dir.File("image.raw"), pcm);
  std::string error;
  std::unique_ptr<PcmReader> raw = PcmReader::Open(dir.File("image.raw"), "", &spec, &error);
  ASSERT_TRUE(raw) << error;
  EXPECT_FALSE(raw->SeekToBlock(150000));
  for (const char* format : {"wav", "flac"}) {
    SCOPED_TRACE(format);
    const std::string path = dir.File(std::string("image.") + format);
    WritePcmFile(path, format, spec, pcm);
    std::unique_ptr<PcmReader> reader = OpenOrFail(path);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->SeekToBlock(200000 + 70000));
  }
}

// split over WAV and FLAC images: every track is the image's blocks from its
// start, wherever the start falls.
TEST(PcmReaderSeek, SplitTracksOfPcmImagesAreTheirSlices) {
  TempDir dir;
  const PcmSpec spec{44100, 2, 16};
  constexpr int32_t kBlocks = 44100 * 12;
  const std::vector<uint8_t> pcm = Noise(spec, kBlocks, 7);
  // Starts in CD frames of 588 blocks, most inside FLAC frames.
  const int64_t frames[] = {0, 37, 150, 301, 412, 600, 751, 840};
  for (const char* format : {"wav", "flac"}) {
    SCOPED_TRACE(format);
    const std::string image = std::string("image.") + format;
    WritePcmFile(dir.File(image), format, spec, pcm);
    std::string sheet = "FILE \"" + image + "\" WAVE\n";
    for (size_t t = 0; t < std::size(frames); ++t) {
      char line[96];
      std::snprintf(line, sizeof line, "  TRACK %02zu AUDIO\n    INDEX 01 %02d:%02d:%02d\n", t + 1,
                    static_cast<int>(frames[t] / 75 / 60), static_cast<int>(frames[t] / 75 % 60),
                    static_cast<int>(frames[t] % 75));
      sheet += line;
    }
    const std::string cue = dir.File(std::string(format) + ".cue");
    WriteFile(cue, sheet);
    const std::string out = dir.File(std::string("tracks-") + format);
    const Outcome run = RunApehost({"split", cue, "-o", out, "--format", "wav", "-q"});
    ASSERT_EQ(run.code, 0) << run.Describe();
    const auto align = static_cast<int64_t>(spec.BlockAlign());
    for (size_t t = 0; t < std::size(frames); ++t) {
      SCOPED_TRACE(t + 1);
      const int64_t from = frames[t] * 588 * align;
      const int64_t to = t + 1 < std::size(frames) ? frames[t + 1] * 588 * align
                                                   : static_cast<int64_t>(pcm.size());
      char name[48];
      std::snprintf(name, sizeof name, "/%02zu - Track %02zu.wav", t + 1, t + 1);
      const ReadBack back = ReadPcmFile(out + name);
      EXPECT_TRUE(back.pcm == std::vector<uint8_t>(pcm.begin() + from, pcm.begin() + to))
          << back.error;
    }
  }
}

}  // namespace
