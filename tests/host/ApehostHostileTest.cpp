// Hostile conditions that are not bytes, for the writing and reading
// commands run as the user runs them: a folder that cannot be written, a
// source cut while it is read, SIGTERM in the middle of an encode, a folder
// or a FIFO where the output file should go, and too little memory. Each
// ends with a message and a non-zero status (or, for the FIFO, with the
// audio written through), keeps the file it would replace and leaves no
// partial file under the final name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/host/HostTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using ape::test::TempDir;
using namespace apehost::test;
namespace fs = std::filesystem;

constexpr int32_t kRate = 44100;

void WriteApe(const std::string& path, const std::vector<uint8_t>& pcm) {
  WriteFile(path, EncodeTone(pcm, kRate));
}

void WriteWav(const std::string& path, const std::vector<uint8_t>& pcm) {
  WritePcmFile(path, "wav", {kRate, 2, 16}, pcm);
}

// Everything below folder, names relative to it.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool AnyHidden(const fs::path& folder) { return !HiddenFiles(folder).empty(); }

Outcome Apehost(const std::vector<std::string>& arguments, const std::string& cwd,
                rlim_t memory = 0) {
  return Child(arguments, {.cwd = cwd, .memory = memory}).Wait();
}

// A read-only folder even for root: a read-only tmpfs in a mount namespace of
// this process's own when it may make one, else the folder's mode.
bool MakeUnwritable(const std::string& folder) {
  if (geteuid() != 0) return chmod(folder.c_str(), 0555) == 0;
  return OwnMountNamespace() && mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
}

TEST(ApehostHostile, AFolderThatCannotBeWrittenIsNamedAndLeftAsItWas) {
  TempDir dir;
  const std::vector<uint8_t> pcm = TonePcm(2 * kRate, 1);
  WriteApe(dir.File("in.ape"), pcm);
  WriteWav(dir.File("in.wav"), pcm);
  WriteFile(dir.File("in.cue"),
            "FILE \"in.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
            "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n");
  const std::string locked = dir.File("locked");
  fs::create_directory(locked);
  if (!MakeUnwritable(locked)) GTEST_SKIP() << "no read-only folder can be made here";
  const std::vector<std::string> cases[] = {
      {"decode", "in.ape", "-o", "locked/out.wav"},
      {"decode", "in.ape", "-o", "locked/out.flac", "-j", "2"},
      {"encode", "in.wav", "-o", "locked/out.ape"},
      {"split", "in.cue", "-o", "locked", "--format", "wav"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(arguments[0] + " " + arguments[3]);
    const Outcome run = Apehost(arguments, dir.Path().string());
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("locked"), std::string::npos) << run.err;
    EXPECT_EQ(Listing(locked), std::vector<std::string>{});
  }
  umount2(locked.c_str(), MNT_DETACH);
}

// Two minutes of audio, so that a run is caught in its middle.
struct LongInput {
  TempDir dir;
  std::vector<uint8_t> pcm = TonePcm(120 * kRate, 5);
};

// Cut while it is read, by each reading command (decode on either road):
// the cut is told once, as a truncation, not frame by frame, and no file
// under a final name holds what was read past it.
TEST(ApehostHostile, ASourceCutWhileItIsReadIsToldOnceAndWritesNothing) {
  LongInput input;
  const std::string source = input.dir.File("long.ape");
  const fs::path out = input.dir.Path() / "out";
  fs::create_directory(out);
  // Four tracks of 30 s: the first lies before the cut.
  constexpr int kTracks = 4;
  std::string sheet = "FILE \"long.ape\" WAVE\n";
  for (int t = 0; t < kTracks; ++t) {
    sheet += "  TRACK 0" + std::to_string(t + 1) + " AUDIO\n    INDEX 01 0" +
             std::to_string(t / 2) + ":" + (t % 2 ? "30" : "00") + ":00\n";
  }
  WriteFile(input.dir.File("long.cue"), sheet);
  const std::vector<std::string> trackFiles{"01.wav", "02.wav", "03.wav", "04.wav"};
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> outputs;  // in out/, "old" before the run
    int code;
  };
  const Case cases[] = {
      {{"decode", "long.ape", "-o", "out/long.flac", "-y", "-q", "-j", "1"}, {"long.flac"}, 1},
      {{"decode", "long.ape", "-o", "out/long.flac", "-y", "-q", "-j", "4"}, {"long.flac"}, 1},
      {{"split", "long.cue", "-o", "out", "--format", "wav", "--name", "%n", "-y", "-q"},
       trackFiles,
       1},
      // What verify finds is a truncated file.
      {{"verify", "long.ape", "-q", "-j", "1"}, {}, 3},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.arguments) line += a + " ";
    SCOPED_TRACE(line);
    WriteApe(source, input.pcm);
    const auto whole = fs::file_size(source);
    for (const std::string& name : c.outputs) WriteFile((out / name).string(), "old");
    Child child(c.arguments, {.cwd = input.dir.Path().string()});
    const bool reading = c.outputs.empty()
                             ? WaitForReading(child.Pid(), source, static_cast<int64_t>(whole / 10))
                             : WaitForTemporary(out);
    if (!reading) FAIL() << child.Wait().err;
    ASSERT_EQ(truncate(source.c_str(), static_cast<off_t>(whole / 3)), 0);
    const Outcome run = child.Wait();
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    // Verify tells on standard output, the others on standard error.
    const std::string told = run.out + run.err;
    const std::string truncated = "long.ape is truncated";
    const size_t at = told.find(truncated);
    EXPECT_NE(at, std::string::npos) << told;
    EXPECT_EQ(told.find("truncated", at + truncated.size()), std::string::npos) << told;
    EXPECT_NE(told.find("cut short while it was read"), std::string::npos) << told;
    EXPECT_EQ(told.find("damaged"), std::string::npos) << told;
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    EXPECT_FALSE(AnyHidden(out)) << told;
    // Each output is the old file, or (a track read before the cut) whole.
    bool kept = false;
    for (size_t t = 0; t < c.outputs.size(); ++t) {
      const std::string path = (out / c.outputs[t]).string();
      if (Slurp(path) == "old") {
        kept = true;
        continue;
      }
      ASSERT_EQ(c.arguments[0], "split") << path;
      const size_t bytes = static_cast<size_t>(30 * kRate) * 4;
      EXPECT_TRUE(ReadPcmFile(path).pcm ==
                  std::vector<uint8_t>(input.pcm.begin() + static_cast<ptrdiff_t>(t * bytes),
                                       input.pcm.begin() + static_cast<ptrdiff_t>((t + 1) * bytes)))
          << path;
    }
    EXPECT_TRUE(kept || c.outputs.empty());
  }
}

TEST(ApehostHostile, SigtermDuringAnEncodeKeepsTheOldFile) {
  LongInput input;
  WriteWav(input.dir.File("long.wav"), input.pcm);
  const fs::path out = input.dir.Path() / "out";
  fs::create_directory(out);
  for (const char* fast : {"", "--fast"}) {
    SCOPED_TRACE(fast);
    WriteFile((out / "long.ape").string(), "old");
    std::vector<std::string> arguments{"encode", "long.wav", "-o", "out/long.ape", "-y", "-q"};
    if (*fast) arguments.push_back(fast);
    Child child(arguments, {.cwd = input.dir.Path().string()});
    ASSERT_TRUE(WaitForTemporary(out));
    child.Signal(SIGTERM);
    const Outcome run = child.Wait();
    EXPECT_EQ(run.code, 143) << run.err;
    EXPECT_EQ(Slurp((out / "long.ape").string()), "old");
    EXPECT_EQ(Listing(out), std::vector<std::string>{"long.ape"});
  }
}

// A folder given as the output takes the file; a folder standing where the
// file would go is not replaced, even with -y.
TEST(ApehostHostile, AFolderInPlaceOfTheOutputFileIsKept) {
  TempDir dir;
  const std::vector<uint8_t> pcm = TonePcm(kRate, 2);
  WriteApe(dir.File("in.ape"), pcm);
  WriteWav(dir.File("in.wav"), pcm);
  const std::string folder = dir.File("taken");
  fs::create_directory(folder);
  Outcome run =
      Apehost({"decode", "in.ape", "-o", "taken", "--format", "wav"}, dir.Path().string());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(ReadPcmFile(dir.File("taken/in.wav")).pcm == pcm);
  fs::remove(dir.File("taken/in.wav"));

  for (const char* name : {"in.wav", "in.flac", "in.ape"})
    fs::create_directory(folder + "/" + name);
  WriteFile(dir.File("taken/in.wav/keep.txt"), "kept");
  const std::vector<std::string> cases[] = {
      {"decode", "in.ape", "-o", "taken", "--format", "wav", "-y"},
      {"decode", "in.ape", "-o", "taken", "--format", "flac", "-y"},
      {"encode", "in.wav", "-o", "taken", "-y"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::string line;
    for (const std::string& a : arguments) line += a + " ";
    SCOPED_TRACE(line);
    run = Apehost(arguments, dir.Path().string());
    EXPECT_NE(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("taken"), std::string::npos) << run.err;
    EXPECT_EQ(Listing(folder),
              (std::vector<std::string>{"in.ape", "in.flac", "in.wav", "in.wav/keep.txt"}));
    EXPECT_EQ(Slurp(dir.File("taken/in.wav/keep.txt")), "kept");
    EXPECT_FALSE(AnyHidden(dir.Path()));
  }
}

TEST(ApehostHostile, AFifoIsWrittenThroughAndStaysAFifo) {
  TempDir dir;
  const std::vector<uint8_t> pcm = TonePcm(3 * kRate, 3);
  WriteApe(dir.File("in.ape"), pcm);
  const std::string fifo = dir.File("pipe.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string received;
  std::thread reader([&] { received = Slurp(fifo); });
  const Outcome run =
      Apehost({"decode", "in.ape", "--format", "wav", "-o", "pipe.wav"}, dir.Path().string());
  reader.join();
  EXPECT_EQ(run.code, 0) << run.err;
  struct stat info {};
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  WriteFile(dir.File("received.wav"), received);
  EXPECT_TRUE(ReadPcmFile(dir.File("received.wav")).pcm == pcm);
  EXPECT_FALSE(AnyHidden(dir.Path()));
}

// Address-space limits from where the program cannot start to where it has
// room: allocations then fail at every stage of a run. The sanitizers need
// far more address space than any limit here, so only the plain build runs it.
TEST(ApehostHostile, TooLittleMemoryEndsCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limits here";
#endif
#endif
  TempDir dir;
  const std::vector<uint8_t> pcm = TonePcm(20 * kRate, 4);
  WriteApe(dir.File("in.ape"), pcm);
  WriteWav(dir.File("in.wav"), pcm);
  const struct {
    std::vector<std::string> arguments;
    std::string output;
  } cases[] = {
      {{"decode", "in.ape", "-o", "out/out.flac", "-y", "-q"}, "out/out.flac"},
      {{"encode", "in.wav", "-o", "out/out.ape", "-y", "-q"}, "out/out.ape"},
  };
  for (const auto& c : cases) {
    int failed = 0, succeeded = 0;
    for (rlim_t mib = 16; mib <= 1024; mib += mib / 4) {
      SCOPED_TRACE(c.arguments[0] + " with " + std::to_string(mib) + " MiB");
      fs::remove_all(dir.Path() / "out");
      fs::create_directory(dir.Path() / "out");
      WriteFile(dir.File(c.output), "old");
      const Outcome run = Apehost(c.arguments, dir.Path().string(), mib << 20);
      // Never killed by a signal (a crash).
      EXPECT_EQ(run.signal, 0) << run.err;
      EXPECT_FALSE(AnyHidden(dir.Path() / "out")) << run.err;
      if (run.code == 0) {
        ++succeeded;
        EXPECT_NE(Slurp(dir.File(c.output)), "old");
      } else {
        ++failed;
        EXPECT_FALSE(run.err.empty());
        EXPECT_EQ(Slurp(dir.File(c.output)), "old") << run.err;
      }
    }
    EXPECT_GT(failed, 0) << "no limit was low enough";
    EXPECT_GT(succeeded, 0) << "no limit was high enough";
  }
}

}  // namespace
