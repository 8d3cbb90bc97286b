// What the writing commands leave when a run goes wrong, run as the user
// runs them: an interrupted run, a full disk and a file-size limit keep the
// files they would replace and leave no temporary files; devices are written
// through and links keep being links; a cut source is told in one message;
// an interrupted split is resumed with --skip-existing; a folder that cannot
// be made is named once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/TextConversion.h"
#include "host/apehost/PcmIo.h"
#include "tests/support/TempDir.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using ape::test::TempDir;
using apehost::PcmSpec;
namespace fs = std::filesystem;

constexpr int32_t kRate = 44100;
const PcmSpec kSpec{kRate, 2, 16};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Spill(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A tone with some noise: the FLAC encoder has work to do on it.
std::vector<uint8_t> MakePcm(int32_t blocks, uint32_t seed) {
  std::vector<uint8_t> pcm;
  pcm.reserve(static_cast<size_t>(blocks) * 4);
  for (int32_t i = 0; i < blocks; ++i) {
    for (int c = 0; c < 2; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const auto v = static_cast<int16_t>(9000 * std::sin(i * (0.01 + 0.002 * c)) +
                                          static_cast<int32_t>(seed >> 20) % 800);
      pcm.push_back(static_cast<uint8_t>(v));
      pcm.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return pcm;
}

std::vector<uint8_t> EncodeApe(const std::vector<uint8_t>& pcm, int32_t blocksPerFrame = 0) {
  ape::enc::EncodeOptions options;
  options.level = 1000;
  options.blocksPerFrame = blocksPerFrame;
  std::vector<uint8_t> image;
  EXPECT_EQ(ape::enc::EncodeToMemory({kRate, 16, 2}, pcm.data(), pcm.size(), options, &image),
            ape::ErrorCode::Ok);
  return image;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  Spill(path, std::string(bytes.begin(), bytes.end()));
}

void WriteWav(const std::string& path, const std::vector<uint8_t>& pcm) {
  std::string error;
  auto writer = apehost::PcmWriter::Open(path, "wav", kSpec, {}, &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(writer->Write(pcm.data(), pcm.size(), &error)) << error;
  ASSERT_TRUE(writer->Close(&error)) << error;
}

std::vector<uint8_t> ReadPcm(const std::string& path) {
  av_log_set_level(AV_LOG_QUIET);
  std::string error;
  auto reader = apehost::PcmReader::Open(path, "", nullptr, &error);
  std::vector<uint8_t> pcm;
  if (!reader) return pcm;
  for (bool finished = false; !finished;) {
    if (!reader->Read(pcm, 65536, &finished, &error)) break;
  }
  return pcm;
}

// Hidden names in folder: temporary files left behind.
std::vector<std::string> HiddenFiles(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(entry.path().string());
  }
  return names;
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

struct Limits {
  rlim_t fileSize = RLIM_INFINITY;
};

// apehost started in cwd with its output in files, signals at their defaults.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const std::string& cwd, Limits limits = {}) {
    const char* build = std::getenv("APE_BUILD_DIR");
    const std::string program =
        std::string(build != nullptr ? build : ".") + "/host/apehost/apehost";
    out_ = scratch_.File("out");
    err_ = scratch_.File("err");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(120);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int none = open("/dev/null", O_RDONLY);
      dup2(none, 0);
      dup2(out, 1);
      dup2(err, 2);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      signal(SIGXFSZ, SIG_IGN);
      if (limits.fileSize != RLIM_INFINITY) {
        const rlimit limit{limits.fileSize, limits.fileSize};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      execv(pointers[0], pointers.data());
      _exit(121);
    }
  }
  void Signal(int number) const { kill(pid_, number); }
  Outcome Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    Outcome outcome;
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    outcome.out = Slurp(out_);
    outcome.err = Slurp(err_);
    return outcome;
  }

 private:
  TempDir scratch_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

Outcome Apehost(const std::vector<std::string>& arguments, const std::string& cwd,
                Limits limits = {}) {
  return Child(arguments, cwd, limits).Wait();
}

// Polls folder (and below) for a hidden file whose name starts with "." +
// prefix; false after a few seconds.
bool WaitForTemporary(const fs::path& folder, const std::string& prefix) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    for (const std::string& path : HiddenFiles(folder)) {
      if (fs::path(path).filename().string().rfind("." + prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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
  std::vector<uint8_t> pcm = MakePcm(120 * kRate, 5);
  LongImage() {
    WriteBytes(dir.File("long.ape"), EncodeApe(pcm));
    Spill(dir.File("long.cue"), Sheet("long.ape", {"00:00:00", "00:30:00", "01:10:00"}));
  }
  std::vector<uint8_t> Track(int t) const {
    const int64_t starts[4] = {0, 30 * kRate, 70 * kRate, 120 * kRate};
    return {pcm.begin() + starts[t] * 4, pcm.begin() + starts[t + 1] * 4};
  }
};

const char* kLongTracks[3] = {"01 - Track 01.flac", "02 - Track 02.flac", "03 - Track 03.flac"};

TEST(ApehostSafeOutput, AnInterruptedRunKeepsTheOldFilesAndLeavesNothingBehind) {
  LongImage image;
  const struct {
    bool split;
    int signal;
    int code;
  } cases[] = {
      {false, SIGINT, 130}, {false, SIGTERM, 143}, {true, SIGINT, 130}, {true, SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.split ? "split" : "decode") + " signal " + std::to_string(c.signal));
    const fs::path out = image.dir.Path() / "out";
    fs::remove_all(out);
    fs::create_directory(out);
    std::vector<std::string> olds;
    if (c.split) {
      olds.assign(std::begin(kLongTracks), std::end(kLongTracks));
    } else {
      olds = {"long.flac"};
    }
    for (const std::string& name : olds) Spill((out / name).string(), "old " + name);
    Child child(
        c.split ? std::vector<std::string>{"split", "long.cue", "-o", "out", "-y", "-q", "-j", "2"}
                : std::vector<std::string>{"decode", "long.ape", "-o", "out/long.flac", "-y", "-q",
                                           "-j", "1"},
        image.dir.Path().string());
    EXPECT_TRUE(WaitForTemporary(out, ""));
    child.Signal(c.signal);
    const Outcome run = child.Wait();
    EXPECT_EQ(run.code, c.code) << run.err;
    for (const std::string& name : olds) EXPECT_EQ(Slurp((out / name).string()), "old " + name);
    EXPECT_EQ(HiddenFiles(out), std::vector<std::string>{});
    EXPECT_EQ(
        static_cast<size_t>(std::distance(fs::directory_iterator(out), fs::directory_iterator())),
        olds.size());
  }
}

// A small tmpfs over folder, in a mount namespace of this process's own, when
// the test may make one (root); else false.
bool MountSmallDisk(const std::string& folder, size_t bytes) {
  static const bool unshared = [] {
    return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  if (!unshared) return false;
  const std::string options = "size=" + std::to_string(bytes);
  return mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TEST(ApehostSafeOutput, AFullDiskOrAFileSizeLimitKeepsTheOldFileAndSaysSo) {
  TempDir dir;
  const std::vector<uint8_t> pcm = MakePcm(10 * kRate, 3);
  WriteBytes(dir.File("in.ape"), EncodeApe(pcm));
  WriteWav(dir.File("in.wav"), pcm);
  Spill(dir.File("in.cue"), Sheet("in.ape", {"00:00:00", "00:01:00"}));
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
  for (const bool full : {false, true}) {
    if (full && !(tmpfs = MountSmallDisk(disk, 256 * 1024))) {
      std::printf("no tmpfs can be mounted here: the file-size limit only\n");
      continue;
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back() + (full ? " full disk" : " limit"));
      for (const auto& entry : fs::directory_iterator(disk)) fs::remove_all(entry.path());
      Spill(dir.File(c.written), "old");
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
  if (tmpfs) umount2(disk.c_str(), MNT_DETACH);
}

TEST(ApehostSafeOutput, DevicesAreWrittenThroughAndLinksStayLinks) {
  TempDir dir;
  const std::vector<uint8_t> pcm = MakePcm(3 * kRate, 8);
  WriteBytes(dir.File("in.ape"), EncodeApe(pcm));
  WriteWav(dir.File("in.wav"), pcm);
  fs::create_directory(dir.Path() / "real");
  // Nothing to replace in a device: no -y needed.
  Outcome run =
      Apehost({"decode", "in.ape", "--format", "wav", "-o", "/dev/null"}, dir.Path().string());
  EXPECT_EQ(run.code, 0) << run.err;
  // A pipe behind /dev/stdout.
  const std::string command =
      "cd '" + dir.Path().string() + "' && '" + std::getenv("APE_BUILD_DIR") +
      "/host/apehost/apehost' decode in.ape --format wav -o /dev/stdout " + "| cat > piped.wav";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(ReadPcm(dir.File("piped.wav")) == pcm);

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
    const bool replacing = c.arguments.back() != "new.flac";
    if (replacing) {
      Spill(target, "old");
      chmod(target.c_str(), 0640);
    }
    fs::create_symlink(c.target, dir.File(c.link));
    run = Apehost(c.arguments, dir.Path().string());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(dir.File(c.link)));
    EXPECT_EQ(fs::read_symlink(dir.File(c.link)), c.target);
    if (c.arguments[0] == "decode") {
      EXPECT_TRUE(ReadPcm(target) == pcm);
    } else {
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
  const std::vector<uint8_t> pcm = MakePcm(blocks, 4);
  std::vector<uint8_t> image = EncodeApe(pcm, kRate);
  WriteBytes(dir.File("whole.ape"), image);
  int32_t frame7 = 0;
  {
    ape::WideText name(ape::AnsiToWide(dir.File("whole.ape").c_str()));
    ape::ErrorCode rc = ape::ErrorCode::Ok;
    ape::ApeSource source(&rc, name.get());
    ASSERT_EQ(rc, ape::ErrorCode::Ok);
    frame7 = static_cast<int32_t>(source.GetInfo(ape::InfoKey::SeekByte, 7));
  }
  image.resize(static_cast<size_t>(frame7) + 100);
  WriteBytes(dir.File("cut.ape"), image);
  Spill(dir.File("cut.cue"), Sheet("cut.ape", {"00:00:00", "00:05:00"}));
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
      const std::vector<uint8_t> got = ReadPcm(dir.File(c.output));
      ASSERT_EQ(got.size(), pcm.size());
      EXPECT_TRUE(std::equal(pcm.begin(), pcm.begin() + 7 * kRate * 4, got.begin()));
      EXPECT_TRUE(
          std::all_of(got.begin() + 7 * kRate * 4, got.end(), [](uint8_t b) { return b == 0; }));
    }
  }
}

TEST(ApehostSafeOutput, SkipExistingResumesAnInterruptedSplit) {
  LongImage image;
  const fs::path out = image.dir.Path() / "out";
  // One track at a time: stopped while the second is written.
  Child child({"split", "long.cue", "-o", "out", "-q", "-j", "1"}, image.dir.Path().string());
  EXPECT_TRUE(WaitForTemporary(out, "02"));
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait().code, 130);
  ASSERT_TRUE(fs::exists(out / kLongTracks[0]));
  ASSERT_FALSE(fs::exists(out / kLongTracks[1]));
  // A track 3 that decodes but is too short: rewritten.
  fs::copy_file(out / kLongTracks[0], out / kLongTracks[2]);
  struct stat before {};
  ASSERT_EQ(stat((out / kLongTracks[0]).c_str(), &before), 0);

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
    EXPECT_TRUE(ReadPcm((out / kLongTracks[t]).string()) == image.Track(t)) << t;
  EXPECT_EQ(HiddenFiles(out), std::vector<std::string>{});
}

TEST(ApehostSafeOutput, AFolderThatCannotBeMadeIsNamedOnce) {
  TempDir dir;
  WriteBytes(dir.File("in.ape"), EncodeApe(MakePcm(3 * kRate, 1)));
  Spill(dir.File("in.cue"), Sheet("in.ape", {"00:00:00", "00:01:00", "00:02:00"}));
  Spill(dir.File("blocker"), "a file");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"split", "in.cue", "-o", "blocker/tracks"},
        std::vector<std::string>{"split", "in.cue", "-o", "blocker", "--name", "%n/%t"}}) {
    SCOPED_TRACE(arguments.back());
    const Outcome run = Apehost(arguments, dir.Path().string());
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(Count(run.err, "apehost: error:"), 1u) << run.err;
    EXPECT_NE(run.err.find("cannot make the folder blocker/"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(": Not a directory"), std::string::npos) << run.err;
  }
}

}  // namespace
