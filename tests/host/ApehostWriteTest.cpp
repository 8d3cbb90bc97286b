// The commands that write files, run as the user runs them: encode round
// trips for every width and layout, the refusals and the overwrite rule;
// split of an image made by our compressor, read back through FFmpeg (and
// the flac program when it is installed); and the demo.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "compressor/core/ApeEncoder.h"
#include "host/apehost/PcmIo.h"
#include "host/apehost/TagConventions.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/Lcg32.h"
#include "tests/support/StreamWriter.h"
#include "tests/support/TempDir.h"

namespace {

using ape::test::TempDir;
using apehost::PcmSpec;
using namespace apehost::test;

// apehost with arguments, in folder cwd (or here).
Outcome Apehost(const std::string& arguments, const std::string& cwd = "") {
  return RunShell((cwd.empty() ? "" : "cd " + ShellQuote(cwd) + " && ") +
                  ShellQuote(ApehostPath()) + " " + arguments);
}

// Music-like enough to compress, noisy enough to use every bit.
std::vector<uint8_t> MakePcm(const PcmSpec& spec, int32_t blocks, uint32_t seed) {
  std::vector<uint8_t> pcm;
  const int bytes = spec.bitsPerSample / 8;
  const int32_t full = (1 << (spec.bitsPerSample - 1)) - 1;
  ape::test::Lcg32 random{seed};
  for (int32_t i = 0; i < blocks; ++i) {
    for (int32_t c = 0; c < spec.channels; ++c) {
      const double tone = 0.6 * std::sin(i * (0.01 + 0.003 * c));
      const double noise = (static_cast<int32_t>(random.Next() >> 8) % 2001 - 1000) / 10000.0;
      auto v = static_cast<int32_t>((tone + noise) * full);
      if (i % 5000 == 17) v = c == 0 ? full : -full - 1;  // full scale now and then
      if (bytes == 1) {
        pcm.push_back(static_cast<uint8_t>(v + 128));
      } else {
        for (int b = 0; b < bytes; ++b) pcm.push_back(static_cast<uint8_t>(v >> (8 * b)));
      }
    }
  }
  return pcm;
}

bool SameSpec(const PcmSpec& a, const PcmSpec& b) {
  return a.sampleRate == b.sampleRate && a.channels == b.channels &&
         a.bitsPerSample == b.bitsPerSample;
}

TEST(ApehostEncode, RoundTripsEveryWidthAndLayoutWithTags) {
  TempDir dir;
  const struct {
    PcmSpec spec;
    const char* options;
    const char* route;  // in the report line
    bool raw = false;
  } cases[] = {
      {{44100, 1, 8}, "", "compressor library"},
      {{22050, 2, 8}, "--fast", "compressor library"},
      {{44100, 1, 16}, "--level 2000", "compressor library"},
      {{44100, 2, 16}, "", "plugin's \"ape\" output format"},
      {{32000, 2, 16}, "--insane", "compressor library"},
      {{96000, 1, 24}, "--extra-high", "compressor library"},
      {{48000, 2, 24}, "--high", "compressor library"},
      {{48000, 2, 24}, "--rate 48000 --channels 2 --bits 24", "compressor library", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.spec.bitsPerSample) + "-bit");
    // Over a frame (73728 blocks) and not a whole number of the plugin
    // encoder's frames, so both routes finish a partial frame.
    const std::vector<uint8_t> pcm = MakePcm(c.spec, 80001, 7u + static_cast<uint32_t>(n));
    const std::string input = dir.File("in" + std::to_string(n) + (c.raw ? ".raw" : ".wav"));
    const std::string output = dir.File("out" + std::to_string(n) + ".ape");
    ++n;
    if (c.raw) {
      dir.Write(std::filesystem::path(input).filename().string(), pcm);
    } else {
      WritePcmFile(input, "wav", c.spec, pcm, {{{"title", "Grüße"}, {"artist", "Ёж"}}});
    }
    const Outcome run = Apehost("encode " + ShellQuote(input) + " -o " + ShellQuote(output) + " " +
                                c.options + " --verify");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find(c.route), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("verified"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
    const DecodedFile decoded = DecodeApeFile(output);
    ASSERT_TRUE(decoded.ok);
    EXPECT_TRUE(SameSpec(decoded.spec, c.spec));
    EXPECT_TRUE(decoded.pcm == pcm);
    if (!c.raw) {
      EXPECT_EQ(decoded.tags.at("title"), "Grüße");
      EXPECT_EQ(decoded.tags.at("artist"), "Ёж");
    }
  }
}

// A field a FLAC file repeats is one APE item of zero-separated values, and
// a field again per value when decoded; a value holding ";" stays one.
TEST(ApehostEncode, RepeatedFieldsStayRepeated) {
  TempDir dir;
  const PcmSpec spec{44100, 2, 16};
  WritePcmFile(
      dir.File("in.flac"), "flac", spec, MakePcm(spec, 5000, 3),
      {{{"ARTIST", "Alice"}, {"ARTIST", "Bob"}, {"GENRE", "Rock;Pop"}, {"TITLE", "Duet"}}});
  const Outcome encoded = Apehost("encode " + ShellQuote(dir.File("in.flac")) + " -q");
  ASSERT_EQ(encoded.code, 0) << encoded.err;
  const DecodedFile ape = DecodeApeFile(dir.File("in.ape"));
  ASSERT_TRUE(ape.ok);
  EXPECT_EQ(ape.tags.at("artist"), std::string("Alice\0Bob", 9));
  EXPECT_EQ(ape.tags.at("genre"), "Rock;Pop");
  EXPECT_NE(Apehost("info " + ShellQuote(dir.File("in.ape"))).out.find("Alice; Bob"),
            std::string::npos);
  const Outcome decoded = Apehost("decode " + ShellQuote(dir.File("in.ape")) + " -o " +
                                  ShellQuote(dir.File("out.flac")) + " -q");
  ASSERT_EQ(decoded.code, 0) << decoded.err;
  std::vector<std::string> artists, genres;
  for (const auto& [key, value] : apehost::ReadFlacComments(dir.File("out.flac"))) {
    if (key == "ARTIST") artists.push_back(value);
    if (key == "GENRE") genres.push_back(value);
  }
  EXPECT_EQ(artists, (std::vector<std::string>{"Alice", "Bob"}));
  EXPECT_EQ(genres, std::vector<std::string>{"Rock;Pop"});
}

TEST(ApehostEncode, SeveralFilesGoToAFolderAndABadOneDoesNotStopTheRest) {
  TempDir dir;
  const PcmSpec spec{44100, 2, 16};
  WritePcmFile(dir.File("a.wav"), "wav", spec, MakePcm(spec, 5000, 1));
  WritePcmFile(dir.File("b.flac"), "flac", spec, MakePcm(spec, 7000, 2));
  dir.Write("broken.wav", {'R', 'I', 'F', 'F', 1, 2, 3});
  const Outcome run = Apehost("encode a.wav broken.wav b.flac -o out/ -j 2", dir.Path().string());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("broken.wav"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("1 of 3 files were not encoded"), std::string::npos) << run.err;
  EXPECT_TRUE(DecodeApeFile(dir.File("out/a.ape")).pcm == MakePcm(spec, 5000, 1));
  EXPECT_TRUE(DecodeApeFile(dir.File("out/b.ape")).pcm == MakePcm(spec, 7000, 2));
  EXPECT_FALSE(std::filesystem::exists(dir.File("out/broken.ape")));
  // Without -o each file lands beside its input.
  EXPECT_EQ(Apehost("encode -q " + ShellQuote(dir.File("a.wav"))).code, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.File("a.ape")));
}

TEST(ApehostEncode, AnyJobCountWritesTheSameFile) {
  TempDir dir;
  for (const PcmSpec& spec : {PcmSpec{44100, 2, 16}, PcmSpec{44100, 1, 24}}) {
    SCOPED_TRACE(spec.bitsPerSample);
    // Four frames and a bit, so that several are compressed at once.
    WritePcmFile(dir.File("in.wav"), "wav", spec, MakePcm(spec, 4 * 73728 + 99, 9));
    std::string first;
    // No -j: 16-bit at level 3000 goes through the plugin's output format.
    for (const char* jobs : {"", "-j 1", "-j 4", "-j 0"}) {
      const Outcome run =
          Apehost("encode in.wav -o out.ape -y -q " + std::string(jobs), dir.Path().string());
      ASSERT_EQ(run.code, 0) << jobs << run.err;
      const std::string bytes = Slurp(dir.File("out.ape"));
      if (first.empty()) first = bytes;
      EXPECT_TRUE(bytes == first) << jobs;
    }
  }
}

// A WAV header of IEEE float samples (format tag 3), which APE cannot hold.
std::vector<uint8_t> FloatWav() {
  ape::test::ByteWriter w;
  const uint32_t dataBytes = 8 * 100;
  w.Bytes("RIFF", 4).U32(36 + dataBytes).Bytes("WAVEfmt ", 8).U32(16);
  w.U16(3).U16(2).U32(44100).U32(44100 * 8).U16(8).U16(32);
  w.Bytes("data", 4).U32(dataBytes);
  for (int i = 0; i < 200; ++i) w.U32(0x3F000000);  // 0.5f
  return w.Take();
}

TEST(ApehostEncode, RefusesWhatItCannotStoreExactly) {
  TempDir dir;
  const PcmSpec spec{44100, 2, 16};
  std::vector<uint8_t> image;
  const std::vector<uint8_t> pcm = MakePcm(spec, 1000, 3);
  ASSERT_EQ(ape::enc::EncodeToMemory({44100, 16, 2}, pcm.data(), pcm.size(), {}, &image),
            ape::ErrorCode::Ok);
  dir.Write("float.wav", FloatWav());
  dir.Write("image.wav", image);  // an APE stream under another name
  dir.Write("dump.raw", pcm);
  // Sources that end before their headers say: cut on a block (WAV), inside
  // one (AIFF), inside a frame (FLAC).
  const std::vector<uint8_t> longer = MakePcm(spec, 5 * 44100, 4);
  const std::pair<const char*, int> cuts[] = {{"wav", 4000}, {"aiff", 1001}, {"flac", 0}};
  for (const auto& [format, bytes] : cuts) {
    const std::string path = dir.File(std::string("cut.") + format);
    WritePcmFile(path, format, spec, longer);
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, bytes > 0 ? size - static_cast<uintmax_t>(bytes) : size / 2);
  }
  const struct {
    std::string arguments;
    int code;
    const char* message;
  } cases[] = {
      {"encode cut.wav -o x.ape", 1, "cut.wav ends before its header says"},
      {"encode cut.aiff -o x.ape", 1, "cut.aiff ends before its header says"},
      {"encode cut.flac -o x.ape", 1, "cut.flac ends before its header says"},
      {"encode - -o x.ape < cut.wav", 1, "standard input ends before its header says"},
      {"encode float.wav", 1, "only 8-, 16- and 24-bit integer PCM can be stored exactly"},
      {"encode image.wav -o x.ape", 1, "image.wav is an APE file"},
      {"encode missing.wav", 1, "cannot read missing.wav"},
      {"encode dump.raw --rate 44100", 2, "raw PCM input needs --rate, --channels and --bits"},
      {"encode dump.raw --rate 44100 --channels 6 --bits 16", 2, "--channels"},
      {"encode float.wav --level 6000", 2, "--level"},
      {"encode float.wav --fast --insane", 2, "give one compression level"},
      {"encode float.wav -l 1000 --high", 2, "give one compression level"},
      {"encode float.wav -l 1000 -l 2000", 2, "give one compression level"},
      {"encode", 2, "INPUT is required"},
  };
  for (const auto& c : cases) {
    const Outcome run = Apehost(c.arguments, dir.Path().string());
    EXPECT_EQ(run.code, c.code) << c.arguments << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << "\n" << run.err;
    if (c.code == 1) {
      EXPECT_EQ(run.err.rfind("apehost: error: ", 0), 0u) << run.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("float.ape")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("x.ape")));
}

TEST(ApehostEncode, OverwritesOnlyWhenAsked) {
  TempDir dir;
  const PcmSpec spec{44100, 1, 16};
  WritePcmFile(dir.File("a.wav"), "wav", spec, MakePcm(spec, 3000, 4));
  dir.Write("a.ape", {'o', 'l', 'd'});
  Outcome run = Apehost("encode a.wav", dir.Path().string());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("a.ape already exists; add -y to overwrite it"), std::string::npos)
      << run.err;
  EXPECT_EQ(Slurp(dir.File("a.ape")), "old");
  run = Apehost("encode a.wav -o a.wav -y", dir.Path().string());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("is the input itself"), std::string::npos) << run.err;
  run = Apehost("encode a.wav -y -q", dir.Path().string());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(DecodeApeFile(dir.File("a.ape")).pcm == MakePcm(spec, 3000, 4));
  // Nothing is left behind but the result.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 2);
}

// ---------------------------------------------------------------------------

constexpr int32_t kImageBlocks = 3 * 44100 + 1234;

struct SplitFixture {
  TempDir dir;
  PcmSpec spec{44100, 2, 16};
  std::vector<uint8_t> pcm = MakePcm(spec, kImageBlocks, 11);
  // Track 2 starts at 1 s, track 3 at 2 s + 10 frames.
  int64_t starts[4] = {0, 44100, 2 * 44100 + 10 * 588, kImageBlocks};

  SplitFixture() {
    ape::enc::EncodeOptions options;
    options.level = 2000;
    options.blocksPerFrame = 16384;  // tracks start and end inside frames
    std::vector<uint8_t> image;
    EXPECT_EQ(ape::enc::EncodeToMemory({44100, 16, 2}, pcm.data(), pcm.size(), options, &image),
              ape::ErrorCode::Ok);
    ape::test::ByteWriter tag;
    tag.Bytes(image);
    ape::test::WriteApeTag(tag, {.items = {{"Year", ape::test::TextBytes("2001")},
                                           {"Genre", ape::test::TextBytes("Tag Genre")},
                                           {"Title", ape::test::TextBytes("Whole Image")}},
                                 .header = true});
    dir.Write("image.ape", tag.Take());
  }

  // Windows-1251 bytes, CR LF, lines the sheet reader's grammar refuses, and
  // a FILE line that still names the WAV the image was ripped to.
  void WriteSheet(const std::string& name) const {
    const std::string sheet =
        "REM GENRE Rock\r\n"
        "CATALOG \"0000000000000\"\r\n"
        "PERFORMER \"\xCA\xE8\xED\xEE\"\r\n"                           // Кино
        "TITLE \"\xC3\xF0\xF3\xEF\xEF\xE0 \xEA\xF0\xEE\xE2\xE8\"\r\n"  // Группа крови
        "FILE \"image.wav\" WAVE\r\n"
        "  TRACK 01 AUDIO\r\n"
        "    TITLE \"\xC7\xE2\xE5\xE7\xE4\xE0\"\r\n"  // Звезда
        "    INDEX 01 00:00:00\r\n"
        "\r\n"
        "  TRACK 02 AUDIO\r\n"
        "    TITLE \"\xCA\xEE\xED\xF7\xE8\xF2\xF1\xFF \xEB\xE5\xF2\xEE\"\r\n"  // Кончится лето
        "    PERFORMER \"\xC3\xEE\xF1\xF2\xFC\"\r\n"                           // Гость
        "    ISRC RU-A12-01-00001\r\n"
        "    PREGAP 00:00:20\r\n"
        "    index 01 00:01:00\r\n"
        "  TRACK 03 AUDIO\r\n"
        "    FLAGS DCP\r\n"
        "    INDEX 00 00:02:00\r\n"
        "    INDEX 01 00:02:10\r\n";
    dir.Write(name, std::vector<uint8_t>(sheet.begin(), sheet.end()));
  }

  std::vector<uint8_t> Slice(int track) const {
    const auto align = static_cast<size_t>(spec.BlockAlign());
    return {pcm.begin() + static_cast<std::ptrdiff_t>(starts[track] * align),
            pcm.begin() + static_cast<std::ptrdiff_t>(starts[track + 1] * align)};
  }
};

std::vector<uint8_t> FlacProgramDecode(const std::string& path) {
  const Outcome run = RunShell(
      "flac -d -s -f -c --force-raw-format --endian=little --sign=signed " + ShellQuote(path));
  if (run.code != 0) return {};
  return {run.out.begin(), run.out.end()};
}

TEST(ApehostSplit, TracksJoinedAreTheImageWithTagsFromTheSheet) {
  SplitFixture f;
  f.WriteSheet("album.cue");
  const bool haveFlac = std::system("flac --version >/dev/null 2>&1") == 0;
  const char* names[3] = {"01 - Звезда", "02 - Кончится лето", "03 - Track 03"};
  const char* artists[3] = {"Кино", "Гость", "Кино"};
  for (const char* format : {"flac", "wav"}) {
    SCOPED_TRACE(format);
    const Outcome run = Apehost(std::string("split album.cue -o tracks -j 3 --format ") + format,
                                f.dir.Path().string());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("3 tracks of"), std::string::npos) << run.out;
    std::vector<uint8_t> joined;
    for (int t = 0; t < 3; ++t) {
      const std::string path = f.dir.File("tracks/" + std::string(names[t]) + "." + format);
      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      ReadBack back = ReadPcmFile(path);
      EXPECT_TRUE(SameSpec(back.spec, f.spec));
      EXPECT_TRUE(back.pcm == f.Slice(t)) << path;
      joined.insert(joined.end(), back.pcm.begin(), back.pcm.end());
      if (haveFlac && std::string(format) == "flac") {
        EXPECT_TRUE(FlacProgramDecode(path) == f.Slice(t)) << path;
      }
      EXPECT_EQ(back.tags["title"], t == 2 ? "" : std::string(names[t]).substr(5));
      EXPECT_EQ(back.tags["artist"], artists[t]);
      EXPECT_EQ(back.tags["album"], "Группа крови");
      EXPECT_EQ(back.tags["genre"], "Rock");  // the sheet's, not the tag's
      EXPECT_EQ(back.tags["date"], "2001");   // the image tag's: the sheet has none
      EXPECT_EQ(back.tags["track"].substr(0, 1), std::to_string(t + 1));
      if (std::string(format) == "flac") {
        EXPECT_EQ(back.tags["album_artist"], "Кино");
        // Vorbis comments hold the number and the total apart.
        EXPECT_EQ(back.tags["track"], std::to_string(t + 1));
        EXPECT_EQ(back.tags["tracktotal"], "3");
      }
    }
    EXPECT_TRUE(joined == f.pcm);
  }
}

TEST(ApehostSplit, NamesFromATemplateAndTheOverwriteRule) {
  SplitFixture f;
  f.WriteSheet("album.cue");
  Outcome run = Apehost("split -q album.cue --format wav --name '%p/%n %t'", f.dir.Path().string());
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::filesystem::exists(f.dir.File("Кино/01 Звезда.wav")));
  EXPECT_TRUE(std::filesystem::exists(f.dir.File("Гость/02 Кончится лето.wav")));
  EXPECT_TRUE(std::filesystem::exists(f.dir.File("Кино/03 Track 03.wav")));

  const auto written = std::filesystem::last_write_time(f.dir.File("Кино/01 Звезда.wav"));
  run = Apehost("split album.cue --format wav --name '%p/%n %t'", f.dir.Path().string());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("exist"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("-y"), std::string::npos) << run.err;
  EXPECT_EQ(std::filesystem::last_write_time(f.dir.File("Кино/01 Звезда.wav")), written);
  run = Apehost("split -q -y album.cue --format wav --name '%p/%n %t'", f.dir.Path().string());
  EXPECT_EQ(run.code, 0) << run.err;

  run = Apehost("split album.cue --name '%a'", f.dir.Path().string());
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("would both be written to"), std::string::npos) << run.err;
}

TEST(ApehostSplit, DamagedFramesBecomeSilenceAndExitThree) {
  SplitFixture f;
  f.WriteSheet("album.cue");
  std::string image = Slurp(f.dir.File("image.ape"));
  image[image.size() / 2] = static_cast<char>(image[image.size() / 2] ^ 0x5A);
  f.dir.Write("image.ape", std::vector<uint8_t>(image.begin(), image.end()));
  const Outcome run = Apehost("split -q album.cue --format wav", f.dir.Path().string());
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_NE(run.err.find("damaged frame"), std::string::npos) << run.err;
  std::vector<uint8_t> joined;
  for (const char* name : {"01 - Звезда.wav", "02 - Кончится лето.wav", "03 - Track 03.wav"}) {
    ReadBack back = ReadPcmFile(f.dir.File(name));
    joined.insert(joined.end(), back.pcm.begin(), back.pcm.end());
  }
  // Nothing is lost or shifted: the damaged stretch is silence of its own length.
  EXPECT_EQ(joined.size(), f.pcm.size());
  EXPECT_FALSE(joined == f.pcm);
}

TEST(ApehostSplit, RefusesSheetsAndImagesItCannotSplit) {
  SplitFixture f;
  f.WriteSheet("album.cue");
  const std::string several =
      "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
      "FILE \"b.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";
  f.dir.Write("several.cue", {several.begin(), several.end()});
  const std::string missing = "FILE \"gone.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
  f.dir.Write("missing.cue", {missing.begin(), missing.end()});
  const std::string tooLong =
      "FILE \"image.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
      "  TRACK 02 AUDIO\n    INDEX 01 00:05:00\n";
  f.dir.Write("long.cue", {tooLong.begin(), tooLong.end()});
  const struct {
    const char* arguments;
    int code;
    const char* message;
  } cases[] = {
      // Several files are split file by file: each must be there.
      {"split several.cue", 1, "names the image \"a.wav\", which is not there"},
      {"split missing.cue", 1, "names the image \"gone.wav\", which is not there"},
      {"split long.cue", 1, "track 2 starts at 00:05:00, after the image ends (00:03:02)"},
      {"split nothing.cue", 1, "cannot open nothing.cue"},
      {"split album.cue --cue-charset NOPE", 1, "unknown character set"},
      {"split album.cue --format mp4", 2, "--format"},
  };
  for (const auto& c : cases) {
    const Outcome run = Apehost(c.arguments, f.dir.Path().string());
    EXPECT_EQ(run.code, c.code) << c.arguments << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << "\n" << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir.File("01 - Track 01.flac")));
}

TEST(ApehostDemo, EveryCheckPassesInANewFolder) {
  TempDir dir;
  for (const char* folder : {"apehost-demo", "apehost-demo-2"}) {
    const Outcome run = Apehost("demo", dir.Path().string());
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("every check passed"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    for (const char* file : {"demo.ape", "demo.wav", "demo.flac", "demo.cue"}) {
      EXPECT_TRUE(std::filesystem::exists(dir.Path() / folder / file)) << folder << "/" << file;
    }
  }
  // The user's own 24-bit file goes through the compressor library.
  const PcmSpec spec{48000, 2, 24};
  WritePcmFile(dir.File("mine.wav"), "wav", spec, MakePcm(spec, 60000, 5));
  const Outcome run = Apehost("demo mine.wav -o mine", dir.Path().string());
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("through the compressor library"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("every check passed"), std::string::npos) << run.out;
}

}  // namespace
