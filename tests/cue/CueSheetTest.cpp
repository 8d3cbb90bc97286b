// The cue grammar and track table: what a sheet records, which sheets are
// refused and with which message, table growth, the current sheet, and
// parsing on two threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cue/CueSheet.h"
#include "tests/support/TempDir.h"

namespace ape {
namespace {

struct Loaded {
  ErrorCode result = ErrorCode::Ok;
  std::string messages;  // standard error
};

// The capture covers just the parse and ends before the return, so every message can be compared
// exactly, down to an empty string for a sheet without complaints. The default name matters too:
// it is what a sheet without a TITLE line reports as its title.
Loaded LoadText(const std::string& text, CueSheet* sheet, const char* name = "/music/disc.cue") {
  Loaded loaded;
  testing::internal::CaptureStderr();
  loaded.result = LoadCueSheetFromText(text.data(), text.size(), name, sheet);
  loaded.messages = testing::internal::GetCapturedStderr();
  return loaded;
}

// Numbers are joined without padding, so an INDEX of 03:00:10 reads back as "3:0:10" and an end
// that was never set as "0:0:0".
std::string EndTime(const CueTrack& track) {
  return std::to_string(track.endMinutes) + ":" + std::to_string(track.endSeconds) + ":" +
         std::to_string(track.endFrames);
}

// Each track starts at its own number of minutes, which lets a test tell the records apart. Track
// i ends where track i + 1 begins: with three tracks the ends are 2:2:3, 3:2:3 and 0:0:0, since
// nothing follows the last.
std::string SheetOfTracks(int tracks) {
  std::string text = "FILE \"image.ape\" WAVE\n";
  for (int i = 1; i <= tracks; ++i) {
    text += "  TRACK " + std::to_string(i) + " AUDIO\n";
    text += "    TITLE \"Track " + std::to_string(i) + "\"\n";
    text += "    INDEX 01 " + std::to_string(i) + ":02:03\n";
  }
  return text;
}

TEST(CueSheet, RecordsDiscFieldsAndEndTimes) {
  // Besides the fields checked below, the text has REM, CATALOG and FLAGS lines, which must be
  // accepted without a message.
  const std::string text =
      "REM GENRE Rock\n"
      "CATALOG 1234567890123\n"
      "PERFORMER \"The Band\"\n"
      "TITLE \"The Disc\"\n"
      "FILE \"image.ape\" WAVE\n"
      "  TRACK 01 AUDIO\n"
      "    TITLE \"One\"\n"
      "    PERFORMER \"Singer\"\n"
      "    FLAGS DCP\n"
      "    INDEX 01 00:00:00\n"
      "  TRACK 02 AUDIO\n"
      "    TITLE \"Two\"\n"
      "    INDEX 01 03:00:10\n";
  CueSheet sheet;
  Loaded loaded = LoadText(text, &sheet);
  ASSERT_EQ(loaded.result, ErrorCode::Ok) << loaded.messages;
  EXPECT_EQ(loaded.messages, "");
  EXPECT_STREQ(sheet.performer, "The Band");
  EXPECT_STREQ(sheet.title, "The Disc");
  EXPECT_STREQ(sheet.fileName, "image.ape");
  EXPECT_STREQ(sheet.fileType, "WAVE");
  ASSERT_EQ(sheet.trackCount, 2u);
  EXPECT_EQ(sheet.tracks[0].number, 1);
  EXPECT_STREQ(sheet.tracks[0].title, "One");
  EXPECT_STREQ(sheet.tracks[0].performer, "Singer");
  EXPECT_EQ(EndTime(sheet.tracks[0]), "3:0:10");  // the second track's INDEX 01
  EXPECT_EQ(sheet.tracks[1].number, 2);
  EXPECT_STREQ(sheet.tracks[1].title, "Two");
  // The disc's performer is not copied into a track that names none; the field stays empty.
  EXPECT_STREQ(sheet.tracks[1].performer, "");
  EXPECT_EQ(EndTime(sheet.tracks[1]), "0:0:0");  // the last runs to the end of the file
}

TEST(CueSheet, HeaderAndIndexVariants) {
  struct Case {
    const char* name;
    std::string text;
    const char* title;
    const char* fileName;
    const char* endTimes;  // of every record, separated by blanks
  };
  // The smallest track the grammar takes: a TRACK line needs at least one line under it. Its INDEX
  // 01 has no earlier track to close, so a sheet with just this track has the single end time
  // 0:0:0.
  const std::string track1 = "TRACK 01 AUDIO\n INDEX 01 00:00:00\n";
  const Case cases[] = {
      {"title keeps the path without a TITLE line", "FILE a APE\n" + track1, "/music/disc.cue", "a",
       "0:0:0"},
      {"last of several FILE lines counts", "FILE \"a.ape\" APE\nFILE \"b.ape\" WAVE\n" + track1,
       "/music/disc.cue", "b.ape", "0:0:0"},
      {"lower-case file line is plain words", "FILE \"a.ape\" WAVE\nfile \"b.ape\" WAVE\n" + track1,
       "/music/disc.cue", "a.ape", "0:0:0"},
      {"INDEX 00 and ISRC change nothing",
       "FILE a APE\nTRACK 1 AUDIO\n ISRC X\n INDEX 01 0:0:0\nTRACK 2 AUDIO\n INDEX 00 1:1:1\n"
       " ISRC GBAAA0000001\n INDEX 01 2:2:2\n INDEX 02 3:3:3\n",
       "/music/disc.cue", "a", "2:2:2 0:0:0"},
      {"first track's INDEX 01 is not stored", "FILE a APE\nTRACK 1 AUDIO\n INDEX 01 0:2:0\n",
       "/music/disc.cue", "a", "0:0:0"},
      {"later of two INDEX 01 lines wins",
       "FILE a APE\nTRACK 1 AUDIO\n INDEX 01 0:0:0\nTRACK 2 AUDIO\n INDEX 01 1:0:0\n"
       " INDEX 01 1:30:5\n",
       "/music/disc.cue", "a", "1:30:5 0:0:0"},
      {"blank lines at the end", "TITLE T\nFILE a APE\n" + track1 + "\n\r\n\n", "T", "a", "0:0:0"},
      {"no final line break", "TITLE T\nFILE a APE\nTRACK 01 AUDIO\n INDEX 01 00:00:00", "T", "a",
       "0:0:0"},
      {"no final line break after CR LF lines", "TITLE T\r\nFILE a APE\r\nTRACK 01 AUDIO\r\nX", "T",
       "a", "0:0:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sheet for each case, so that no title or track left by the case before can make this
    // one pass.
    CueSheet sheet;
    Loaded loaded = LoadText(c.text, &sheet);
    ASSERT_EQ(loaded.result, ErrorCode::Ok) << loaded.messages;
    EXPECT_STREQ(sheet.title, c.title);
    EXPECT_STREQ(sheet.fileName, c.fileName);
    // Joining the ends of all records checks their number as well: a missing or extra record
    // changes the string even where its time is 0:0:0.
    std::string ends;
    for (uint32_t i = 0; i < sheet.trackCount; ++i)
      ends += (i ? " " : "") + EndTime(sheet.tracks[i]);
    EXPECT_EQ(ends, c.endTimes);
  }
}

TEST(CueSheet, SyntaxErrorsAreReportedWithTheirLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::string track1 = "TRACK 01 AUDIO\n INDEX 01 00:00:00\n";
  const Case cases[] = {
      {"empty sheet", "", "Parse error on line 0: parse error\n"},
      {"blank line before the first line", "\nFILE a APE\n" + track1,
       "Parse error on line 1: parse error\n"},
      {"blank line between header lines", "TITLE T\n\nFILE a APE\n" + track1,
       "Parse error on line 2: parse error\n"},
      {"PREGAP line", "FILE a APE\nTRACK 01 AUDIO\n PREGAP 00:02:00\n INDEX 01 00:00:00\n",
       "Parse error on line 2: parse error\n"},
      {"later FILE line", "FILE a APE\n" + track1 + "FILE b APE\nTRACK 02 AUDIO\n",
       "Parse error on line 3: parse error\n"},
      // The dot is dropped, which leaves FILE with three words.
      {"unquoted file name with a dot", "FILE a.ape APE\n" + track1,
       "Parse error on line 0: parse error\n"},
      {"no header line", track1, "Parse error on line 0: parse error\n"},
      {"no track", "FILE a APE\n", "Parse error on line 1: parse error\n"},
      {"track without lines", "FILE a APE\nTRACK 01 AUDIO\nTRACK 02 AUDIO\n INDEX 01 0:0:0\n",
       "Parse error on line 2: parse error\n"},
      {"data track", "FILE a BINARY\nTRACK 01 MODE1/2352\n INDEX 01 00:00:00\n",
       "Parse error on line 1: parse error\n"},
      {"blank line inside a track", "FILE a APE\nTRACK 01 AUDIO\n\n INDEX 01 0:0:0\n",
       "Parse error on line 3: parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CueSheet sheet;
    Loaded loaded = LoadText(c.text, &sheet);
    EXPECT_EQ(loaded.result, ErrorCode::InvalidInput);
    EXPECT_EQ(loaded.messages, c.message);
  }
}

TEST(CueSheet, EachLoadCountsLinesFromZero) {
  const std::string bad = "TITLE T\nFILE a APE\nPREGAP 00:02:00\n";
  for (int i = 0; i < 3; ++i) {
    CueSheet sheet;
    EXPECT_EQ(LoadText(bad, &sheet).messages, "Parse error on line 2: parse error\n");
  }
}

TEST(CueSheet, ParserStackStopsAtTenThousandEntries) {
  // Right-recursive lists keep every header line on the stack until the end.
  std::string lines;
  // 6000 lines pass a limit of ten thousand because a waiting header line takes more than one
  // stack entry.
  for (int i = 0; i < 6000; ++i) lines += "SONGWRITER x\n";
  CueSheet sheet;
  Loaded loaded = LoadText(lines + SheetOfTracks(1), &sheet);
  EXPECT_EQ(loaded.result, ErrorCode::InvalidInput);
  // A search with rfind from position 0 matches just at the start of the text. The line number is
  // left open, since it depends on how many entries the grammar keeps for each line.
  EXPECT_EQ(loaded.messages.rfind("Parse error on line ", 0), 0u) << loaded.messages;
  EXPECT_NE(loaded.messages.find(": parser stack overflow\n"), std::string::npos);

  // Well below the limit the same kind of sheet loads.
  lines.resize(2000 * 13);
  // One SONGWRITER line is 13 characters, so the cut at 26,000 falls on a line end and leaves 2000
  // whole lines. The sheet is the one the overflow was reported on, which shows that it can be
  // loaded again after a failure.
  Loaded fits = LoadText(lines + SheetOfTracks(1), &sheet);
  EXPECT_EQ(fits.result, ErrorCode::Ok) << fits.messages;
}

// The table starts with 20 records and doubles as soon as it is full, not when the next track
// arrives: 19 tracks leave it at 20, but the 20th already brings 40. 300 tracks go through 40, 80
// and 160 to 320.
TEST(CueSheet, TrackTableGrowsByDoubling) {
  struct Case {
    int tracks;
    uint32_t capacity;
  };
  // 300 tracks also make a sheet of several of the scanner's 8 KiB reads.
  for (const Case& c : {Case{19, 20}, Case{20, 40}, Case{21, 40}, Case{300, 320}}) {
    SCOPED_TRACE(c.tracks);
    CueSheet sheet;
    Loaded loaded = LoadText(SheetOfTracks(c.tracks), &sheet);
    ASSERT_EQ(loaded.result, ErrorCode::Ok) << loaded.messages;
    ASSERT_EQ(sheet.trackCount, static_cast<uint32_t>(c.tracks));
    EXPECT_EQ(sheet.trackCapacity, c.capacity);
    // Reading back every record shows that titles, numbers and end times survive each move to a
    // larger table. Record i ends at the start of the next track, minute i + 2.
    for (int i = 0; i < c.tracks; ++i) {
      const CueTrack& track = sheet.tracks[i];
      EXPECT_EQ(track.number, i + 1);
      EXPECT_EQ(std::string(track.title), "Track " + std::to_string(i + 1));
      EXPECT_EQ(EndTime(track), i + 1 < c.tracks ? std::to_string(i + 2) + ":2:3" : "0:0:0");
    }
  }
}

// LoadCueSheet keeps one current sheet outside any test object. TearDown releases it after each
// test, also when an assertion has ended the test early, so the next test does not start with a
// sheet it never loaded.
class CueSheetFiles : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Ok()); }
  void TearDown() override { ReleaseCueSheet(); }
  std::string Write(const std::string& name, const std::string& text) {
    return dir_.Write(name, std::vector<uint8_t>(text.begin(), text.end()));
  }
  test::TempDir dir_;
};

TEST_F(CueSheetFiles, OpenAndScannerFailuresAreResults) {
  CueSheet sheet;
  const std::string missing = (dir_.Path() / "missing.cue").string();
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadCueSheetInto(missing.c_str(), &sheet), ErrorCode::ReadFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open cuefile " + missing + "\n");
  EXPECT_EQ(sheet.trackCount, 0u);
  // The title takes the path even though the file could not be opened, cut to 64 characters. A
  // temporary folder can have a longer path than that, hence the same cut on the expected side.
  EXPECT_EQ(std::string(sheet.title), missing.substr(0, 64));

  // A folder opens as a stream but cannot be read: the scanner's own message.
  testing::internal::CaptureStderr();
  // A flex scanner by default ends the process after this message. Here the failure has to come
  // back as a result, and one that differs from the ReadFailed of a file that cannot be opened.
  EXPECT_EQ(LoadCueSheetInto(dir_.Path().c_str(), &sheet), ErrorCode::Failed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "input in flex scanner failed\n");
}

TEST_F(CueSheetFiles, CurrentSheetIsReplacedAndReleased) {
  const std::string one = Write("one.cue", SheetOfTracks(1));
  const std::string two = Write("two.cue", SheetOfTracks(2));
  EXPECT_EQ(LoadCueSheet(one.c_str()), ErrorCode::Ok);
  // The second load releases the first sheet (the leak checker watches).
  EXPECT_EQ(LoadCueSheet(two.c_str()), ErrorCode::Ok);
  VisitCurrentCueSheet([](const CueSheet* sheet) {
    // A failed ASSERT inside the lambda leaves the lambda alone; that is enough to keep the lines
    // after it from reading through a null pointer.
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->trackCount, 2u);
  });
  const std::string bad = Write("bad.cue", "FILE a APE\n");
  testing::internal::CaptureStderr();
  // A load that fails still replaces the current sheet. What was parsed before the error stays
  // visible: file name "a" and no tracks, instead of the two tracks and "image.ape" of the sheet
  // before.
  EXPECT_EQ(LoadCueSheet(bad.c_str()), ErrorCode::InvalidInput);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Parse error on line 1: parse error\n");
  VisitCurrentCueSheet([](const CueSheet* sheet) {
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->trackCount, 0u);
    EXPECT_STREQ(sheet->fileName, "a");
  });
  ReleaseCueSheet();
  VisitCurrentCueSheet([](const CueSheet* sheet) { EXPECT_EQ(sheet, nullptr); });
}

TEST_F(CueSheetFiles, TwoSheetsParseOnTwoThreadsAtOnce) {
  const std::string small = Write("small.cue", SheetOfTracks(3));
  const std::string large = Write("large.cue", SheetOfTracks(150));
  // Each thread fills sheets of its own through LoadCueSheetInto, so the current sheet is not
  // involved. Record tracks - 2 is the last but one and ends at the start of the last track: with
  // 150 tracks, record 148 ends at minute 150. The count is compared first, which keeps that index
  // inside the table.
  auto work = [](std::string path, uint32_t tracks, bool* ok) {
    *ok = true;
    for (int i = 0; i < 40; ++i) {
      CueSheet sheet;
      if (LoadCueSheetInto(path.c_str(), &sheet) != ErrorCode::Ok || sheet.trackCount != tracks ||
          sheet.tracks[tracks - 2].endMinutes != static_cast<int32_t>(tracks)) {
        *ok = false;
      }
    }
  };
  // Both flags start as false, so a thread that never reaches its work fails the test. They are
  // read after the joins, when neither thread can still write them.
  bool smallOk = false;
  bool largeOk = false;
  std::thread a(work, small, 3u, &smallOk);
  std::thread b(work, large, 150u, &largeOk);
  a.join();
  b.join();
  EXPECT_TRUE(smallOk);
  EXPECT_TRUE(largeOk);
}

}  // namespace
}  // namespace ape
