// The commands that need no FFmpeg muxer or demuxer start without loading
// FFmpeg: the dynamic loader's own record of what it loaded says so. The
// commands that need it still load it (so the record is read right).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/HostTestSupport.h"
#include "tests/support/TempDir.h"

namespace apehost::test {
namespace {

class ApehostStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.File("tone.ape"), EncodeTone(TonePcm(44100 * 3, 7)));
    WriteFile(dir_.File("disc.cue"),
              std::string("FILE \"tone.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                          "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n"));
  }

  // The loader's record of one run (LD_DEBUG=files: the objects loaded),
  // after the run succeeded.
  std::string Loaded(const std::string& arguments, const std::string& what = "files") {
    const std::string log = dir_.File("ld-" + std::to_string(++runs_));
    const Outcome run = RunShell("cd " + ShellQuote(dir_.Path().string()) + " && LD_DEBUG=" + what +
                                 " LD_DEBUG_OUTPUT=" + ShellQuote(log) + " " +
                                 ShellQuote(APEHOST_PATH) + " " + arguments);
    EXPECT_EQ(run.code, 0) << arguments << "\n" << run.Describe();
    std::string objects;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      if (entry.path().filename().string().rfind("ld-" + std::to_string(runs_) + ".", 0) == 0)
        objects += Slurp(entry.path().string());
    }
    EXPECT_NE(objects.find("file="), std::string::npos) << "the loader kept no record";
    return objects;
  }

  static bool LoadsFfmpeg(const std::string& objects) {
    for (const char* name : {"libavformat", "libavcodec", "libavutil", "libswresample",
                             "libebur128", "apehost_media"}) {
      if (objects.find(name) != std::string::npos) return true;
    }
    return false;
  }

  ape::test::TempDir dir_;
  int runs_ = 0;
};

TEST_F(ApehostStartup, LightCommandsLoadNoFfmpeg) {
  const std::vector<std::string> light = {
      "--help",
      "help decode",
      "encode --help",
      "split --help",
      "info tone.ape",
      "info --json 'disc.cue|2'",
      "verify tone.ape",
      "verify -j 1 disc.cue",
      "decode tone.ape -o out.wav",
      "decode -j 1 tone.ape -o one.wav",
      "decode 'disc.cue|1' -o track.wav",
      "decode tone.ape --start 1 -o - --format raw > out.raw",
      "decode tone.ape -o - > stdout.wav",
      "formats --kernels --cpu scalar",
      "formats",
      // A module named must load, and so it does, FFmpeg still unloaded.
      "--plugin '" APE_PLUGIN_MODULE "' info tone.ape",
  };
  for (const std::string& arguments : light) {
    const std::string objects = Loaded(arguments);
    EXPECT_FALSE(LoadsFfmpeg(objects)) << arguments;
  }
}

TEST_F(ApehostStartup, HeavyCommandsStillLoadIt) {
  for (const std::string& arguments :
       {std::string("decode tone.ape -o out.flac"), std::string("encode out.flac -o again.ape"),
        std::string("decode -j 1 tone.ape -o out2.wav --plugin ") + "'" APE_PLUGIN_MODULE "'"}) {
    EXPECT_TRUE(LoadsFfmpeg(Loaded(arguments))) << arguments;
  }
}

// An empty run-path entry means the current folder: a library planted in the
// folder a user runs apehost from would be loaded. Every path the loader
// tries, for the program, the modules and FFmpeg, is absolute.
TEST_F(ApehostStartup, LibrariesAreNeverSearchedInTheCurrentFolder) {
  for (const std::string& arguments :
       {std::string("info tone.ape"), std::string("decode tone.ape -o searched.flac"),
        std::string("--plugin '" APE_PLUGIN_MODULE "' info tone.ape")}) {
    const std::string record = Loaded(arguments, "libs");
    size_t at = 0;
    int tried = 0;
    while ((at = record.find("trying file=", at)) != std::string::npos) {
      at += 12;
      ++tried;
      EXPECT_EQ(record[at], '/') << arguments << ": "
                                 << record.substr(at, record.find('\n', at) - at);
    }
    EXPECT_GT(tried, 0) << arguments << ": the loader kept no record of its search";
  }
}

}  // namespace
}  // namespace apehost::test
