// `apehost verify` end to end: one line per file in the order given, the
// summary, and the exit code rules (1 for an unreadable file outranks 3 for
// a damaged one), whatever the number of jobs.
#include <gtest/gtest.h>

#include "tests/host/ReadingTestSupport.h"
#include "tests/support/TempDir.h"

namespace apehost::test {
namespace {

// Every case runs with one job and with three and must give identical output, so finishing order
// may not leak into the report.
TEST(VerifyCommand, ReportsEveryFileAndExitsByTheWorstCase) {
  ape::test::TempDir dir;
  Clip clip = MakeClip({44100, 16, 2}, 60000);
  const std::string sound = dir.Write("sound.ape", clip.ape);
  const std::string sheet = dir.File("disc.cue");
  // The sheet names sound.ape without a folder, so both must sit in the same directory. Its two
  // tracks still count as one file with one OK line.
  WriteFile(sheet,
            "FILE \"sound.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
            "  TRACK 02 AUDIO\n    INDEX 01 00:00:30\n");
  // Damages the buffer in place, so sound.ape has to be written before this point.
  DamageFrame(&clip.ape, 1);
  DamageFrame(&clip.ape, 5);
  const std::string damaged = dir.Write("damaged.ape", clip.ape);
  const std::string unreadable = dir.Write("noise.ape", std::vector<uint8_t>(3000, 0x33));

  const std::string soundLine = sound + ": OK\n";
  const std::string sheetLine = sheet + ": OK\n";
  // Frames count from 0 and times are cut, not rounded, to milliseconds: with 8192 blocks a frame,
  // frame 1 starts at 8192 / 44100 = 0.18576 s, frame 5 at 40960 / 44100 = 0.92880 s.
  const std::string damagedLine = damaged + ": 2 damaged frames: 1 at 0:00.185, 5 at 0:00.928\n";
  struct Case {
    std::vector<std::string> files;
    int code;
    std::string out;
    // Text standard error must contain; empty means it must stay empty.
    const char* inErr;
  };
  // An unreadable file gets no line on standard output, only its place in the summary count.
  const Case cases[] = {
      {{sound, sheet}, 0, soundLine + sheetLine + "2 files: 2 OK, 0 damaged, 0 unreadable\n", ""},
      {{damaged, sound},
       3,
       damagedLine + soundLine + "2 files: 1 OK, 1 damaged, 0 unreadable\n",
       ""},
      {{unreadable, damaged, sound},
       1,
       damagedLine + soundLine + "3 files: 1 OK, 1 damaged, 1 unreadable\n",
       "is not an APE file"},
      {{dir.File("missing.ape")}, 1, "1 file: 0 OK, 0 damaged, 1 unreadable\n", "No such file"},
  };
  for (const Case& c : cases) {
    for (const char* jobs : {"1", "3"}) {
      std::vector<std::string> arguments = {"verify", "-j", jobs};
      arguments.insert(arguments.end(), c.files.begin(), c.files.end());
      const Outcome run = RunApehost(arguments);
      EXPECT_EQ(run.code, c.code) << c.out << run.err;
      EXPECT_EQ(run.out, c.out) << "-j " << jobs;
      if (*c.inErr == 0) {
        EXPECT_EQ(run.err, "");
      }
      // Holds trivially for an empty inErr, since find("") returns 0.
      EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
    }
  }
  // Quiet: only what is wrong.
  const Outcome quiet = RunApehost({"verify", "-q", sound, damaged});
  // Quiet drops the OK line and the summary but keeps the exit code.
  EXPECT_EQ(quiet.code, 3);
  EXPECT_EQ(quiet.out, damagedLine);
}

}  // namespace
}  // namespace apehost::test
