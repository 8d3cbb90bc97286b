// What the writing commands leave when a run goes wrong, run as the user
// runs them: an interrupted run, a full disk and a file-size limit keep the
// files they would replace and leave no temporary files; devices are written
// through and links keep being links; a cut source is told in one message;
// an interrupted split is resumed with --skip-existing; a folder that cannot
// be made is named once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "decoder/container/ApeSource.h"
#include "decoder/container/TextConversion.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using ape::test::TempDir;
using apehost::PcmSpec;
using namespace apehost::test;
namespace fs = std::filesystem;

constexpr int32_t kRate = 44100;
// Two channels of 16 bits make 4 bytes per block, which is the factor 4 wherever these tests turn
// blocks into byte offsets.
const PcmSpec kSpec{kRate, 2, 16};

void WriteWav(const std::string& path, const std::vector<uint8_t>& pcm) {
  WritePcmFile(path, "wav", kSpec, pcm);
}

// A default Limits sets no bound at all, so a test that passes nothing runs the program
// unrestricted.
struct Limits {
  rlim_t fileSize = RLIM_INFINITY;
};

Outcome Apehost(const std::vector<std::string>& arguments, const std::string& cwd,
                Limits limits = {}) {
  return Child(arguments, {.cwd = cwd, .fileSize = limits.fileSize}).Wait();
}

// Builds a cue sheet with one track per entry of starts, each given as minutes:seconds:frames. The
// number is a literal 0 followed by the index plus one, so it stays two digits wide for up to nine
// tracks: the second entry becomes TRACK 02.
std::string Sheet(const std::string& image, const std::vector<std::string>& starts) {
  std::string sheet = "FILE \"" + image + "\" WAVE\n";
  for (size_t i = 0; i < starts.size(); ++i) {
    sheet += "  TRACK 0" + std::to_string(i + 1) + " AUDIO\n    INDEX 01 " + starts[i] + "\n";
  }
  return sheet;
}

// Two minutes, so that a signal sent once the first temporary file is there
// lands well inside the run; tracks of 30, 40 and 50 seconds.
struct LongImage {
  TempDir dir;
  std::vector<uint8_t> pcm = TonePcm(120 * kRate, 5);
  // The members above are initialised first, so the folder exists and the audio is complete before
  // the two files are made from them. The start 01:10:00 is second 70, and has to agree with the
  // table in Track.
  LongImage() {
    WriteFile(dir.File("long.ape"), EncodeTone(pcm));
    WriteFile(dir.File("long.cue"), Sheet("long.ape", {"00:00:00", "00:30:00", "01:10:00"}));
  }
  // The PCM that track t (0 to 2) must decode to. The fourth entry is the end of the image, so t +
  // 1 is a valid index for the last track too. For t = 1 the range is 1,323,000 to 3,087,000
  // blocks, which is bytes 5,292,000 to 12,348,000.
  std::vector<uint8_t> Track(int t) const {
    const int64_t starts[4] = {0, 30 * kRate, 70 * kRate, 120 * kRate};
    return {pcm.begin() + starts[t] * 4, pcm.begin() + starts[t + 1] * 4};
  }
};

// In track order, so one index serves both this table and LongImage::Track. These are the names a
// split gives when neither --name nor --format is passed.
const char* kLongTracks[3] = {"01 - Track 01.flac", "02 - Track 02.flac", "03 - Track 03.flac"};

TEST(ApehostSafeOutput, AnInterruptedRunKeepsTheOldFilesAndLeavesNothingBehind) {
  LongImage image;
  const struct {
    bool split;
    int signal;
    // The shell's convention of 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM is
    // 15 and gives 143.
    int code;
  } cases[] = {
      {false, SIGINT, 130}, {false, SIGTERM, 143}, {true, SIGINT, 130}, {true, SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.split ? "split" : "decode") + " signal " + std::to_string(c.signal));
    const fs::path out = image.dir.Path() / "out";
    // Starting each case from an empty folder lets the file count at the end be compared with this
    // case's own files.
    fs::remove_all(out);
    fs::create_directory(out);
    std::vector<std::string> olds;
    if (c.split) {
      olds.assign(std::begin(kLongTracks), std::end(kLongTracks));
    } else {
      olds = {"long.flac"};
    }
    // Each old file holds its own name, so a file left under the wrong name would be noticed as
    // well as one overwritten.
    for (const std::string& name : olds) WriteFile((out / name).string(), "old " + name);
    Child child(
        c.split ? std::vector<std::string>{"split", "long.cue", "-o", "out", "-y", "-q", "-j", "2"}
                : std::vector<std::string>{"decode", "long.ape", "-o", "out/long.flac", "-y", "-q",
                                           "-j", "1"},
        {.cwd = image.dir.Path().string()});
    // The signal must wait for this: sent earlier, it could end the run before there was anything
    // to clean up, and the checks below would prove nothing.
    EXPECT_TRUE(WaitForTemporary(out, ""));
    child.Signal(c.signal);
    const Outcome run = child.Wait();
    EXPECT_EQ(run.code, c.code) << run.err;
    for (const std::string& name : olds) EXPECT_EQ(Slurp((out / name).string()), "old " + name);
    EXPECT_EQ(HiddenFiles(out), std::vector<std::string>{});
    // Counting the entries also catches a leftover with an ordinary visible name, which the check
    // for hidden files would not report.
    EXPECT_EQ(
        static_cast<size_t>(std::distance(fs::directory_iterator(out), fs::directory_iterator())),
        olds.size());
  }
}

// A small tmpfs over folder, in a mount namespace of this process's own, when
// the test may make one (root); else false.
bool MountSmallDisk(const std::string& folder, size_t bytes) {
  // The namespace has to come first, and nothing is mounted when it cannot be had.
  if (!OwnMountNamespace()) return false;
  const std::string options = "size=" + std::to_string(bytes);
  return mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TEST(ApehostSafeOutput, AFullDiskOrAFileSizeLimitKeepsTheOldFileAndSaysSo) {
  TempDir dir;
  const std::vector<uint8_t> pcm = TonePcm(10 * kRate, 3);
  WriteFile(dir.File("in.ape"), EncodeTone(pcm));
  WriteWav(dir.File("in.wav"), pcm);
  // The second track starts at 1 s. Track 1 is therefore 176,400 bytes of PCM and fits under both
  // the 204,800-byte limit and the 262,144-byte disk, while track 2 with 9 s, 1,587,600 bytes,
  // does not. That is why the split case expects its message to name track 2.
  WriteFile(dir.File("in.cue"), Sheet("in.ape", {"00:00:00", "00:01:00"}));
  const struct {
    std::vector<std::string> arguments;
    std::string written;  // as named in the message
  } cases[] = {
      {{"decode", "in.ape", "-o", "disk/out.wav", "-y"}, "disk/out.wav"},
      {{"decode", "in.ape", "-o", "disk/out.flac", "-y", "-j", "1"}, "disk/out.flac"},
      {{"encode", "in.wav", "-o", "disk/out.ape", "-y"}, "disk/out.ape"},  // the plugin's format
      {{"encode", "in.wav", "-o", "disk/out.ape", "-y", "--fast"}, "disk/out.ape"},
      {{"split", "in.cue", "-o", "disk", "-y", "--format", "wav"}, "disk/02 - Track 02.wav"},
  };
  const std::string disk = dir.File("disk");
  fs::create_directory(disk);
  bool tmpfs = false;
  // The limit pass must run first: once mounted, the small disk stays over the folder for the rest
  // of the test.
  for (const bool full : {false, true}) {
    // The assignment inside the condition is intended. It is reached in the full pass only, and
    // its result also decides whether the standard output cases run and whether there is something
    // to unmount.
    if (full && !(tmpfs = MountSmallDisk(disk, 256 * 1024))) {
      std::printf("no tmpfs can be mounted here: the file-size limit only\n");
      continue;
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back() + (full ? " full disk" : " limit"));
      // The entries are removed and not the folder, which is a mount point in the second pass.
      // Files left by the previous case would otherwise take up part of the small disk.
      for (const auto& entry : fs::directory_iterator(disk)) fs::remove_all(entry.path());
      WriteFile(dir.File(c.written), "old");
      // Only one cause acts at a time: the full-disk pass lifts the file-size limit, so the size
      // of the tmpfs alone stops the run.
      const Outcome run = Apehost(c.arguments, dir.Path().string(),
                                  full ? Limits{} : Limits{.fileSize = 200 * 1024});
      EXPECT_EQ(run.code, 1) << run.err;
      EXPECT_NE(run.err.find("cannot write " + c.written + ": no space left"), std::string::npos)
          << run.err;
      if (!full) {
        EXPECT_NE(run.err.find("file-size limit"), std::string::npos) << run.err;
      }
      EXPECT_EQ(Slurp(dir.File(c.written)), "old");
      EXPECT_EQ(HiddenFiles(disk), std::vector<std::string>{});
    }
  }
  // Standard output is written through a copy in $TMPDIR: a full one is
  // named, and nothing but the file itself reaches the stream.
  for (const char* command : {"encode in.wav", "decode in.ape --format alac"}) {
    // Without the small disk there is no full temporary folder to test with.
    if (!tmpfs) break;
    SCOPED_TRACE(command);
    for (const auto& entry : fs::directory_iterator(disk)) fs::remove_all(entry.path());
    // TMPDIR is relative to the folder entered by cd, hence the plain "disk" in the expected
    // message. The redirection goes to a file outside the small disk, so only the temporary copy
    // can run out of room. The shell creates that file even when the command fails, so it is there
    // to be read as empty.
    const Outcome run = RunShell("cd " + ShellQuote(dir.Path().string()) + " && TMPDIR=disk " +
                                 ShellQuote(ApehostPath()) + " " + command + " -o - > piped");
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("cannot write standard output (its temporary copy in disk): no space"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Slurp(dir.File("piped")), "");
    EXPECT_TRUE(fs::is_empty(disk));
  }
  // Detached before dir goes out of scope, so that the folder is no longer a mount point by then.
  if (tmpfs) umount2(disk.c_str(), MNT_DETACH);
}

TEST(ApehostSafeOutput, DevicesAreWrittenThroughAndLinksStayLinks) {
  TempDir dir;
  const std::vector<uint8_t> pcm = TonePcm(3 * kRate, 8);
  WriteFile(dir.File("in.ape"), EncodeTone(pcm));
  WriteWav(dir.File("in.wav"), pcm);
  fs::create_directory(dir.Path() / "real");
  // Nothing to replace in a device: no -y needed; like "-", WAV unless
  // --format says.
  Outcome run = Apehost({"decode", "in.ape", "-o", "/dev/null"}, dir.Path().string());
  EXPECT_EQ(run.code, 0) << run.err;
  // A pipe behind /dev/stdout.
  for (const char* format : {" --format wav", ""}) {
    SCOPED_TRACE(format);
    // Piping through cat makes standard output a pipe and not the file itself. A pipeline normally
    // reports the status of its last command, here cat, so it is the PCM comparison that shows the
    // decode worked.
    const Outcome piped =
        RunShell("cd " + ShellQuote(dir.Path().string()) + " && " + ShellQuote(ApehostPath()) +
                 " decode in.ape" + format + " -o /dev/stdout | cat > piped.wav");
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_TRUE(ReadPcmFile(dir.File("piped.wav")).pcm == pcm);
  }
  // A file without an extension still says nothing of its format.
  run = Apehost({"decode", "in.ape", "-o", "noext"}, dir.Path().string());
  EXPECT_EQ(run.code, 2) << run.err;
  // A device has no size to report, and nothing to read back.
  run = Apehost({"encode", "in.wav", "-o", "/dev/null"}, dir.Path().string());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out.find(" MB"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("%"), std::string::npos) << run.out;
  run = Apehost({"encode", "in.wav", "-o", "/dev/null", "--verify"}, dir.Path().string());
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.err.find("--verify reads the written file back"), std::string::npos) << run.err;

  const struct {
    std::vector<std::string> arguments;
    std::string link, target;  // target relative to the link's folder
  } cases[] = {
      {{"decode", "in.ape", "-o", "out.wav", "-y"}, "out.wav", "real/out.wav"},
      {{"decode", "in.ape", "-o", "new.flac"}, "new.flac", "real/new.flac"},  // dangling
      {{"encode", "in.wav", "-o", "out.ape", "-y", "-q"}, "out.ape", "real/out.ape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string target = dir.File(c.target);
    // Only the dangling case ends in its file name; the other two end in an option. It gets no old
    // target, so it has no mode to keep either.
    const bool replacing = c.arguments.back() != "new.flac";
    if (replacing) {
      WriteFile(target, "old");
      // A mode unlike the usual 0644, so that a target recreated with default permissions is told
      // apart from one whose mode was carried over.
      chmod(target.c_str(), 0640);
    }
    fs::create_symlink(c.target, dir.File(c.link));
    run = Apehost(c.arguments, dir.Path().string());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(dir.File(c.link)));
    EXPECT_EQ(fs::read_symlink(dir.File(c.link)), c.target);
    if (c.arguments[0] == "decode") {
      EXPECT_TRUE(ReadPcmFile(target).pcm == pcm);
    } else {
      // Searching backwards from position 0 can match only at the very start, so this asks whether
      // the file begins with those four characters.
      EXPECT_NE(Slurp(target).rfind("MAC ", 0), std::string::npos);
    }
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    if (replacing) {
      EXPECT_EQ(info.st_mode & 0777, 0640u);
    }
  }
  EXPECT_EQ(HiddenFiles(dir.Path()), std::vector<std::string>{});
}

TEST(ApehostSafeOutput, ATruncatedSourceSaysHowMuchAudioIsMissing) {
  TempDir dir;
  // Frames of one second; the file cut inside frame 7 of 10 (and a bit).
  const int32_t blocks = 10 * kRate + 1234;
  const std::vector<uint8_t> pcm = TonePcm(blocks, 4);
  std::vector<uint8_t> image = EncodeTone(pcm, kRate);
  WriteFile(dir.File("whole.ape"), image);
  int32_t frame7 = 0;
  {
    ape::WideText name(ape::AnsiToWide(dir.File("whole.ape").c_str()));
    ape::ErrorCode rc = ape::ErrorCode::Ok;
    ape::ApeSource source(&rc, name.get());
    ASSERT_EQ(rc, ape::ErrorCode::Ok);
    // The byte offset at which frame 7 starts. The image in memory has the same bytes as the file,
    // so the offset serves to cut it: frames 0 to 6 stay whole and 100 bytes of frame 7 remain.
    frame7 = static_cast<int32_t>(source.GetInfo(ape::InfoKey::SeekByte, 7));
  }
  image.resize(static_cast<size_t>(frame7) + 100);
  WriteFile(dir.File("cut.ape"), image);
  WriteFile(dir.File("cut.cue"), Sheet("cut.ape", {"00:00:00", "00:05:00"}));
  // Frames 7 to 10: 3 s and 1234 blocks.
  const std::string message =
      "cut.ape is truncated: the last 0:03.027 of audio are missing and were written as silence";
  const struct {
    std::vector<std::string> arguments;
    std::string output;
  } cases[] = {
      {{"decode", "cut.ape", "-o", "one.wav", "-j", "1"}, "one.wav"},
      {{"decode", "cut.ape", "-o", "four.wav", "-j", "4"}, "four.wav"},
      {{"split", "cut.cue", "--format", "wav", "-o", "tracks"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    const Outcome run = Apehost(c.arguments, dir.Path().string());
    EXPECT_EQ(run.code, 3) << run.err;
    EXPECT_EQ(Count(run.err, message), 1u) << run.err;
    // The frames past the end are in that message, not one line each.
    EXPECT_EQ(run.err.find("frame 8"), std::string::npos) << run.err;
    if (!c.output.empty()) {
      const std::vector<uint8_t> got = ReadPcmFile(dir.File(c.output)).pcm;
      // This must stop the test when it fails, since the comparison below reads 1,234,800 bytes
      // from got without checking its length.
      ASSERT_EQ(got.size(), pcm.size());
      EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + 7 * kRate * 4, got.begin()));
      // Frame 7 is silent from its first block, although some of its bytes were still in the file.
      EXPECT_TRUE(
          std::all_of(got.begin() + 7 * kRate * 4, got.end(), [](uint8_t b) { return b == 0; }));
    }
  }
}

TEST(ApehostSafeOutput, SkipExistingResumesAnInterruptedSplit) {
  LongImage image;
  const fs::path out = image.dir.Path() / "out";
  // One track at a time: stopped while the second is written.
  Child child({"split", "long.cue", "-o", "out", "-q", "-j", "1"},
              {.cwd = image.dir.Path().string()});
  // With one job the tracks are written in turn, so a temporary file for track 2 means that track
  // 1 is finished.
  EXPECT_TRUE(WaitForTemporary(out, "02"));
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait().code, 130);
  // The copy below needs track 1 as its source, so there is no point in going on without it.
  ASSERT_TRUE(fs::exists(out / kLongTracks[0]));
  ASSERT_FALSE(fs::exists(out / kLongTracks[1]));
  // A track 3 that decodes but is too short: rewritten.
  fs::copy_file(out / kLongTracks[0], out / kLongTracks[2]);
  // Inode and modification time together show that track 1 was left alone: replacing it by a
  // rename would change the first, rewriting it in place the second.
  struct stat before {};
  ASSERT_EQ(stat((out / kLongTracks[0]).c_str(), &before), 0);

  // No -y is given, although the short track 3 is in the way: --skip-existing alone must be enough
  // to replace it. The one file counted as kept is track 1.
  const Outcome run =
      Apehost({"split", "long.cue", "-o", "out", "--skip-existing"}, image.dir.Path().string());
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("1 of them complete already and kept"), std::string::npos) << run.out;
  struct stat after {};
  ASSERT_EQ(stat((out / kLongTracks[0]).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  for (int t = 0; t < 3; ++t)
    EXPECT_TRUE(ReadPcmFile((out / kLongTracks[t]).string()).pcm == image.Track(t)) << t;
  EXPECT_EQ(HiddenFiles(out), std::vector<std::string>{});
}

TEST(ApehostSafeOutput, AFolderThatCannotBeMadeIsNamedOnce) {
  TempDir dir;
  WriteFile(dir.File("in.ape"), EncodeTone(TonePcm(3 * kRate, 1)));
  WriteFile(dir.File("in.cue"), Sheet("in.ape", {"00:00:00", "00:01:00", "00:02:00"}));
  // A plain file where a folder is needed makes creating anything below it fail, even for root.
  // The first case puts the output folder itself below it, the second a folder that comes from the
  // slash in --name.
  WriteFile(dir.File("blocker"), "a file");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"split", "in.cue", "-o", "blocker/tracks"},
        std::vector<std::string>{"split", "in.cue", "-o", "blocker", "--name", "%n/%t"}}) {
    SCOPED_TRACE(arguments.back());
    const Outcome run = Apehost(arguments, dir.Path().string());
    EXPECT_EQ(run.code, 1);
    // The sheet has three tracks, so a failure reported per track would be counted three times
    // here.
    EXPECT_EQ(Count(run.err, "apehost: error:"), 1u) << run.err;
    EXPECT_NE(run.err.find("cannot make the folder blocker/"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(": Not a directory"), std::string::npos) << run.err;
  }
}

}  // namespace
