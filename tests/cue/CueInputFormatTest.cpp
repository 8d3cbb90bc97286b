// The CUE input format end to end through the framework: images made by our
// encoder, sheets written beside them, each track played as the host plays
// it and compared with the matching slice of the source PCM.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "framework/InputRun.h"
#include "plugin/Formats.h"
#include "plugin/PluginExports.h"
#include "tests/support/Lcg32.h"
#include "tests/support/TempDir.h"

namespace ape {
namespace {

using hostfw::InputRun;

// Deterministic noise over a slow ramp: every block differs, so a slice that
// starts one block off cannot match.
std::vector<uint8_t> MakePcm(const enc::PcmFormat& format, int32_t blocks, uint32_t seed) {
  const int bytes = format.bitsPerSample / 8;
  // Samples are interleaved by channel, so a 16-bit stereo block takes 4 bytes and a 24-bit mono
  // block takes 3.
  std::vector<uint8_t> pcm(static_cast<size_t>(blocks) * format.channels * bytes);
  test::Lcg32 random{seed};
  size_t at = 0;
  for (int32_t block = 0; block < blocks; ++block) {
    for (int32_t channel = 0; channel < format.channels; ++channel) {
      const uint32_t state = random.Next();
      // The noise spans a sixteenth of the sample range and the ramp adds 0 to 6972. For 16 bits
      // that is -2048 to 2047 plus the ramp, at most 9019, so nothing overflows. For 8 bits the
      // ramp exceeds the range and simply wraps when the low byte is stored.
      const int32_t range = 1 << (format.bitsPerSample - 4);
      const int32_t value =
          static_cast<int32_t>(state >> 8) % range + (block % 997) * 7 - range / 2;
      // 8-bit WAVE samples are unsigned with silence at 128; wider ones are two's complement. Both
      // are then written low byte first.
      const uint32_t stored = format.bitsPerSample == 8 ? static_cast<uint32_t>(value + 128)
                                                        : static_cast<uint32_t>(value);
      for (int b = 0; b < bytes; ++b) pcm[at++] = static_cast<uint8_t>(stored >> (8 * b));
    }
  }
  return pcm;
}

// What one run through the framework gave. After a failed open only the result and the messages
// are set. Otherwise the result is that of reading to the end, so 0 means that both steps passed.
struct Played {
  int result = 0;
  std::vector<uint8_t> pcm;
  int packets = 0;
  int corrupt = 0;
  int64_t duration = 0;
  int channels = 0;
  int sampleRate = 0;
  std::string messages;  // standard error during the open
};

// Gives each test its own temporary folder, while the plugin is opened once, before the first test
// of the suite. Tests write an image, then a sheet beside it, and pass the sheet's path with "|"
// and a track number to Play.
class CueInputFormatTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { plugin_open(nullptr); }

  // A fatal failure here keeps the test body from running without a folder.
  void SetUp() override { ASSERT_TRUE(dir_.Ok()); }

  // Returns the source PCM, not the encoded image, because that is what playback is compared with.
  // The check is an EXPECT because ASSERT macros cannot be used in a function that returns a
  // value.
  std::vector<uint8_t> WriteImage(const std::string& name, const enc::PcmFormat& format,
                                  int32_t blocks) {
    std::vector<uint8_t> pcm = MakePcm(format, blocks, 12345);
    enc::EncodeOptions options;
    options.blocksPerFrame = 16384;  // several frames, cuts inside them
    std::vector<uint8_t> image;
    EXPECT_EQ(enc::EncodeToMemory(format, pcm.data(), pcm.size(), options, &image), ErrorCode::Ok);
    dir_.Write(name, image);
    return pcm;
  }

  std::string WriteSheet(const std::string& name, const std::string& text) {
    return dir_.Write(name, std::vector<uint8_t>(text.begin(), text.end()));
  }

  // Opens the URL and reads it to the end. Only the open is captured, so anything printed while
  // decoding does not reach the messages.
  static Played Play(const std::string& url) {
    Played played;
    InputRun run;
    testing::internal::CaptureStderr();
    played.result = run.Open(url.c_str(), "CUE");
    // The capture must end before the early return below, or it would still be active when the
    // next one starts.
    played.messages = testing::internal::GetCapturedStderr();
    if (played.result < 0) return played;
    played.duration = run.Stream()->duration;
    played.channels = run.Stream()->codec->channels;
    played.sampleRate = run.Stream()->codec->sample_rate;
    played.result = run.ReadAll(&played.pcm, &played.packets, &played.corrupt);
    return played;
  }

  // Cuts the half-open block range from..to out of the PCM. Only the end is clamped, so SIZE_MAX
  // means "to the end of the image", but the start must lie inside the PCM.
  static std::vector<uint8_t> Slice(const std::vector<uint8_t>& pcm, size_t blockAlign, size_t from,
                                    size_t to) {
    to = std::min(to, pcm.size() / blockAlign);
    return std::vector<uint8_t>(pcm.begin() + from * blockAlign, pcm.begin() + to * blockAlign);
  }

  test::TempDir dir_;
};

// Times are minutes, seconds and frames, with 75 frames to a second. Track 2 has an INDEX 00 half
// a second or so before its INDEX 01; the tests expect the cut at INDEX 01, so that gap plays as
// the end of track 1.
const char* const kThreeTracks =
    "PERFORMER \"Band\"\n"
    "FILE \"disc.ape\" WAVE\n"
    "  TRACK 01 AUDIO\n"
    "    TITLE \"One\"\n"
    "    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n"
    "    INDEX 00 00:01:00\n"
    "    INDEX 01 00:01:30\n"
    "  TRACK 03 AUDIO\n"
    "    INDEX 01 00:03:05\n";

// Plays each track alone, then the whole disc, from an image of 220623 blocks in 14 frames, so
// both cuts fall inside a frame.
TEST_F(CueInputFormatTest, TracksAreSlicesOfTheImage) {
  const enc::PcmFormat format;  // 44,100 Hz, 16-bit stereo
  const std::vector<uint8_t> pcm = WriteImage("disc.ape", format, 5 * 44100 + 123);
  const std::string sheet = WriteSheet("disc.cue", kThreeTracks);
  // Track boundaries: 1 s + 30 frames, 3 s + 5 frames, in blocks of 44,100 Hz.
  const size_t bounds[] = {0, 44100 + 30 * 588, 3 * 44100 + 5 * 588, SIZE_MAX};
  // Lengths of tracks 1 and 2 in sheet frames: 00:01:30 is frame 105 and 00:03:05 is frame 230,
  // which leaves 125 for track 2. The third track ends with the image, so its duration is not
  // checked here.
  const int64_t frames[] = {105, 3 * 75 + 5 - 105};

  std::vector<uint8_t> joined;
  for (int track = 1; track <= 3; ++track) {
    SCOPED_TRACE(track);
    Played played = Play(sheet + "|" + std::to_string(track));
    ASSERT_EQ(played.result, 0) << played.messages;
    EXPECT_EQ(played.channels, 2);
    EXPECT_EQ(played.sampleRate, 44100);
    EXPECT_EQ(played.corrupt, 0);
    EXPECT_EQ(played.pcm, Slice(pcm, 4, bounds[track - 1], bounds[track]));
    if (track < 3) {
      // A frame counts as 13333, which is 1000000 / 75 rounded down before multiplying. Track 1
      // therefore gives 105 * 13333 = 1399965, not 1400000.
      EXPECT_EQ(played.duration, frames[track - 1] * 13333);
    }
    joined.insert(joined.end(), played.pcm.begin(), played.pcm.end());
  }
  // Put end to end, the tracks must give back the image, with no block lost or repeated at a cut.
  EXPECT_EQ(joined, pcm);

  // Track 0, no track part at all and a track that is not a number each select the whole image.
  for (const char* whole : {"|0", "", "|x"}) {
    SCOPED_TRACE(whole);
    Played played = Play(sheet + whole);
    ASSERT_EQ(played.result, 0) << played.messages;
    EXPECT_EQ(played.pcm, pcm);
  }
}

TEST_F(CueInputFormatTest, PacketsHoldAtMost10240Blocks) {
  const std::vector<uint8_t> pcm = WriteImage("disc.ape", enc::PcmFormat{}, 3 * 10240 + 17);
  const std::string sheet = WriteSheet("disc.cue", kThreeTracks);
  InputRun run;
  // The image has only 30737 blocks, while the sheet's second track starts at block 61740, so this
  // test asks for the whole disc.
  ASSERT_EQ(run.Open((sheet + "|0").c_str(), "CUE"), 0);
  std::vector<int> sizes;
  std::vector<uint8_t> all;
  for (int read; (read = run.ReadDecoded(&all)) > 0;) sizes.push_back(read);
  // A block is 4 bytes: 10240 * 4 = 40960 for each full packet and 17 * 4 = 68 for the rest.
  EXPECT_EQ(sizes, (std::vector<int>{40960, 40960, 40960, 68}));
  EXPECT_EQ(all, pcm);
}

TEST_F(CueInputFormatTest, CutsAtTheBlocksOfTheImagesOwnRate) {
  struct Case {
    int32_t rate, bits, channels;
  };
  for (const Case& c :
       {Case{96000, 16, 2}, Case{48000, 24, 1}, Case{88200, 8, 2}, Case{22050, 16, 1}}) {
    SCOPED_TRACE(c.rate);
    enc::PcmFormat format{c.rate, c.bits, c.channels};
    // Two seconds and a bit, so the second track, which starts after 1 second and 10 frames, is
    // never empty.
    const std::vector<uint8_t> pcm = WriteImage("disc.ape", format, c.rate * 2 + 999);
    const std::string sheet = WriteSheet("disc.cue",
                                         "FILE \"disc.ape\" WAVE\n"
                                         "TRACK 01 AUDIO\n INDEX 01 00:00:00\n"
                                         "TRACK 02 AUDIO\n INDEX 01 00:01:10\n");
    const size_t align = static_cast<size_t>(c.bits / 8 * c.channels);
    // Ten frames are 10/75 of a second. At 96000 Hz that is 12800 blocks, so the cut is at 108800;
    // at 22050 Hz it is 2940, so 24990. The four rates are multiples of 75, so no rounding enters
    // the expected value.
    const size_t cut = static_cast<size_t>(c.rate) + 10 * static_cast<size_t>(c.rate) / 75;
    Played first = Play(sheet + "|1");
    ASSERT_EQ(first.result, 0) << first.messages;
    EXPECT_EQ(first.sampleRate, c.rate);
    EXPECT_EQ(first.pcm, Slice(pcm, align, 0, cut));
    Played second = Play(sheet + "|2");
    ASSERT_EQ(second.result, 0) << second.messages;
    EXPECT_EQ(second.pcm, Slice(pcm, align, cut, SIZE_MAX));
  }
}

TEST_F(CueInputFormatTest, RefusalsAndTheirCodes) {
  WriteImage("disc.ape", enc::PcmFormat{}, 44100);
  // This file exists but holds one repeated byte, which separates "not an APE file" from "file
  // missing".
  dir_.Write("noise.ape", std::vector<uint8_t>(5000, 0x5A));
  // Adds two tracks to the given first line. The second starts at 40 frames, block 23520, well
  // inside the image of 44100 blocks.
  auto sheetFor = [](const std::string& fileLine) {
    return fileLine + "\nTRACK 01 AUDIO\n INDEX 01 00:00:00\nTRACK 02 AUDIO\n INDEX 01 00:00:40\n";
  };
  struct Case {
    const char* name;
    std::string sheet;  // empty: no sheet file
    const char* track;
    int result;
    const char* message;
  };
  const Case cases[] = {
      {"track 2 of two", sheetFor("FILE \"disc.ape\" WAVE"), "2", 0, ""},
      {"track 3 of two", sheetFor("FILE \"disc.ape\" WAVE"), "3", -22, ""},
      {"track 03 is 3", sheetFor("FILE \"disc.ape\" WAVE"), "03", -22, ""},
      {"track 1a is 10", sheetFor("FILE \"disc.ape\" WAVE"), "1a", -22, ""},
      {"huge track number", sheetFor("FILE \"disc.ape\" WAVE"), "99999999999999999999", -22, ""},
      {"type APE", sheetFor("FILE \"disc.ape\" APE"), "1", 0, ""},
      {"type wave in lower case", sheetFor("FILE \"disc.ape\" wave"), "1", 0, ""},
      {"type ape in lower case", sheetFor("FILE \"disc.ape\" ape"), "1", -42, ""},
      {"type MP3", sheetFor("FILE \"disc.ape\" MP3"), "1", -42, ""},
      {"type FLAC", sheetFor("FILE \"disc.ape\" FLAC"), "1", -42, ""},
      {"no FILE line", sheetFor("TITLE \"x\""), "1", -42, ""},
      {"audio file missing", sheetFor("FILE \"gone.ape\" WAVE"), "1", -1, ""},
      {"audio file not APE", sheetFor("FILE \"noise.ape\" WAVE"), "1", -1, ""},
      {"syntax error", "FILE \"disc.ape\" WAVE\nTRACK 01 AUDIO\n PREGAP 00:02:00\n", "1", -1,
       "Parse error on line 2: parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sheet = WriteSheet("case.cue", c.sheet);
    Played played = Play(sheet + "|" + c.track);
    EXPECT_EQ(played.result, c.result);
    EXPECT_EQ(played.messages, c.message);
  }
}

TEST_F(CueInputFormatTest, SheetsThatCannotBeRead) {
  // The sheet is loaded from the URL's path, whatever stream the host opened:
  // a memory stream lets the path name a missing file or a folder.
  std::filesystem::create_directory(dir_.File("folder.cue"));
  const std::string missing = dir_.File("missing.cue");
  struct Case {
    std::string url;
    int result;
    std::string message;
  };
  // A folder can be opened but not read, which raises the scanner's fatal error. Flex's standard
  // handler would exit the process there; the open must return -1 instead.
  const Case cases[] = {
      // No sheet, no tracks: only track 0 passes, and then there is no file type.
      {missing + "|1", -22, "Could not open cuefile " + missing + "\n"},
      {missing + "|0", -42, "Could not open cuefile " + missing + "\n"},
      {dir_.File("folder.cue") + "|1", -1, "input in flex scanner failed\n"},
  };
  // The stream's content is not a sheet, so the results can come only from the path in the URL.
  const uint8_t bytes[] = {' '};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    InputRun run;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run.OpenMemory(bytes, sizeof bytes, c.url.c_str(), "CUE"), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST_F(CueInputFormatTest, AudioPathsFromTheSheet) {
  const std::vector<uint8_t> pcm = WriteImage("disc.ape", enc::PcmFormat{}, 30000);
  std::filesystem::create_directory(dir_.File("sub"));
  std::filesystem::copy_file(dir_.File("disc.ape"), dir_.File("sub/inner.ape"));
  struct Case {
    const char* name;
    std::string fileName;
    int result;
  };
  // The table mixes separators and path kinds. Its last row climbs out of the temporary folder and
  // back in by name, so it resolves only when taken relative to the sheet's folder.
  const std::string absolute = dir_.File("disc.ape");
  const Case cases[] = {
      {"beside the sheet", "disc.ape", 0},
      {"in a sub-folder with /", "sub/inner.ape", 0},
      {"in a sub-folder with \\", "sub\\inner.ape", 0},
      {"absolute", absolute, 0},
      {"folder above", "../" + dir_.Path().filename().string() + "/disc.ape", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A longer name would be cut by the scanner and the case would fail for that reason, for
    // instance when the temporary folder has a long path.
    ASSERT_LE(c.fileName.size(), 64u) << "the sheet keeps 64 characters";
    const std::string sheet = WriteSheet(
        "paths.cue", "FILE \"" + c.fileName + "\" WAVE\nTRACK 01 AUDIO\n INDEX 01 00:00:00\n");
    Played played = Play(sheet + "|1");
    ASSERT_EQ(played.result, c.result) << played.messages;
    EXPECT_EQ(played.pcm, pcm);
  }
}

// The fallbacks apehost has always used: a sheet written for the WAV or
// FLAC image before it became an APE file plays from the APE file.
TEST_F(CueInputFormatTest, ASheetNamingAnotherExtensionPlaysTheApeFile) {
  const std::vector<uint8_t> pcm = WriteImage("disc.ape", enc::PcmFormat{}, 30000);
  for (const char* named : {"disc.wav", "Disc.flac", "C:\\Rips\\disc.wav"}) {
    SCOPED_TRACE(named);
    // The sheet is not called "disc", so the image cannot be found through the sheet's own name.
    const std::string sheet =
        WriteSheet("other.cue", std::string("FILE \"") + named +
                                    "\" WAVE\nTRACK 01 AUDIO\n INDEX 01 00:00:00\n");
    Played played = Play(sheet + "|1");
    ASSERT_EQ(played.result, 0) << played.messages;
    EXPECT_EQ(played.pcm, pcm);
  }
}

TEST_F(CueInputFormatTest, PathsLongerThanThePlatformAllowsAreRefused) {
  WriteImage("disc.ape", enc::PcmFormat{}, 1000);
  // A name below PATH_MAX but with more than 259 characters plays.
  std::string folder = dir_.File(std::string(200, 'd'));
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(dir_.File("disc.ape"), folder + "/disc.ape");
  const std::string text = "FILE \"disc.ape\" WAVE\nTRACK 01 AUDIO\n INDEX 01 00:00:00\n";
  // The folder name of 200 characters and the file name of 104 each stay within the usual limit of
  // 255 for one name; only the whole path is long.
  const std::string longSheet = folder + "/" + std::string(100, 's') + ".cue";
  // WriteSheet takes names relative to the temporary folder, so that prefix and its slash are
  // stripped.
  WriteSheet(longSheet.substr(dir_.Path().string().size() + 1), text);
  ASSERT_GT(longSheet.size(), 259u);
  EXPECT_EQ(Play(longSheet + "|1").result, 0);

  // Past PATH_MAX the format refuses before touching the file system.
  const std::string tooLong = "/" + std::string(PATH_MAX, 'x') + ".cue|1";
  const uint8_t bytes[] = {' '};
  InputRun run;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run.OpenMemory(bytes, sizeof bytes, tooLong.c_str(), "CUE"), -1);
  // Silence proves the early refusal: trying to load a missing sheet would have printed "Could not
  // open cuefile".
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CueInputFormatTest, DamagedFrameArrivesFlaggedAsCorrupt) {
  const std::vector<uint8_t> pcm = WriteImage("disc.ape", enc::PcmFormat{}, 4 * 16384);
  std::vector<uint8_t> image;
  {
    std::ifstream in(dir_.File("disc.ape"), std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  // XOR with a non-zero value changes every one of the 64 bytes, and the middle of the file lies
  // in the compressed frames, not in the header.
  for (size_t i = image.size() / 2; i < image.size() / 2 + 64; ++i) image[i] ^= 0xA5;
  dir_.Write("disc.ape", image);
  const std::string sheet = WriteSheet("disc.cue", kThreeTracks);
  Played played = Play(sheet + "|0");
  // Damage is not a read error: the run still ends with 0, flags at least one packet, and keeps
  // the full length so later audio stays in place.
  ASSERT_EQ(played.result, 0);
  EXPECT_GE(played.corrupt, 1);
  EXPECT_EQ(played.pcm.size(), pcm.size());
}

TEST(CueProbe, Scores) {
  auto probe = [](std::string text, size_t size) {
    // Pads the text with blanks to the exact size, which lets a case test the length limit without
    // changing its content.
    text.resize(size, ' ');
    hostfw::AVProbeData data{reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(size)};
    return plugin::CueProbe(&data);
  };
  const std::string file = "REM GENRE Rock\nFILE \"disc.ape\" WAVE\n";
  struct Case {
    const char* name;
    std::string text;
    size_t size;
    int score;
  };
  // The limit lies between 200 and 201 bytes. TRACK counts at the start of a line, after optional
  // blanks or tabs, or after four blanks within a line; three are too few. It must also come after
  // FILE. A zero byte ends the search for FILE but not the one for TRACK; those texts carry
  // explicit lengths because a plain literal would stop at the zero.
  const Case cases[] = {
      {"two blanks before TRACK, 300 bytes", file + "  TRACK 01 AUDIO\n", 300, 80},
      {"the same in 200 bytes", file + "  TRACK 01 AUDIO\n", 200, 0},
      {"201 bytes", file + "  TRACK 01 AUDIO\n", 201, 80},
      {"TRACK after a letter", file + "  xTRACK 01 AUDIO\n", 300, 0},
      {"TRACK at a line start, CR LF", "FILE a WAVE\r\nTRACK 01 AUDIO\r\n", 300, 80},
      {"tab and blanks", file + " \t TRACK 01 AUDIO\n", 300, 80},
      {"four blanks", "FILE a WAVE    TRACK 01 AUDIO\n", 300, 80},
      {"three blanks after a word", "FILE a WAVE   TRACK 01 AUDIO\n", 300, 0},
      {"any case", "file a wave\ntrack 01 audio\n", 300, 80},
      {"no TRACK", file, 300, 0},
      {"TRACK only before FILE", "TRACK 01\nFILE a WAVE\n", 300, 0},
      {"FILE after a zero byte", std::string("TITLE x\n\0FILE a\nTRACK 1\n", 24), 300, 0},
      {"TRACK after a zero byte", std::string("FILE a\n\0\nTRACK 1\n", 17), 300, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe(c.text, c.size), c.score);
  }
}

}  // namespace
}  // namespace ape
