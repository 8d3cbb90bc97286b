// Cue sheets made ready for splitting: what the normalising does to real
// sheets and what it must never do (move a boundary), the refusals, code
// pages, track names and tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/apehost/CueImage.h"
#include "tests/support/SharedMaterial.h"

namespace {

using apehost::CueImage;
using apehost::CueTrackSpan;

// At this rate one cue frame, 1/75 second, is 588 blocks, so the boundaries expected below are
// whole numbers that can be worked out by hand.
constexpr int32_t kRate = 44100;
constexpr int64_t kImageBlocks = int64_t{6} * 60 * kRate;

const char kCleanSheet[] =
    "PERFORMER \"Disc Artist\"\n"
    "TITLE \"Disc\"\n"
    "FILE \"image.wav\" WAVE\n"
    "  TRACK 01 AUDIO\n"
    "    TITLE \"One\"\n"
    "    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n"
    "    TITLE \"Two\"\n"
    "    INDEX 00 01:58:00\n"
    "    INDEX 01 02:00:00\n"
    "  TRACK 03 AUDIO\n"
    "    TITLE \"Three\"\n"
    "    INDEX 01 04:30:37\n";

// 2:00 and 4:30 + 37 frames at 44100 blocks per second.
const std::vector<std::pair<int64_t, int64_t>> kCleanSpans = {
    {0, 5292000}, {5292000, 11928756}, {11928756, kImageBlocks}};

// Gives the spans as plain pairs, which gtest can compare with a list and print. A refusal is
// reported with EXPECT_TRUE because the fatal ASSERT macros need a function that returns void; the
// caller's own comparison then runs on whatever spans were filled in.
std::vector<std::pair<int64_t, int64_t>> SpansOf(const CueImage& image) {
  std::vector<CueTrackSpan> spans;
  std::string error;
  EXPECT_TRUE(image.Spans(kRate, kImageBlocks, &spans, &error)) << error;
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const CueTrackSpan& s : spans) out.emplace_back(s.start, s.end);
  return out;
}

// Replaces every occurrence, matching case. The search goes on after the inserted text, so a
// replacement may contain what it replaces, as when "\n" becomes "\r\n\r\n" or a line is put in
// front of "FILE". The text to find must not be empty, or the loop would not end. If it is not
// found, the text comes back unchanged with no error.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each variant differs from the clean sheet in form or in lines that must not move a track, so all
// have to give the same three spans. The variant with refused lines holds PREGAP and POSTGAP,
// whose times must not be added to any boundary.
TEST(CueImage, RipperSheetsLoadWithTheBoundariesOfTheCleanSheet) {
  const std::string clean = kCleanSheet;
  // The order matters: the unquoted title and the title with inner quotes are picked out again
  // after the loop as cases 6 and 7. New cases belong at the end, or those two indexes must change
  // too.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"clean", clean},
      {"CR line ends, no final break", Replace(clean, "\n", "\r").substr(0, clean.size() - 1)},
      {"CR LF and blank lines", Replace(clean, "\n", "\r\n\r\n")},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF" + clean},
      {"lower-case keywords",
       Replace(Replace(Replace(Replace(clean, "TRACK 02 AUDIO", "track 02 audio"), "FILE", "file"),
                       "PERFORMER", "Performer"),
               "INDEX 01 04", "index 01 04")},
      {"lines the grammar refuses",
       Replace(Replace(Replace(clean, "FILE", "REM GENRE Rock\nCATALOG \"0123\"\nFILE"),
                       "    TITLE \"Two\"\n",
                       "    TITLE \"Two\"\n    PREGAP 00:02:00\n    ISRC US-AB1-99-00001\n"
                       "    FLAGS DCP\n    SONGWRITER \"Writer\"\n"),
               "  TRACK 03",
               "    POSTGAP 00:01:00\n# a comment\nCDTEXTFILE \"x.cdt\"\n  TRACK 03")},
      {"unquoted titles with numbers", Replace(clean, "TITLE \"Three\"", "TITLE Take 5")},
      {"quotes inside a quoted title",
       Replace(clean, "TITLE \"Three\"", "TITLE \"Who / Remix: \"Extended\"?\"")},
  };
  for (const auto& c : cases) {
    CueImage image;
    std::string error;
    ASSERT_TRUE(image.LoadText(c.text, "sheet.cue", "", &error)) << c.what << ": " << error;
    EXPECT_EQ(SpansOf(image), kCleanSpans) << c.what;
    EXPECT_EQ(image.Text().files, std::vector<std::string>{"image.wav"}) << c.what;
    EXPECT_EQ(image.Text().performer, "Disc Artist") << c.what;
    EXPECT_EQ(image.Text().tracks[1].title, "Two") << c.what;
  }
  // The loop leaves track 3's title unchecked, as it differs between variants. One object is
  // loaded twice here, so the second load must replace the tracks of the first.
  CueImage image;
  std::string error;
  ASSERT_TRUE(image.LoadText(cases[6].text, "sheet.cue", "", &error));
  EXPECT_EQ(image.Text().tracks[2].title, "Take 5");
  ASSERT_TRUE(image.LoadText(cases[7].text, "sheet.cue", "", &error));
  EXPECT_EQ(image.Text().tracks[2].title, "Who / Remix: \"Extended\"?");
  // The slash, the colon, both quotes and the question mark each become one underscore, which is
  // why two stand together at the end. The track argument counts from zero, so 2 is track 3.
  EXPECT_EQ(image.TrackFileName("%t", 2, ".flac"), "Who _ Remix_ _Extended__.flac");
}

TEST(CueImage, RefusesSheetsThatCannotBeSplit) {
  const std::string clean = kCleanSheet;
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {Replace(clean, "FILE \"image.wav\" WAVE\n", ""), "line 3: TRACK before any FILE line"},
      {Replace(clean, "INDEX 01 02:00:00", "INDEX 00 02:00:00"), "line 7: track 2 has no INDEX 01"},
      {"FILE \"image.wav\" WAVE\n", "lists no tracks"},
      {Replace(clean, "AUDIO", "MODE1/2352"), "lists no audio tracks"},
      {"", "names no audio file"},
      {Replace(clean, "INDEX 01 04:30:37", "INDEX 01 04:30"), "line 13: \"04:30\" is not a time"},
      // Starts that go back, in one file, are named by their line.
      {Replace(clean, "04:30:37", "01:00:00"),
       "line 13: track 3 starts at 01:00:00, before track 2 (02:00:00)"},
      {Replace(clean, "04:30:37", "00:00:00"),
       "line 13: track 3 starts at 00:00:00, before track 2 (02:00:00)"},
      {Replace(clean, "INDEX 00 01:58:00", "INDEX 00 02:01:00"),
       "line 10: track 2 has its INDEX 01 (02:00:00) before its INDEX 00 (02:01:00)"},
  };
  for (const auto& c : cases) {
    CueImage image;
    std::string error;
    EXPECT_FALSE(image.LoadText(c.text, "sheet.cue", "", &error)) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // A reverse search limited to position 0 can match only at the very start, so this demands
    // that the message begin with the name given to LoadText.
    EXPECT_EQ(error.rfind("sheet.cue: ", 0), 0u) << error;
  }
}

// LoadText is not told how long the image is, so these sheets load and it is Spans that refuses
// them. In the first case the image ends at the very block where track 3 starts, which would leave
// that track empty. In the second, 5000000 blocks are 8503 whole frames of 588, told as 01:53:28
// with the remainder dropped.
TEST(CueImage, SpansMustFitTheImageInOrder) {
  const struct {
    std::string text;
    int64_t imageBlocks;
    const char* message;
  } cases[] = {
      {kCleanSheet, 11928756, "track 3 starts at 04:30:37, after the image ends (04:30:37)"},
      {kCleanSheet, 5000000, "track 2 starts at 02:00:00, after the image ends (01:53:28)"},
  };
  for (const auto& c : cases) {
    CueImage image;
    std::string error;
    ASSERT_TRUE(image.LoadText(c.text, "sheet.cue", "", &error)) << error;
    std::vector<CueTrackSpan> spans;
    EXPECT_FALSE(image.Spans(kRate, c.imageBlocks, &spans, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // At the image's own rate: 2:00 of a 48 kHz image.
  CueImage image;
  std::string error;
  ASSERT_TRUE(image.LoadText(kCleanSheet, "sheet.cue", "", &error));
  std::vector<CueTrackSpan> spans;
  // A cue frame is 640 blocks at this rate, so the same sheet puts track 2 at block 5760000
  // instead of 5292000. Boundaries must come from the rate passed in, not from a fixed 44100.
  ASSERT_TRUE(image.Spans(48000, int64_t{6} * 60 * 48000, &spans, &error)) << error;
  EXPECT_EQ(spans[1].start, 120 * 48000);
}

// The texts are written as raw bytes so that the encoding of this source file cannot alter them.
// One object takes every sheet in turn, so each load must replace the texts before it, and a load
// must still work after the one that failed on an unknown charset.
TEST(CueImage, LegacyCodePagesBecomeUtf8AndLongTextsStayWhole) {
  // "Кино" / "Группа крови" / "Звезда по имени Солнце" in windows-1251.
  const std::string cp1251 =
      "PERFORMER \"\xCA\xE8\xED\xEE\"\r\n"
      "TITLE \"\xC3\xF0\xF3\xEF\xEF\xE0 \xEA\xF0\xEE\xE2\xE8\"\r\n"
      "FILE \"image.ape\" WAVE\r\n"
      "  TRACK 01 AUDIO\r\n"
      "    TITLE \"\xC7\xE2\xE5\xE7\xE4\xE0 \xEF\xEE \xE8\xEC\xE5\xED\xE8 "
      "\xD1\xEE\xEB\xED\xF6\xE5\"\r\n"
      "    INDEX 01 00:00:00\r\n";
  CueImage image;
  std::string error;
  ASSERT_TRUE(image.LoadText(cp1251, "sheet.cue", "", &error)) << error;
  EXPECT_EQ(image.Text().performer, "Кино") << image.Text().charset;
  EXPECT_EQ(image.Text().title, "Группа крови");
  EXPECT_EQ(image.Text().tracks[0].title, "Звезда по имени Солнце");

  // Japanese sheets are written in Windows' code page, which has more than
  // Shift_JIS: "恋の歌①～夜明け～" / "ベスト・アルバム Ⅱ" / "初音ミク".
  const std::string cp932 =
      "PERFORMER \"\x8F\x89\x89\xB9\x83\x7E\x83\x4E\"\r\n"
      "TITLE \"\x83\x78\x83\x58\x83\x67\x81\x45\x83\x41\x83\x8B\x83\x6F\x83\x80 \x87\x55\"\r\n"
      "FILE \"image.ape\" WAVE\r\n"
      "  TRACK 01 AUDIO\r\n"
      "    TITLE \"\x97\xF6\x82\xCC\x89\xCC\x87\x40\x81\x60\x96\xE9\x96\xBE\x82\xAF\x81\x60\"\r\n"
      "    INDEX 01 00:00:00\r\n";
  ASSERT_TRUE(image.LoadText(cp932, "sheet.cue", "", &error)) << error;
  // The charset is printed on failure because a wrong choice of code page usually shows up as
  // other letters, not as an error.
  EXPECT_EQ(image.Text().performer, "初音ミク") << image.Text().charset;
  EXPECT_EQ(image.Text().title, "ベスト・アルバム Ⅱ") << image.Text().charset;
  EXPECT_EQ(image.Text().tracks[0].title, "恋の歌①～夜明け～") << image.Text().charset;

  // The same bytes read as the charset the user names.
  ASSERT_TRUE(image.LoadText(cp1251, "sheet.cue", "KOI8-R", &error)) << error;
  // These bytes are letters in KOI8-R as well, so the load succeeds with a different name. That
  // shows the named charset is used even where another would read better.
  EXPECT_NE(image.Text().performer, "Кино");
  EXPECT_FALSE(image.LoadText(cp1251, "sheet.cue", "NO-SUCH-CHARSET", &error));

  // 40 Cyrillic letters are 80 bytes: more than the sheet reader keeps.
  std::string longTitle;
  for (int i = 0; i < 40; ++i) longTitle += "ж";
  ASSERT_TRUE(image.LoadText(Replace(kCleanSheet, "\"Two\"", "\"" + longTitle + "\""), "sheet.cue",
                             "", &error));
  EXPECT_EQ(image.Text().tracks[1].title, longTitle);
  // The file name has to keep all 80 bytes as well, with no cut in the middle of a two-byte
  // letter.
  EXPECT_EQ(image.TrackFileName("%t", 1, ".flac"), longTitle + ".flac");
}

// A slash in the pattern makes a folder, while a slash inside a title becomes an underscore, so a
// title cannot add folders. A backslash is replaced even when it comes from the pattern. An
// unknown code such as %x stays as written, and %% gives one percent sign.
TEST(CueImage, TrackNamesFollowTheTemplateAndSuitFileSystems) {
  // An unquoted title may hold quotes; track 3 has no title.
  const std::string sheet =
      Replace(Replace(kCleanSheet, "TITLE \"Two\"", "TITLE Two/Half: A*B? \"x\" <>|\\"),
              "    TITLE \"Three\"\n", "");
  CueImage image;
  std::string error;
  ASSERT_TRUE(image.LoadText(sheet, "sheet.cue", "", &error)) << error;
  // 300 letters are cut to 250, which with the five of ".flac" makes 255, the usual limit for one
  // file name on Linux. The cut must fall on the title and leave the extension whole.
  const std::string longTitle(300, 'a');
  CueImage longOne;
  ASSERT_TRUE(longOne.LoadText(Replace(kCleanSheet, "\"One\"", "\"" + longTitle + "\""),
                               "sheet.cue", "", &error));
  const struct {
    const CueImage* image;
    const char* pattern;
    // Counts from zero, while %n prints the number from one in two digits: 0 gives "01".
    size_t track;
    std::string expected;
  } cases[] = {
      {&image, "%n - %t", 0, "01 - One.flac"},
      {&image, "%n - %t", 1, "02 - Two_Half_ A_B_ _x_ ____.flac"},
      {&image, "%n - %t", 2, "03 - Track 03.flac"},
      {&image, "%p/%a/%n %t", 0, "Disc Artist/Disc/01 One.flac"},
      {&image, "100%% %x %n", 0, "100% %x 01.flac"},
      {&image, "%n\\%t", 0, "01_One.flac"},
      {&longOne, "%t", 0, std::string(250, 'a') + ".flac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.image->TrackFileName(c.pattern, static_cast<int>(c.track), ".flac"), c.expected)
        << c.pattern;
  }
  // A title of two dots, the name of the parent folder, becomes a single underscore, not one for
  // each dot. The same must hold when the title follows a folder in the pattern.
  CueImage dots;
  ASSERT_TRUE(dots.LoadText(Replace(kCleanSheet, "\"One\"", "\"..\""), "sheet.cue", "", &error));
  EXPECT_EQ(dots.TrackFileName("%t", 0, ".wav"), "_.wav");
  EXPECT_EQ(dots.TrackFileName("%a/%t", 0, ".wav"), "Disc/_.wav");
}

// Track 2 gets a performer of its own and track 3 loses its title, so the three tracks cover a
// value from the track, one from the disc and one that is absent. The image's tags clash with the
// sheet on purpose to show which side wins.
TEST(CueImage, TagsComeFromTheSheetThenFromTheImage) {
  const std::string sheet =
      Replace(Replace(Replace(kCleanSheet, "FILE", "REM GENRE \"Art Rock\"\nFILE"),
                      "    TITLE \"Two\"\n", "    TITLE \"Two\"\n    PERFORMER \"Guest\"\n"),
              "    TITLE \"Three\"\n", "");
  CueImage image;
  std::string error;
  ASSERT_TRUE(image.LoadText(sheet, "sheet.cue", "", &error)) << error;
  apehost::Metadata imageTags;
  imageTags.tags = {{"title", "Whole Disc"},
                    {"genre", "Pop"},
                    {"date", "1999"},
                    {"track", "9"},
                    {"artist", "Tag Artist"}};
  // Keys are compared exactly, so the tags must come out in lower case. The marker for an absent
  // key keeps it apart from a tag that is there but empty.
  auto get = [](const apehost::Metadata& m, const std::string& key) {
    for (const auto& [k, v] : m.tags) {
      if (k == key) return v;
    }
    return std::string("<none>");
  };
  const apehost::Metadata first = image.TrackTags(0, imageTags);
  const apehost::Metadata second = image.TrackTags(1, imageTags);
  EXPECT_EQ(get(first, "title"), "One");
  // Track 1 names no performer, so the disc's is used, and it comes before the image's "Tag
  // Artist".
  EXPECT_EQ(get(first, "artist"), "Disc Artist");
  EXPECT_EQ(get(second, "artist"), "Guest");
  EXPECT_EQ(get(second, "album"), "Disc");
  EXPECT_EQ(get(second, "album_artist"), "Disc Artist");
  // Made from the track's place and the number of tracks in the sheet; the image's own "9" must
  // not show through.
  EXPECT_EQ(get(second, "track"), "2/3");
  EXPECT_EQ(get(second, "genre"), "Art Rock");  // the sheet's word wins
  EXPECT_EQ(get(second, "date"), "1999");       // the image says what the sheet does not
  // The image's title and number are the disc's, never a track's.
  EXPECT_EQ(get(image.TrackTags(2, imageTags), "title"), "<none>");
}

// Real sheets (read in place; skipped where the collection is absent): each
// loads with spans that tile an image, or is refused for the reason given.
TEST(CueImage, RealSheets) {
  const std::filesystem::path folder = ape::test::RealSheetsOrSkip();
  // The test must return by itself here, since a function it calls cannot end it.
  if (folder.empty()) return;
  // Sheets are matched by the start of their file name and must fail with the text beside it. Any
  // sheet not listed has to load.
  const std::pair<const char*, const char*> refused[] = {
      {"24-", "no audio tracks"}, {"37-", "no audio tracks"}, {"38-", "no audio tracks"},
      {"32-", "no audio file"},   {"33-", "is not a time"},   {"34-", "has no INDEX 01"},
      {"39-", "has no INDEX 01"},
  };
  int loaded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".cue") continue;
    const std::string name = entry.path().filename().string();
    // Binary mode hands over line ends and legacy code page bytes exactly as they are stored.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    CueImage image;
    std::string error;
    const bool ok = image.LoadText(bytes.str(), name, "", &error);
    const char* expected = nullptr;
    for (const auto& [prefix, message] : refused) {
      if (name.rfind(prefix, 0) == 0) expected = message;
    }
    if (expected != nullptr) {
      EXPECT_FALSE(ok) << name;
      EXPECT_NE(error.find(expected), std::string::npos) << name << ": " << error;
      continue;
    }
    ASSERT_TRUE(ok) << name << ": " << error;
    // Counted before the sheets of several files or with notes are passed over, so the total at
    // the end includes them.
    ++loaded;
    // Sheets of several files or with data tracks are ApehostCollectionsTest's.
    if (image.Text().files.size() > 1 || !image.Text().notes.empty()) continue;
    // Long enough for every sheet of the collection (the longest runs 79 minutes).
    const int64_t total = int64_t{100} * 60 * kRate;
    std::vector<CueTrackSpan> spans;
    ASSERT_TRUE(image.Spans(kRate, total, &spans, &error)) << name << ": " << error;
    ASSERT_EQ(spans.size(), image.TrackCount()) << name;
    EXPECT_EQ(spans.front().start, 0) << name;
    EXPECT_EQ(spans.back().end, total) << name;
    // Together with the first start at 0 and the last end at the image's length, this proves that
    // the tracks cover the image with no gap and no overlap.
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_EQ(spans[i].start, spans[i - 1].end) << name;
    for (size_t i = 0; i < image.TrackCount(); ++i) {
      const std::string file = image.TrackFileName("%n - %t", static_cast<int>(i), ".flac");
      // The pattern has no slash, so one found here could only have come from a title.
      EXPECT_EQ(file.find('/'), std::string::npos) << name;
    }
  }
  // An exact count makes the test fail if sheets go missing or the folder is empty, when the loop
  // alone would pass. It must be changed along with the collection.
  EXPECT_EQ(loaded, 32);
}

}  // namespace
