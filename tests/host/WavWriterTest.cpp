// Our WAV and raw writer against the bytes FFmpeg's WAV muxer writes through
// apehost's FFmpeg writer, which decode used before: every shape of record,
// tags in and out of the INFO fields, files and standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decoder/container/WaveFormat.h"
#include "host/apehost/FfmpegMedia.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/WavWriter.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/TempDir.h"

namespace apehost {
namespace {

using test::ReadFile;

std::vector<uint8_t> Pcm(const PcmSpec& spec, int32_t blocks) {
  std::vector<uint8_t> pcm(static_cast<size_t>(blocks) * static_cast<size_t>(spec.BlockAlign()));
  uint32_t x = 12345;
  for (uint8_t& b : pcm) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  return pcm;
}

enum class To { File, Stdout, StdoutUnknownLength };

// Writes through one writer ("ours" or FFmpeg's) and answers the bytes.
std::vector<uint8_t> Write(bool ours, To to, Container kind, const PcmSpec& spec,
                           const Metadata& tags, const std::vector<uint8_t>& pcm,
                           const ape::test::TempDir& dir) {
  const std::string file = dir.File(ours ? "ours.wav" : "ffmpeg.wav");
  const std::string path = to == To::File ? file : "-";
  const int64_t blocks = static_cast<int64_t>(pcm.size()) / spec.BlockAlign();
  int saved = -1;
  if (to != To::File) {
    std::fflush(stdout);
    saved = dup(STDOUT_FILENO);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  SafeOutput output;
  std::string error, warning;
  EXPECT_TRUE(to != To::File || output.Begin(path, &error)) << error;
  const int64_t expected = to == To::StdoutUnknownLength ? -1 : blocks;
  std::unique_ptr<PcmWriter> writer =
      ours ? OpenWavWriter(&output, path, kind, spec, tags, &error, &warning, expected)
           : OpenFfmpegWriter(output, path, kind, spec, tags, &error, &warning, expected, nullptr,
                              nullptr);
  EXPECT_TRUE(writer != nullptr) << error;
  if (writer != nullptr) {
    // In pieces of odd sizes, as decoding hands them out.
    const size_t piece = static_cast<size_t>(spec.BlockAlign()) * 333;
    for (size_t at = 0; at < pcm.size(); at += piece)
      EXPECT_TRUE(writer->Write(pcm.data() + at, std::min(piece, pcm.size() - at), &error))
          << error;
    EXPECT_TRUE(writer->Close(&error)) << error;
  }
  writer.reset();
  if (to == To::File) {
    EXPECT_TRUE(output.Commit(&error)) << error;
  } else {
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  return ReadFile(file);
}

struct Shape {
  PcmSpec spec;
  int32_t blocks;
};

TEST(WavWriterTest, WritesTheBytesOfFfmpegsMuxer) {
  // Plain and extensible records (channels, width, rate), odd data sizes.
  const Shape shapes[] = {
      {{44100, 2, 16}, 4410}, {{44100, 1, 8}, 1001}, {{22050, 1, 16}, 999},  {{48000, 2, 24}, 1234},
      {{96000, 2, 16}, 500},  {{44100, 3, 16}, 777}, {{44100, 4, 8}, 301},   {{44100, 5, 24}, 333},
      {{48000, 6, 16}, 600},  {{44100, 7, 24}, 101}, {{192000, 8, 24}, 257}, {{8000, 1, 24}, 3},
  };
  // None; the writer's name alone (never written); fields in and out of
  // INFO, repeated names, names of INFO fields themselves, odd lengths.
  const Metadata tagSets[] = {
      {},
      {{{"ENCODER", "someone else"}}},
      {{{"Title", "A song"}, {"Artist", "Me"}, {"Album", "An album"}, {"Year", "1999"}}},
      {{{"artist", "One"},
        {"ARTIST", "Two"},
        {"comment", "odd"},
        {"Genre", "Rock"},
        {"date", "2001"},
        {"track", "3"},
        {"copyright", "c"},
        {"language", "en"},
        {"REPLAYGAIN_TRACK_GAIN", "-6.54 dB"},
        {"ISRC", "XX-000-00-00000"},
        {"ICMT", "by id"},
        {"isrc", "lower case: not a field"},
        {"title", ""}}},
      {{{"REPLAYGAIN_ALBUM_GAIN", "-1.00 dB"}}},
      {{{"Artist", std::string("first\0second", 12)}, {"Album", "x"}}},
  };
  const ape::test::TempDir dir;
  for (const Shape& shape : shapes) {
    const std::vector<uint8_t> pcm = Pcm(shape.spec, shape.blocks);
    for (const Metadata& tags : tagSets) {
      for (To to : {To::File, To::Stdout, To::StdoutUnknownLength}) {
        SCOPED_TRACE(
            std::to_string(shape.spec.sampleRate) + " Hz, " + std::to_string(shape.spec.channels) +
            " ch, " + std::to_string(shape.spec.bitsPerSample) + " bits, " +
            std::to_string(tags.tags.size()) + " tags, to " + std::to_string(static_cast<int>(to)));
        const auto ffmpeg = Write(false, to, Container::Wav, shape.spec, tags, pcm, dir);
        const auto ours = Write(true, to, Container::Wav, shape.spec, tags, pcm, dir);
        ASSERT_EQ(ours.size(), ffmpeg.size());
        for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], ffmpeg[i]) << "byte " << i;
      }
    }
  }
}

TEST(WavWriterTest, PlainStreamsTakeTheCanonicalHeader) {
  const PcmSpec spec{44100, 2, 16};
  ape::WAVEFORMATEX format;
  ape::FillWaveFormatEx(&format, 44100, 16, 2);
  uint8_t canonical[ape::kWaveHeaderBytes];
  ape::FillWaveHeader(canonical, 1000, &format, 0);
  const std::string header = WavHeader(spec, {}, 1036, 1000);
  EXPECT_EQ(header, std::string(reinterpret_cast<const char*>(canonical), sizeof canonical));
  // The extensible record: 40 bytes of fmt, the stereo mask, the PCM GUID.
  const std::string wide = WavHeader({44100, 2, 24}, {}, 0, 0);
  ASSERT_EQ(wide.size(), 12u + 8 + 40 + 8);
  EXPECT_EQ(static_cast<uint8_t>(wide[20]), 0xFE);
  EXPECT_EQ(static_cast<uint8_t>(wide[21]), 0xFF);
  EXPECT_EQ(wide[36], 22);    // cbSize
  EXPECT_EQ(wide[38], 24);    // valid bits
  EXPECT_EQ(wide[40], 0x3);   // front left and right
  EXPECT_EQ(wide[44], 0x01);  // PCM
  EXPECT_EQ(wide.substr(60, 4), "data");
}

TEST(WavWriterTest, RawIsThePcmAlone) {
  const ape::test::TempDir dir;
  const PcmSpec spec{44100, 1, 24};
  const std::vector<uint8_t> pcm = Pcm(spec, 1001);
  EXPECT_EQ(Write(true, To::File, Container::Raw, spec, {{{"title", "x"}}}, pcm, dir), pcm);
  EXPECT_EQ(Write(true, To::Stdout, Container::Raw, spec, {}, pcm, dir), pcm);
}

}  // namespace
}  // namespace apehost
