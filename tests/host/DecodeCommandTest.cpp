// `apehost decode` end to end: exact PCM in WAV and FLAC read back by FFmpeg,
// the host's road (-j 1) against the thread pool, slices, cue tracks,
// damaged frames, the overwrite rule and the progress line.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/apehost/ApeTag.h"
#include "tests/host/ReadingTestSupport.h"
#include "tests/support/StreamWriter.h"
#include "tests/support/TempDir.h"

namespace apehost::test {
namespace {

using ape::enc::PcmFormat;

// 8-bit audio becomes 16-bit FLAC: each value (as signed) times 256.
std::vector<uint8_t> EightBitAsSixteen(const std::vector<uint8_t>& pcm) {
  std::vector<uint8_t> out;
  for (uint8_t u : pcm) {
    // Subtracting 128 turns the unsigned sample into a signed one, and the cast to uint16_t wraps
    // negatives modulo 65536, so the low byte pushed first is 0. The value 0 becomes -32768 and
    // the bytes 00 80, 128 becomes 00 00, and 255 becomes 32512 and the bytes 00 7F.
    const auto v = static_cast<uint16_t>((u - 128) * 256);
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

// Encodes a clip for each width and channel count, decodes it with the real program and compares
// what is read back with the PCM that went in. The container and the job count change together, so
// WAV is checked only with one job and FLAC only with three.
TEST(DecodeCommand, WritesTheExactPcmInEveryWidthAndLayout) {
  struct Case {
    int32_t bits, channels, level;
  };
  const Case cases[] = {{8, 1, 1000},  {8, 2, 2000},  {16, 1, 3000},
                        {16, 2, 4000}, {24, 1, 5000}, {24, 2, 2000}};
  ape::test::TempDir dir;
  for (const Case& c : cases) {
    const PcmFormat format{44100, c.bits, c.channels};
    const Clip clip = MakeClip(format, 30000, c.level, 4096, static_cast<uint32_t>(c.bits));
    const std::string label = std::to_string(c.bits) + "-bit " + std::to_string(c.channels) + "ch";
    const std::string ape = dir.Write(label + ".ape", clip.ape);
    // Both roads, one container each: the roads agree byte for byte elsewhere.
    for (const auto& [extension, jobs] : {std::pair{".wav", "1"}, std::pair{".flac", "3"}}) {
      const std::string out = dir.File(label + jobs + extension);
      const Outcome run = RunApehost({"decode", ape, "-o", out, "-j", jobs});
      ASSERT_EQ(run.code, 0) << label << extension << " -j " << jobs << "\n" << run.err;
      const bool flac8 = c.bits == 8 && std::string(extension) == ".flac";
      EXPECT_EQ(run.err, flac8 ? "apehost: note: 8-bit audio is written as 16-bit FLAC (values "
                                 "scaled by 256, still lossless)\n"
                               : "")
          << label;
      const ReadBack back = ReadPcmFile(out);
      ASSERT_EQ(back.error, "") << label << extension;
      EXPECT_EQ(back.spec.sampleRate, 44100);
      EXPECT_EQ(back.spec.channels, c.channels);
      EXPECT_EQ(back.spec.bitsPerSample, flac8 ? 16 : c.bits) << label << extension;
      // 8-bit WAV returns the clip's own bytes, while 8-bit FLAC must match the widened copy,
      // which is twice as long.
      EXPECT_TRUE(back.pcm == (flac8 ? EightBitAsSixteen(clip.pcm) : clip.pcm))
          << label << extension << " -j " << jobs;
    }
  }
}

// The host's probe needs "MAC " at offset 0 and more than 1024 bytes; the
// extension names the format when it does not claim the data.
TEST(DecodeCommand, FallsBackToTheExtensionWhenNoProbeClaimsTheFile) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({44100, 16, 2}, 20000);
  // The ID3v2 tag in front moves the APE data away from offset 0, which is the first way to miss
  // the probe.
  ape::test::ByteWriter tagged;
  ape::test::WriteId3v2(tagged, {.bodyBytes = 300});
  tagged.Bytes(clip.ape);
  const Clip tiny = MakeClip({8000, 8, 1}, 300);
  // Guards the premise of the second case: a file above 1024 bytes could be claimed by the probe,
  // and the fallback would go untested.
  ASSERT_LE(tiny.ape.size(), 1024u);
  const std::pair<std::string, const Clip*> cases[] = {
      {dir.Write("tagged.ape", tagged.Take()), &clip}, {dir.Write("tiny.ape", tiny.ape), &tiny}};
  for (const auto& [path, source] : cases) {
    for (const char* jobs : {"1", "2"}) {
      const Outcome run = RunApehost({"decode", path, "-o", dir.File("out.raw"), "-y", "-j", jobs});
      ASSERT_EQ(run.code, 0) << path << " -j " << jobs << "\n" << run.err;
      EXPECT_TRUE(ReadFile(dir.File("out.raw")) == source->pcm) << path << " -j " << jobs;
    }
  }
}

// Takes one clip along three ways out: raw chosen by the extension, raw forced by --format under a
// different extension, and WAV through standard output. All three must return the source PCM.
TEST(DecodeCommand, RawAndStandardOutputCarryTheSameBytes) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({48000, 16, 2}, 20000);
  const std::string ape = dir.Write("a.ape", clip.ape);
  ASSERT_EQ(RunApehost({"decode", ape, "-o", dir.File("a.raw")}).code, 0);
  EXPECT_EQ(ReadFile(dir.File("a.raw")), clip.pcm);
  ASSERT_EQ(RunApehost({"decode", ape, "-o", dir.File("a.bin"), "--format", "raw"}).code, 0);
  EXPECT_EQ(ReadFile(dir.File("a.bin")), clip.pcm);
  // "-" is WAV on standard output; what a pipe receives reads back exactly.
  const Outcome piped = RunShell(ShellQuote(ApehostPath()) + " decode " + ShellQuote(ape) +
                                 " -o - -j 1 > " + ShellQuote(dir.File("piped.wav")));
  // The redirection sits inside the parentheses that RunShell puts around the command, so it wins
  // over RunShell's own and the audio lands in piped.wav. piped.err still receives standard error,
  // which must stay empty.
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  const ReadBack back = ReadPcmFile(dir.File("piped.wav"));
  EXPECT_EQ(back.spec.sampleRate, 48000);
  EXPECT_TRUE(back.pcm == clip.pcm);
}

// --start/--end through the plugin's seek (-j 1) and through the window of
// the thread pool give the same blocks, across frames and pool runs.
TEST(DecodeCommand, SlicesAreExactOnBothRoads) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({44100, 16, 2}, 150000);
  const std::string ape = dir.Write("a.ape", clip.ape);
  struct Case {
    std::vector<std::string> options;
    int64_t first, last;
  };
  // Times become blocks at 44100 Hz: 2.25 s is 99225, and 1.000001 s is 44100.04, cut to 44100.
  // With frames of 8192 blocks, 65536 is the start of frame 8, so 65535s to 65537s takes the last
  // block of frame 7 and the first of frame 8. 149999s leaves a single block, and one minute lies
  // beyond the clip's 3.4 s.
  const Case cases[] = {
      {{"--start", "1000s"}, 1000, 150000},
      {{"--end", "70000s"}, 0, 70000},
      {{"--start", "1", "--end", "2"}, 44100, 88200},  // bare numbers are seconds
      {{"--start", "0.5", "--end", "2.25"}, 22050, 99225},
      {{"--start", "0:01.5"}, 66150, 150000},
      {{"--start", "0:00:01.000001", "--end", "0:03"}, 44100, 132300},
      {{"--start", "65535s", "--end", "65537s"}, 65535, 65537},
      {{"--start", "149999s"}, 149999, 150000},
      {{"--end", "1:00"}, 0, 150000},  // past the end: to the end
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& o : c.options) label += o + " ";
    for (const char* jobs : {"1", "4"}) {
      const std::string out = dir.File(std::string("slice") + jobs + ".raw");
      std::vector<std::string> arguments = {"decode", ape, "-o", out, "-y", "-j", jobs};
      arguments.insert(arguments.end(), c.options.begin(), c.options.end());
      const Outcome run = RunApehost(arguments);
      ASSERT_EQ(run.code, 0) << label << "-j " << jobs << "\n" << run.err;
      EXPECT_TRUE(ReadFile(out) == clip.Slice(c.first, c.last)) << label << "-j " << jobs;
    }
  }
}

// A three-track image at 48 kHz: windows follow the image's own rate.
TEST(DecodeCommand, CueTracksByUrlAndByOptionEqualTheirSlice) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({48000, 16, 2}, 100000);
  dir.Write("disc image.ape", clip.ape);
  const std::string sheet = dir.File("disc.cue");
  WriteFile(sheet,
            "PERFORMER \"Band\"\nTITLE \"Disc\"\nFILE \"disc image.ape\" WAVE\n"
            "  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
            "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 01 00:00:50\n"
            "  TRACK 03 AUDIO\n    TITLE \"Three\"\n    INDEX 01 00:01:20\n");
  // 00:00:50 = 50 cue frames = 32000 blocks, 00:01:20 = 95 frames = 60800
  // blocks at 48 kHz.
  struct Case {
    std::vector<std::string> input;
    int64_t first, last;
  };
  // One cue frame is 48000 / 75 = 640 blocks; at a fixed 44100 Hz track 2 would start at 29400 and
  // not at 32000. A track ends where the next begins, and track 0 is the whole image. --start and
  // --end count from the start of the track: 32000 + 1000 = 33000 and 32000 + 4800 = 36800, and
  // for track 3 60800 + 24000 = 84800.
  const Case cases[] = {
      {{sheet + "|2"}, 32000, 60800},
      {{sheet, "--track", "2"}, 32000, 60800},
      {{sheet + "|2", "--track", "2"}, 32000, 60800},
      {{sheet + "|3"}, 60800, 100000},
      {{sheet, "--track", "0"}, 0, 100000},
      {{sheet, "--track", "2", "--start", "1000s", "--end", "0.1"}, 33000, 36800},
      {{sheet + "|3", "--start", "0.5"}, 84800, 100000},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& o : c.input) label += o + " ";
    for (const char* jobs : {"1", "4"}) {
      const std::string out = dir.File("track.raw");
      std::vector<std::string> arguments = {"decode", "-o", out, "-y", "-j", jobs};
      arguments.insert(arguments.end(), c.input.begin(), c.input.end());
      const Outcome run = RunApehost(arguments);
      ASSERT_EQ(run.code, 0) << label << "-j " << jobs << "\n" << run.err;
      EXPECT_TRUE(ReadFile(out) == clip.Slice(c.first, c.last)) << label << "-j " << jobs;
    }
  }
}

// Frames of 8192 blocks: frame f starts f x 8192 / 44100 s in. The first,
// a middle and the short last frame; each road names the same frame.
TEST(DecodeCommand, DamagedFrameIsSilencedNamedAndExitsThree) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({44100, 16, 2}, 100000);
  struct Case {
    int32_t frame;
    const char* time;
  };
  // Frame 3 starts at block 24576, which is 0.5573 s, and frame 12 at block 98304, which is 2.2291
  // s. Twelve full frames leave 100000 - 98304 = 1696 blocks for frame 12.
  const Case cases[] = {{0, "0:00.000"}, {3, "0:00.557"}, {12, "0:02.229"}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = clip.ape;
    DamageFrame(&bytes, c.frame);
    const std::string ape = dir.Write("bad.ape", bytes);
    std::vector<uint8_t> expected = clip.pcm;
    // A block is 4 bytes, two channels of 16 bits, so frame 3 starts at byte 98304 of the PCM.
    const size_t first = static_cast<size_t>(c.frame) * 8192 * 4;
    // Without the limit the fill for frame 12 would run to byte 425984, past the end of the 400000
    // bytes.
    std::fill(
        expected.begin() + static_cast<std::ptrdiff_t>(first),
        expected.begin() + static_cast<std::ptrdiff_t>(std::min(first + 8192 * 4, expected.size())),
        0);
    for (const char* jobs : {"1", "4"}) {
      const std::string out = dir.File("out.wav");
      const Outcome run = RunApehost({"decode", ape, "-o", out, "-y", "-j", jobs});
      EXPECT_EQ(run.code, 3) << c.frame << " -j " << jobs;
      EXPECT_EQ(run.err, "apehost: damaged frame " + std::to_string(c.frame) + " at " + c.time +
                             " (replaced by silence)\n")
          << jobs;
      EXPECT_TRUE(ReadPcmFile(out).pcm == expected) << c.frame << " -j " << jobs;
    }
  }
  // A slice that does not touch the damaged frame is sound.
  std::vector<uint8_t> bytes = clip.ape;
  // Frame 3 covers blocks 24576 to 32767 and the slice starts at 40000, inside frame 4, so neither
  // road may report or silence anything.
  DamageFrame(&bytes, 3);
  const std::string ape = dir.Write("bad.ape", bytes);
  for (const char* jobs : {"1", "4"}) {
    const Outcome run = RunApehost(
        {"decode", ape, "-o", dir.File("clean.raw"), "-y", "-j", jobs, "--start", "40000s"});
    EXPECT_EQ(run.code, 0) << jobs << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadFile(dir.File("clean.raw")) == clip.Slice(40000, 100000)) << jobs;
  }
}

// Runs command lines that must fail and checks the exit code and part of the message. Code 1 goes
// with trouble found in the files or their contents, code 2 with a command line that is wrong by
// itself. The files are compared afterwards, so a refusal that had already touched its output
// would show.
TEST(DecodeCommand, RefusesWhatItShouldNot) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({44100, 16, 1}, 20000);
  const std::string ape = dir.Write("a.ape", clip.ape);
  const std::string existing = dir.Write("old.wav", {1, 2, 3});
  const std::string sheet = dir.File("d.cue");
  WriteFile(sheet, "FILE \"a.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
  struct Case {
    std::vector<std::string> arguments;
    int code;
    const char* inErr;
  };
  // 20000 blocks at 44100 Hz last about 0.45 s, so --start 1:00 is a valid time but lies beyond
  // the audio and gives code 1; 1:75 is no time at all and gives code 2. The input itself is
  // refused as output even with -y.
  const Case cases[] = {
      {{"decode", ape, "-o", existing}, 1, "already exists"},
      {{"decode", ape, "-o", ape, "-y", "--format", "wav"}, 1, "is the input itself"},
      {{"decode", dir.File("none.ape"), "-o", dir.File("x.wav")}, 1, "No such file"},
      {{"decode", existing, "-o", dir.File("x.wav")}, 1, "not an APE file"},
      {{"decode", sheet, "--track", "2", "-o", dir.File("x.wav")}, 1, "there is no track 2"},
      {{"decode", ape, "--track", "1", "-o", dir.File("x.wav")}, 1, "not a cue sheet"},
      {{"decode", ape, "--start", "1:00", "-o", dir.File("x.wav")}, 1, "not before the end"},
      {{"decode", ape, "-o", dir.File("x.mpc")}, 2, "--format"},
      {{"decode", ape, "-o", dir.File("x.wav"), "--format", "mpc"}, 2, "unknown output format"},
      {{"decode", ape, "-o", dir.File("x.wav"), "--start", "1:75"}, 2, "not a time"},
      {{"decode", ape, "-o", dir.File("x.wav"), "--start", "2000s", "--end", "1000s"},
       2,
       "--end must come after --start"},
      {{"decode", sheet + "|1", "--track", "2", "-o", dir.File("x.wav")}, 2, "contradicts"},
      {{"decode"}, 2, "INPUT is required"},
  };
  for (const Case& c : cases) {
    const Outcome run = RunApehost(c.arguments);
    EXPECT_EQ(run.code, c.code) << c.inErr << "\n" << run.err;
    EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
  }
  // Nothing was written or destroyed on the way.
  EXPECT_EQ(ReadFile(existing), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(ReadFile(ape), clip.ape);
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.wav")));
  EXPECT_EQ(RunApehost({"decode", ape, "-o", existing, "-y"}).code, 0);
  EXPECT_TRUE(ReadPcmFile(existing).pcm == clip.pcm);
}

// decode writes the coded formats through split's writer: the tags go
// along (read back by FFmpeg's demuxers), a lossy output says it is one,
// and MP4, which is finished by seeking back, reaches a pipe too.
TEST(DecodeCommand, CodedFormatsCarryTheTags) {
  if (RunShell("command -v ffprobe >/dev/null").code != 0) GTEST_SKIP() << "no ffprobe";
  ape::test::TempDir dir;
  const Clip clip = MakeClip({44100, 16, 2}, 44100);
  std::vector<uint8_t> tagged = clip.ape;
  const std::vector<uint8_t> tag = BuildApeTag(Metadata{{{"title", "Grüße"}, {"artist", "Ёж"}}});
  tagged.insert(tagged.end(), tag.begin(), tag.end());
  const std::string ape = dir.Write("a.ape", tagged);
  const std::string a = ShellQuote(ApehostPath());
  const struct {
    // Pasted unquoted into the shell line, so that the > of the m4a case works as a redirection;
    // the file names are quoted one by one.
    std::string line;  // after "apehost decode a.ape"
    const char* file;
    const char* codec;
  } cases[] = {
      {"--format opus -o " + ShellQuote(dir.File("a.opus")), "a.opus", "opus"},
      {"-o " + ShellQuote(dir.File("a.mp3")) + " --bitrate 96", "a.mp3", "mp3"},
      {"--format m4a -o - > " + ShellQuote(dir.File("a.m4a")), "a.m4a", "aac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome run = RunShell(a + " decode " + ShellQuote(ape) + " " + c.line);
    ASSERT_EQ(run.code, 0) << run.err;
    // The remark goes to standard error, so it does not mix with the MP4 bytes on standard output.
    EXPECT_NE(run.err.find("a lossy format"), std::string::npos) << run.err;
    // Containers keep tags either on the stream or on the file, so both are asked for. nw=1 drops
    // the section lines and leaves one key=value per line.
    const Outcome probe = RunShell(
        "ffprobe -v error -show_entries stream=codec_name:stream_tags:format_tags "
        "-of default=nw=1 " +
        ShellQuote(dir.File(c.file)));
    EXPECT_NE(probe.out.find("codec_name=" + std::string(c.codec)), std::string::npos) << probe.out;
    // Only the value between = and the line end is matched, so the spelling of the key in each
    // container does not matter.
    EXPECT_NE(probe.out.find("=Grüße\n"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("=Ёж\n"), std::string::npos) << probe.out;
  }
}

// The bar appears on a terminal only: the pipe holds up the writer long
// enough for it to be drawn.
TEST(DecodeCommand, ShowsProgressOnATerminalOnly) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({44100, 16, 2}, 150000);
  const std::string ape = dir.Write("a.ape", clip.ape);
  // The 150000 blocks are 600000 bytes, far more than a pipe holds by default, so the decoder
  // blocks in its write until cat starts after a quarter of a second.
  const std::string slowReader = " | (sleep 0.25; cat >/dev/null)";
  for (const char* jobs : {"1", "4"}) {
    const std::string decode =
        ShellQuote(ApehostPath()) + " decode " + ShellQuote(ape) + " -o - -j " + jobs;
    // script runs the line on a pseudo-terminal, so standard error is a terminal while the audio
    // goes into the pipe. What the terminal showed comes back in terminal.out, and -e hands on the
    // exit code of the line.
    const Outcome terminal =
        RunShell("script -qfec " + ShellQuote(decode + slowReader) + " /dev/null");
    EXPECT_EQ(terminal.code, 0) << terminal.err;
    EXPECT_NE(terminal.out.find("%"), std::string::npos) << jobs << ": " << terminal.out;
    EXPECT_NE(terminal.out.find(" left"), std::string::npos) << jobs;
  }
  const std::string decode = ShellQuote(ApehostPath()) + " decode " + ShellQuote(ape) + " -o -";
  const Outcome quiet =
      RunShell("script -qfec " + ShellQuote(decode + " -q" + slowReader) + " /dev/null");
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out.find("%"), std::string::npos) << quiet.out;
  // Here standard error is RunShell's file and no terminal, so nothing may be drawn although the
  // reader is just as slow.
  const Outcome plain = RunShell(decode + slowReader);
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.err, "");
}

}  // namespace
}  // namespace apehost::test
