// apehost by the conventions of flac, sox and shnsplit, run as a user runs
// it: "-" for the standard streams, PCM and FLAC on a pipe read to the end by
// flac, sox and FFmpeg, batch decoding, one time syntax, errors that help,
// and the same wording and layout in every command. Each case is a shell
// line in a folder of fixtures, its exit status, what it says on standard
// error and what it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/TextConversion.h"
#include "host/apehost/OggVendor.h"
#include "host/apehost/PcmIo.h"
#include "host/apehost/WriterSupport.h"
#include "tests/host/ReadingTestSupport.h"
#include "tests/support/TempDir.h"

namespace apehost::test {
namespace {

namespace fs = std::filesystem;
using ape::enc::PcmFormat;

// A program the pipes need. Skipped with a message when it is missing,
// except under CI, where that is a failure.
bool HaveTool(const char* name) {
  if (RunShell(std::string("command -v ") + name).code == 0) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << name << " is not installed (scripts/deps.sh installs it)";
  }
  return false;
}
#define REQUIRE_TOOLS(...)                                                                 \
  for (const char* tool : {__VA_ARGS__}) {                                                 \
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed; run scripts/deps.sh"; \
  }

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The folder every case runs in: a.ape (16-bit stereo, 100000 blocks, a bit
// over two seconds), b.ape, its WAV, FLAC and raw forms, a damaged, a cut
// and a text file, a sheet over a.ape, and tmp/ as $TMPDIR.
struct Folder {
  ape::test::TempDir dir;
  Clip a = MakeClip({44100, 16, 2}, 100000);
  Clip b = MakeClip({44100, 16, 2}, 30000, 2000, 8192, 7);

  Folder() {
    dir.Write("a.ape", a.ape);
    dir.Write("b.ape", b.ape);
    std::vector<uint8_t> bad = a.ape;
    DamageFrame(&bad, 3);
    dir.Write("bad.ape", bad);
    dir.Write("cut.ape", std::vector<uint8_t>(a.ape.begin(), a.ape.begin() + a.ape.size() / 2));
    dir.Write("a.raw", a.pcm);
    dir.Write("text.ape", std::vector<uint8_t>(2000, 'x'));
    WritePcm("a.wav", "wav", a);
    WritePcm("a.flac", "flac", a);
    WritePcm("b.wav", "wav", b);
    WriteFile(File("album.cue"),
              "PERFORMER \"Band\"\nTITLE \"Disc\"\nFILE \"a.ape\" WAVE\n"
              "  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
              "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 01 00:01:00\n");
    WriteFile(File("untitled.cue"),
              "FILE \"a.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
    fs::create_directory(dir.Path() / "tmp");
  }

  void WritePcm(const std::string& name, const std::string& format, const Clip& clip) {
    WritePcmFile(File(name), format,
                 {clip.format.sampleRate, clip.format.channels, clip.format.bitsPerSample},
                 clip.pcm);
  }

  std::string File(const std::string& name) const { return dir.File(name); }

  // line in the folder, with $A the apehost of this build and tmp/ for
  // temporary files.
  Outcome Run(const std::string& line) const {
    return RunShell("cd " + ShellQuote(dir.Path().string()) +
                    " && export TMPDIR=" + ShellQuote(File("tmp")) +
                    " A=" + ShellQuote(ApehostPath()) + " && {\n" + line + "\n}");
  }

  bool TmpIsEmpty() const { return fs::is_empty(dir.Path() / "tmp"); }
};

struct Case {
  std::string line;
  int code;
  std::string inErr;  // expected in standard error; "" when it must be empty
  // What the case wrote, checked once it ran.
  std::function<void(const Folder&, const Outcome&)> check = nullptr;
};

void RunCases(const Folder& f, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome run = f.Run(c.line);
    EXPECT_EQ(run.code, c.code) << run.err;
    if (c.inErr.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
    }
    if (c.check) c.check(f, run);
    // Whatever went through a temporary file left none behind.
    EXPECT_TRUE(f.TmpIsEmpty());
  }
}

// The file holds exactly this PCM: raw, or an APE file.
std::function<void(const Folder&, const Outcome&)> Raw(const std::string& name,
                                                       const std::vector<uint8_t>* pcm) {
  return [name, pcm](const Folder& f, const Outcome&) {
    EXPECT_TRUE(ReadFile(f.File(name)) == *pcm) << name;
  };
}
std::function<void(const Folder&, const Outcome&)> Ape(const std::string& name,
                                                       const std::vector<uint8_t>* pcm) {
  return [name, pcm](const Folder& f, const Outcome&) {
    const DecodedFile decoded = DecodeApeFile(f.File(name));
    EXPECT_TRUE(decoded.ok && decoded.pcm == *pcm) << name;
  };
}
std::function<void(const Folder&, const Outcome&)> Pcm(const std::string& name,
                                                       const std::vector<uint8_t>* pcm) {
  return [name, pcm](const Folder& f, const Outcome&) {
    EXPECT_TRUE(ReadPcmFile(f.File(name)).pcm == *pcm) << name;
  };
}
std::function<void(const Folder&, const Outcome&)> Missing(const std::string& name) {
  return
      [name](const Folder& f, const Outcome&) { EXPECT_FALSE(fs::exists(f.File(name))) << name; };
}

TEST(ApehostConventions, DashIsTheStandardStreams) {
  Folder f;
  const std::vector<uint8_t>* a = &f.a.pcm;
  RunCases(
      f, {
             // Encoding from standard input: WAV, FLAC and raw, from a pipe or a file.
             {"cat a.wav | $A encode -q - -o s.ape", 0, "", Ape("s.ape", a)},
             {"cat a.flac | $A encode -q - -o f.ape --verify", 0, "", Ape("f.ape", a)},
             {"$A encode -q - -o r.ape --rate 44100 --channels 2 --bits 16 < a.raw", 0, "",
              Ape("r.ape", a)},
             {"cat a.raw | $A encode - -o r2.ape", 1,
              "for raw PCM give --rate, --channels and --bits", Missing("r2.ape")},
             // To standard output: the report goes to standard error, the file alone to stdout.
             {"$A encode a.wav -o - > o.ape", 0, "a.wav -> standard output: ", Ape("o.ape", a)},
             {"$A encode a.wav -o - --extra-high | $A decode -q - -o d.raw", 0,
              "a.wav -> standard output: ", Raw("d.raw", a)},
             // Decoding from standard input, a file or a pipe (spooled in tmp/).
             {"$A decode -q - -o d1.raw < a.ape", 0, "", Raw("d1.raw", a)},
             {"cat a.ape | $A decode -q - -o d2.raw -j 1", 0, "", Raw("d2.raw", a)},
             {"cat a.ape | $A decode -q - > d3.wav", 0, "", Pcm("d3.wav", a)},
             {"cat a.ape | $A verify -", 0, "",
              [](const Folder&, const Outcome& run) {
                EXPECT_EQ(run.out.find("standard input: OK"), 0u);
              }},
             {"cat a.wav | $A decode - -o x.wav", 1,
              "apehost: error: standard input is not an APE file", Missing("x.wav")},
             {"cat a.ape | $A info - | head -1", 0, "",
              [](const Folder&, const Outcome& run) { EXPECT_EQ(run.out, "standard input\n"); }},
             // A file named "-" is ./-.
             {"cp a.ape ./- && $A decode -q ./- -o dash.raw && rm ./-", 0, "", Raw("dash.raw", a)},
             {"$A encode -q a.wav -o ./- && mv ./- dash.ape", 0, "", Ape("dash.ape", a)},
             // Refusals.
             {"$A split album.cue -o -", 2, "apehost: error: split writes one file per track",
              Missing("-")},
             {"$A encode a.wav b.wav -o -", 2, "only one input can be encoded to standard output"},
             {"$A decode a.ape b.ape -o -", 2, "only one input can be decoded to standard output"},
             {"$A decode - - -o x/", 2, "standard input can be read only once", Missing("x")},
             // A full standard output is named as such.
             {"$A decode -q a.ape -o - > /dev/full", 1,
              "apehost: error: cannot write standard output: no space left on device"},
             {"$A decode -q a.ape -o - --format flac > /dev/full", 1,
              "apehost: error: cannot write standard output: no space left on device"},
             {"$A decode -q a.ape -o - --format raw > /dev/full", 1,
              "apehost: error: cannot write standard output: no space left on device"},
             {"$A encode -q a.wav -o - > /dev/full", 1,
              "apehost: error: cannot write standard output: no space left on device"},
         });
}

// A pipe left waiting: the spool in tmp/ is removed when the run is stopped.
TEST(ApehostConventions, AStoppedRunRemovesTheCopyOfStandardInput) {
  Folder f;
  const Outcome run = f.Run(
      "(cat a.ape; sleep 3) | $A decode -q - -o x.raw & p=$!; sleep 0.5; ls -A tmp | wc -l; "
      "kill -TERM $p; wait $p; echo $?");
  EXPECT_EQ(run.out, "1\n143\n") << run.err;
  EXPECT_TRUE(f.TmpIsEmpty());
  EXPECT_FALSE(fs::exists(f.File("x.raw")));
}

// Odd lengths: the 8-bit mono data chunk needs its pad byte.
TEST(ApehostConventions, PcmAndFlacOnAPipeCarryTheirRealSizes) {
  REQUIRE_TOOLS("flac", "sox", "ffmpeg");
  Folder f;
  struct Clip8 {
    PcmFormat format;
    int32_t blocks;
    const char* rawFormat;  // FFmpeg's name for the raw samples
  };
  const Clip8 clips[] = {{{44100, 16, 2}, 100000, "s16le"},
                         {{48000, 24, 1}, 33333, "s24le"},
                         {{22050, 8, 1}, 20001, "u8"}};
  for (const Clip8& c : clips) {
    const std::string label = std::to_string(c.format.bitsPerSample) + "-bit";
    SCOPED_TRACE(label);
    const Clip clip = MakeClip(c.format, c.blocks, 2000, 4096);
    f.dir.Write("p.ape", clip.ape);
    const std::vector<uint8_t>* pcm = &clip.pcm;
    const std::string ffmpegRaw =
        std::string("ffmpeg -v error -f wav -i - -f ") + c.rawFormat + " -c:a pcm_" + c.rawFormat;
    std::vector<Case> cases = {
        // The bytes on a pipe are those of a file, sizes included.
        {"$A decode -q p.ape -o p.wav -y && $A decode -q p.ape -o - | cmp - p.wav", 0, ""},
        {"$A decode -q p.ape -o - > piped.wav", 0, "",
         [&](const Folder& folder, const Outcome&) {
           const std::vector<uint8_t> wav = ReadFile(folder.File("piped.wav"));
           ASSERT_GT(wav.size(), 44u);
           EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
           const size_t data = wav.size() - clip.pcm.size() - (clip.pcm.size() & 1);
           EXPECT_EQ(Le32(wav, data - 4), clip.pcm.size());
         }},
        {"$A decode -q p.ape -o - | sox - -t raw sox.raw", 0, "", Raw("sox.raw", pcm)},
        {"$A decode -q p.ape -o - | " + ffmpegRaw + " - > ffmpeg.raw", 0, "",
         Raw("ffmpeg.raw", pcm)},
        // flac says "unexpected end of file" when the sizes do not hold.
        {"$A decode -q p.ape -o - | flac -s -f -o p.flac - && flac -d -s -f -o back.wav p.flac", 0,
         "", Pcm("back.wav", pcm)},
        // Trimmed: the sizes are those of the window.
        {"$A decode -q p.ape --start 0.1 --end 0.3 -o - | " + ffmpegRaw + " - > part.raw", 0, "",
         [&](const Folder& folder, const Outcome&) {
           const int64_t rate = c.format.sampleRate;
           EXPECT_TRUE(ReadFile(folder.File("part.raw")) == clip.Slice(rate / 10, rate * 3 / 10));
         }},
    };
    // AIFF and W64 too: a reader of the pipe gets the file's bytes.
    for (const char* format : {"aiff", "w64"}) {
      const std::string file = std::string("p.") + format;
      cases.push_back({"$A decode -q p.ape -o " + file +
                           " -y && $A decode -q p.ape -o - --format " + format +
                           " | tee piped | ffmpeg -v error -i - -f " + c.rawFormat + " -c:a pcm_" +
                           c.rawFormat + " - > " + format + ".raw && cmp piped " + file,
                       0, "", Raw(std::string(format) + ".raw", pcm)});
    }
    if (c.format.bitsPerSample != 8) {
      // STREAMINFO of a FLAC stream on a pipe holds its total sample count.
      cases.push_back(
          {"$A decode -q p.ape -o - --format flac > piped.flac && "
           "metaflac --show-total-samples piped.flac && "
           "flac -d -s -f -o fback.wav piped.flac 2>/dev/null",
           0, "", [&](const Folder& folder, const Outcome& run) {
             EXPECT_EQ(run.out, std::to_string(c.blocks) + "\n");
             EXPECT_TRUE(ReadPcmFile(folder.File("fback.wav")).pcm == *pcm);
           }});
    }
    RunCases(f, cases);
  }
}

TEST(ApehostConventions, BatchDecodeAsFlacDoes) {
  Folder f;
  const std::vector<uint8_t>*a = &f.a.pcm, *b = &f.b.pcm;
  auto both = [a, b](const std::string& first, const std::string& second) {
    return [=](const Folder& folder, const Outcome& run) {
      Pcm(first, a)(folder, run);
      Pcm(second, b)(folder, run);
    };
  };
  RunCases(f, {
                  {"mkdir in && cp a.ape b.ape in/ && $A decode -q in/a.ape in/b.ape", 0, "",
                   both("in/a.wav", "in/b.wav")},
                  {"$A decode -q a.ape b.ape --format flac -o flac/", 0, "",
                   both("flac/a.flac", "flac/b.flac")},
                  {"mkdir -p w && $A decode -q a.ape b.ape -o w -j 1", 0, "",
                   both("w/a.wav", "w/b.wav")},
                  {"$A decode -q 'album.cue|2' -o cue/", 0, "",
                   [](const Folder& folder, const Outcome&) {
                     EXPECT_TRUE(fs::exists(folder.File("cue/album-02.wav")));
                   }},
                  // One name for several files is a usage error, for encode as well.
                  {"$A decode a.ape b.ape -o single.wav", 2,
                   "apehost: error: several inputs are decoded", Missing("single.wav")},
                  {"$A encode a.wav b.wav -o single.ape", 2,
                   "apehost: error: several inputs are encoded", Missing("single.ape")},
                  // The worst status of the files: damage (3), then a file that failed (1).
                  {"$A decode -q a.ape bad.ape -o d3/ -j 4", 3,
                   "apehost: bad.ape: damaged frame 3 at 0:00.557 (replaced by silence)"},
                  {"$A decode -q a.ape bad.ape nothing.ape -o d1/ -j 0", 1,
                   "1 of 3 files were not decoded: nothing.ape", Pcm("d1/a.wav", a)},
                  {"$A decode -q a.ape a.ape -o same/", 1, "would both be written to same/a.wav",
                   Missing("same")},
                  {"$A encode -q a.wav a.wav -o same/", 1, "would both be written to same/a.ape",
                   Missing("same")},
              });
}

TEST(ApehostConventions, OneTimeSyntax) {
  Folder f;
  struct Slice {
    std::string options;
    int64_t first, last;
  };
  const Slice slices[] = {
      {"--start 1 --end 2", 44100, 88200},  // seconds, as in sox and FFmpeg
      {"--start 0.5", 22050, 100000},
      {"--start 0:01.5 --end 0:02", 66150, 88200},
      {"--start 00:00:01.25", 55125, 100000},
      {"--start 44100s --end 44101s", 44100, 44101},
      {"--end 1:00", 0, 100000},
  };
  std::vector<Case> cases;
  std::deque<std::vector<uint8_t>> expected;
  for (const Slice& s : slices) {
    expected.push_back(f.a.Slice(s.first, s.last));
    for (const char* jobs : {"1", "4"}) {
      cases.push_back({"$A decode -q a.ape -y -o s.raw -j " + std::string(jobs) + " " + s.options,
                       0, "", Raw("s.raw", &expected.back())});
    }
  }
  cases.push_back({"$A decode a.ape -o x.raw --start 1.5s", 2, "is not a time", Missing("x.raw")});
  cases.push_back({"$A decode a.ape -o x.raw --start 3", 1,
                   "--start 3 is not before the end of a.ape (0:02.267)", Missing("x.raw")});
  RunCases(f, cases);

  // Every time any command prints has the one form m:ss.mmm (h:mm:ss.mmm).
  const std::string lines[] = {"$A encode -y a.wav -o t.ape",
                               "$A info a.ape",
                               "$A info album.cue",
                               "$A verify bad.ape",
                               "$A split -y album.cue -o t --format wav",
                               "$A demo -o demo",
                               "$A verify cut.ape",
                               "$A decode bad.ape -o t.wav -y"};
  const std::regex time(R"(\d+:\d+[:.]\d+(?:[:.]\d+)?)");
  const std::regex form(R"(([1-9]\d*:\d\d|\d{1,2}):\d\d\.\d\d\d)");
  for (const std::string& line : lines) {
    const Outcome run = f.Run(line);
    const std::string text = run.out + run.err;
    size_t seen = 0;
    for (std::sregex_iterator m(text.begin(), text.end(), time), end; m != end; ++m, ++seen) {
      EXPECT_TRUE(std::regex_match(m->str(), form)) << line << ": " << m->str() << "\n" << text;
    }
    EXPECT_GT(seen, 0u) << line << "\n" << text;
  }
}

TEST(ApehostConventions, ErrorsThatHelp) {
  Folder f;
  const std::string decodeHelp = f.Run("$A decode --help").out;
  ASSERT_NE(decodeHelp.find("--start"), std::string::npos);
  auto onceOnly = [](const std::string& path) {
    return [path](const Folder&, const Outcome& run) {
      EXPECT_EQ(Count(run.err, path), 1u) << run.err;
    };
  };
  auto notInvalid = [](const Folder&, const Outcome& run) {
    EXPECT_EQ(run.err.find("Invalid argument"), std::string::npos) << run.err;
    EXPECT_EQ(Count(run.err, "text.ape"), 1u) << run.err;
  };
  RunCases(
      f,
      {
          {"$A decod a.ape", 2,
           "apehost: error: unknown command \"decod\": did you mean \"decode\"?"},
          {"$A --cpu sse2 verfy a.ape", 2, "did you mean \"verify\"?"},
          {"$A --cpu ssse3 formats", 2,
           "apehost: error: --cpu: ssse3 not in {scalar,sse2,avx2,avx512}"},
          {"$A splti album.cue", 2, "did you mean \"split\"?"},
          {"$A zzzzzz", 2, "apehost: error: unknown command \"zzzzzz\""},
          {"$A help decode", 0, "",
           [decodeHelp](const Folder&, const Outcome& run) { EXPECT_EQ(run.out, decodeHelp); }},
          {"$A help", 0, "",
           [](const Folder&, const Outcome& run) {
             EXPECT_NE(run.out.find("Subcommands:"), std::string::npos);
           }},
          {"$A help decod", 2, "apehost: error: no command \"decod\": did you mean \"decode\"?"},
          // Usage errors: the prefix, a pointer to the help, and exit 2.
          {"$A decode", 2, "apehost: error: INPUT is required\nRun 'apehost decode --help'"},
          {"$A info a.ape --bogus", 2,
           "apehost: error: The following argument was not expected: --bogus"},
          {"$A encode a.wav --level 7", 2, "apehost: error: "},
          {"$A", 2, "apehost: error: a command is required"},
          // A module that cannot be loaded fails every command, said once.
          {"$A info a.ape --plugin /nonexistent/p.so", 1,
           "apehost: error: cannot load the plugin module /nonexistent/p.so: ",
           onceOnly("/nonexistent/p.so")},
          {"$A split album.cue -o t --plugin /nonexistent/p.so", 1, "cannot load the plugin module",
           Missing("t")},
          {"$A decode a.ape -o x.wav -j 4 --plugin /nonexistent/p.so", 1,
           "cannot load the plugin module", Missing("x.wav")},
          {"$A verify a.ape --plugin /nonexistent/p.so", 1, "cannot load the plugin module"},
          // Raw options belong to raw input.
          {"$A encode a.wav --rate 48000 -o x.ape", 2,
           "apehost: error: --rate, --channels and --bits apply to raw input only; a.wav is a WAV "
           "file",
           Missing("x.ape")},
          {"$A encode a.flac --bits 24 -o x.ape", 2, "apply to raw input only", Missing("x.ape")},
          // An output that is a directory says so, -y or not.
          {"mkdir a.wav.d && $A decode a.ape -o a.wav.d/ && mkdir -p in2/a.wav && cp a.ape in2/ && "
           "$A decode in2/a.ape -y",
           1, "apehost: error: in2/a.wav is a directory"},
          {"mkdir -p e/a.ape && $A encode a.wav -o e/", 1,
           "apehost: error: e/a.ape is a directory"},
          // Not an APE file, by every road, with its name once.
          {"$A decode text.ape -o x.wav -j 1", 1, "text.ape is not an APE file", notInvalid},
          {"$A decode text.ape -o x.wav -j 4", 1, "text.ape is not an APE file", notInvalid},
          {"$A info text.ape", 1, "text.ape is not an APE file", notInvalid},
          {"$A verify text.ape", 1, "text.ape is not an APE file", notInvalid},
          {"printf 'FILE \"text.ape\" WAVE\\n TRACK 01 AUDIO\\n INDEX 01 00:00:00\\n' > t.cue && "
           "$A split t.cue -o t2",
           1, "text.ape is not an APE file", notInvalid},
          {"$A encode text.ape -o q.ape", 1,
           "cannot read text.ape: it is not a WAV, AIFF, FLAC or W64 file", notInvalid},
      });
}

// encode --verify reads the file back under its temporary name: what it
// says of the file names no path, so that the message names the
// destination alone ("x.ape does not match x.wav: ...").
TEST(ApehostConventions, AFailedCheckNamesNoTemporaryFile) {
  Folder f;
  const PcmSpec spec{44100, 2, 16};
  const std::vector<uint8_t> other = f.b.pcm;
  struct Check {
    std::string path;
    std::string problem;
  };
  const Check checks[] = {{f.File("a.ape"), "block 0 differs from the source"},
                          {f.File("text.ape"), "it is not a readable APE file"},
                          {f.File("none.ape"), "it cannot be opened again"}};
  for (const Check& c : checks) {
    bool given = false;
    const ApeCheck check =
        CheckApeAgainst(c.path, spec, [&](std::vector<uint8_t>* out, std::string*) {
          if (given) return false;
          given = true;
          out->insert(out->end(), other.begin(), other.end());
          return true;
        });
    EXPECT_FALSE(check.ok) << c.path;
    EXPECT_EQ(check.problem, c.problem) << c.path;
  }
}

TEST(ApehostConventions, TheSameInEveryCommand) {
  Folder f;
  const std::string exists = " already exists; add -y to overwrite it";
  RunCases(
      f, {
             // One wording for a file that -y would replace.
             {"touch a.ape.wav2 && $A decode a.ape -o a.ape.wav2 --format wav", 1,
              "a.ape.wav2" + exists},
             {"touch x.ape && $A encode a.wav -o x.ape", 1, "x.ape" + exists},
             {"$A split -q album.cue -o t && $A split album.cue -o t", 1,
              "t/01 - One.flac and 1 more track files already exist; add -y to overwrite them"},
             {"mkdir -p dm && touch dm/demo.wav && $A demo -o dm", 1, "dm/demo.wav" + exists},
             // -j 0 is one thread per core everywhere.
             {"$A decode -q a.ape -o j.raw -j 0", 0, "", Raw("j.raw", &f.a.pcm)},
             {"$A encode -q a.wav -o j.ape -j 0", 0, "", Ape("j.ape", &f.a.pcm)},
             {"$A verify -q a.ape -j 0", 0, ""},
             {"$A info --verify a.ape -j 0 | grep -c 'check         OK'", 0, ""},
             {"$A split -q album.cue -o j -j 0", 0, ""},
             // A sheet without TITLE has no title, not its own path.
             {"$A info untitled.cue | grep '^  title'", 0, "",
              [](const Folder&, const Outcome& run) { EXPECT_EQ(run.out, "  title         \n"); }},
             {"$A formats --help", 0, "",
              [](const Folder&, const Outcome& run) {
                EXPECT_NE(run.out.find("Examples:\n  apehost formats\n"), std::string::npos)
                    << run.out;
              }},
             // The demo's verdicts stand in one column.
             {"$A demo -o demo2", 0, "",
              [](const Folder&, const Outcome& run) {
                const std::regex step("(ok|FAILED) +\\S.*");
                size_t steps = 0;
                std::istringstream lines(run.out);
                for (std::string line; std::getline(lines, line);) {
                  if (line.rfind("every check", 0) == 0) continue;
                  EXPECT_EQ(line.rfind("ok      ", 0), 0u) << line;
                  ++steps;
                }
                EXPECT_EQ(steps, 6u) << run.out;
              }},
             // A cut file: how much is missing, said once, instead of every lost frame.
             {"$A verify cut.ape", 3, "",
              [](const Folder&, const Outcome& run) {
                EXPECT_EQ(run.out.find("cut.ape is truncated: the last "), 0u) << run.out;
                EXPECT_EQ(Count(run.out, "truncated"), 1u) << run.out;
                EXPECT_EQ(run.out.find("damaged frame"), std::string::npos) << run.out;
              }},
             {"$A info --verify cut.ape", 3, "",
              [](const Folder&, const Outcome& run) {
                EXPECT_NE(run.out.find("  truncated     the last "), std::string::npos) << run.out;
                EXPECT_NE(run.out.find("  check         truncated\n"), std::string::npos)
                    << run.out;
                EXPECT_EQ(run.out.find("damaged frame"), std::string::npos) << run.out;
              }},
             {"$A info cut.ape", 0, "",
              [](const Folder&, const Outcome& run) {
                EXPECT_EQ(Count(run.out, "of audio are missing from the file"), 1u) << run.out;
              }},
         });
}

// On a terminal 40 columns wide every drawing of the line fits in 39, and
// the last thing written clears it.
TEST(ApehostConventions, TheProgressLineFitsTheTerminal) {
  Folder f;
  const Clip big = MakeClip({44100, 16, 2}, 400000);
  f.dir.Write("big.ape", big.ape);
  for (const char* jobs : {"1", "4"}) {
    const std::string decode = "stty cols 40; \"$A\" decode big.ape -o - -j " + std::string(jobs) +
                               " | (sleep 0.3; cat > /dev/null)";
    const Outcome run = f.Run("script -qfec " + ShellQuote(decode) + " /dev/null");
    ASSERT_EQ(run.code, 0) << run.err;
    std::string text = std::regex_replace(run.out, std::regex("\x1b\\[K"), "");
    ASSERT_NE(text.find('%'), std::string::npos) << jobs << ": " << run.out;
    std::istringstream drawings(text);
    for (std::string drawing; std::getline(drawings, drawing, '\r');) {
      if (drawing == "\n") continue;
      EXPECT_LE(drawing.size(), 39u) << jobs << ": '" << drawing << "'";
    }
    EXPECT_GE(run.out.size(), 4u);
    EXPECT_EQ(run.out.substr(run.out.rfind('\r')), "\r\x1b[K") << jobs;
  }
}

uint32_t Le32At(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

// The vendor string of a FLAC, Ogg Vorbis or Opus file's comments; for FLAC
// also whether a PICTURE block is there.
std::string VendorOf(const std::string& bytes, bool* picture = nullptr) {
  if (bytes.compare(0, 4, "fLaC") == 0) {
    std::string vendor;
    for (size_t at = 4; at + 4 <= bytes.size();) {
      const auto type = static_cast<uint8_t>(bytes[at]) & 0x7F;
      const size_t length = (static_cast<size_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
                            (static_cast<size_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
                            static_cast<uint8_t>(bytes[at + 3]);
      if (type == 4) vendor = bytes.substr(at + 8, Le32At(bytes, at + 4));
      if (type == 6 && picture != nullptr) *picture = true;
      if ((static_cast<uint8_t>(bytes[at]) & 0x80) != 0) break;
      at += 4 + length;
    }
    return vendor;
  }
  for (const std::string& magic : {std::string("\x03vorbis"), std::string("OpusTags")}) {
    const size_t at = bytes.find(magic);
    if (at != std::string::npos)
      return bytes.substr(at + magic.size() + 4, Le32At(bytes, at + magic.size()));
  }
  return {};
}

// Every format we write names apehost as its writer, FLAC on a pipe with
// its cover too.
TEST(ApehostConventions, EveryOutputNamesUsAsItsWriter) {
  REQUIRE_TOOLS("ffmpeg");
  ape::test::TempDir dir;
  const Clip clip = MakeClip({44100, 16, 2}, 44100);
  // A 1 x 1 PNG, which FFmpeg's readers decode.
  const CoverArt cover{
      "image/png",
      std::string("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01"
                  "\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00"
                  "\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80\xeb"
                  "\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
                  70)};
  std::string error;
  auto flac = PcmWriter::Open(dir.File("in.flac"), Container::Flac, {44100, 2, 16},
                              Metadata{{{"title", "Song"}}}, &error, nullptr, -1, &cover);
  ASSERT_TRUE(flac && flac->Write(clip.pcm.data(), clip.pcm.size(), &error) && flac->Close(&error))
      << error;
  ASSERT_EQ(RunApehost({"encode", dir.File("in.flac"), "-o", dir.File("in.ape"), "-q"}).code, 0);
  WriteFile(dir.File("in.cue"),
            "FILE \"in.ape\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"Song\"\n    INDEX 01 00:00:00\n");

  const Outcome piped = RunShell(ShellQuote(ApehostPath()) + " decode " +
                                 ShellQuote(dir.File("in.ape")) + " --format flac -o - | cat");
  ASSERT_EQ(piped.code, 0) << piped.err;
  bool picture = false;
  EXPECT_EQ(VendorOf(piped.out, &picture), kEncoderName);
  EXPECT_TRUE(picture);
  std::ofstream(dir.File("piped.flac"), std::ios::binary) << piped.out;
  EXPECT_TRUE(ReadPcmFile(dir.File("piped.flac")).pcm == clip.pcm);

  for (const char* format : {"opus", "ogg"}) {
    SCOPED_TRACE(format);
    const Outcome split =
        RunApehost({"split", dir.File("in.cue"), "-o", dir.File(format), "--format", format, "-q"});
    ASSERT_EQ(split.code, 0) << split.err;
    const std::string file = dir.File(std::string(format) + "/01 - Song." + format);
    const std::vector<uint8_t> bytes = ReadFile(file);
    EXPECT_EQ(VendorOf(std::string(bytes.begin(), bytes.end())), kEncoderName);
    const Outcome read =
        RunShell("ffprobe -v error -show_entries stream_tags -of default=nw=1 " + ShellQuote(file) +
                 " && ffmpeg -v error -i " + ShellQuote(file) + " -map 0:a -f null -");
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.err, "");
    EXPECT_NE(read.out.find("ENCODER=" + std::string(kEncoderName)), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("TITLE=Song"), std::string::npos) << read.out;
  }
}

uint32_t OggCrc(const std::string& page) {
  uint32_t crc = 0;
  for (size_t i = 0; i < page.size(); ++i) {
    crc ^= static_cast<uint32_t>(i >= 22 && i < 26 ? 0 : static_cast<uint8_t>(page[i])) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// One Ogg page holding whole packets (the last one may go on).
std::string OggPage(uint8_t flags, uint64_t granule, uint32_t sequence,
                    const std::vector<std::string>& packets) {
  std::string laces, body;
  for (const std::string& packet : packets) {
    for (size_t left = packet.size();; left -= 255) {
      laces += static_cast<char>(std::min<size_t>(left, 255));
      if (left < 255) break;
    }
    body += packet;
  }
  std::string page = "OggS";
  page += '\0';
  page += static_cast<char>(flags);
  for (int i = 0; i < 8; ++i) page += static_cast<char>(granule >> (8 * i));
  for (uint32_t v : {7u, sequence, 0u})
    for (int i = 0; i < 4; ++i) page += static_cast<char>(v >> (8 * i));
  page += static_cast<char>(laces.size());
  page += laces + body;
  const uint32_t crc = OggCrc(page);
  for (int i = 0; i < 4; ++i) page[22 + static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
  return page;
}

// The vendor string may make the comment header take another page: the
// pages after it are renumbered, every checksum holds, the packets are
// the muxer's but for the vendor and the fields.
TEST(ApehostConventions, TheOggVendorFilterKeepsTheStreamWhole) {
  auto le32 = [](uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  const std::string id = "\x01vorbis" + std::string(23, 'i');
  // 254 laces of comment and one of setup fill the first header page.
  std::string comment = "\x03vorbis" + le32(6) + "ffmpeg" + le32(2) + le32(11) + "ENCODER=old";
  const std::string title = "TITLE=" + std::string(64769 - comment.size() - 4 - 1 - 6, 't');
  comment += le32(static_cast<uint32_t>(title.size())) + title + "\x01";
  ASSERT_EQ(comment.size(), 64769u);
  const std::string setup = "\x05vorbis" + std::string(93, 's');
  const std::string audio(50, 'a');
  const std::string stream = OggPage(0x02, 0, 0, {id}) + OggPage(0, 0, 1, {comment, setup}) +
                             OggPage(0x04, 1000, 2, {audio});
  OggVendorFilter filter(kEncoderName, {title, "ENCODER=" + std::string(kEncoderName)}, 3);
  std::string out;
  for (size_t at = 0; at < stream.size(); at += 1000) {
    filter.Take(reinterpret_cast<const uint8_t*>(stream.data()) + at,
                std::min<size_t>(1000, stream.size() - at), &out);
  }
  filter.Finish(&out);

  std::vector<std::string> packets(1);
  uint32_t expected = 0;
  for (size_t at = 0; at < out.size(); ++expected) {
    ASSERT_EQ(out.compare(at, 4, "OggS"), 0) << at;
    const auto segments = static_cast<uint8_t>(out[at + 26]);
    size_t length = 27 + segments;
    for (size_t i = 0; i < segments; ++i) length += static_cast<uint8_t>(out[at + 27 + i]);
    const std::string page = out.substr(at, length);
    EXPECT_EQ(Le32At(page, 18), expected);
    EXPECT_EQ(Le32At(page, 22), OggCrc(page));
    for (size_t i = 0, data = 27 + segments; i < segments; ++i) {
      const auto lace = static_cast<uint8_t>(page[27 + i]);
      packets.back() += page.substr(data, lace);
      data += lace;
      if (lace < 255) packets.emplace_back();
    }
    at += length;
  }
  EXPECT_EQ(expected, 4u);  // one more than the muxer wrote
  packets.pop_back();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0], id);
  const std::string vendor(kEncoderName);
  const std::string rebuilt = "\x03vorbis" + le32(static_cast<uint32_t>(vendor.size())) + vendor +
                              le32(2) + le32(static_cast<uint32_t>(title.size())) + title +
                              le32(static_cast<uint32_t>(8 + vendor.size())) + "ENCODER=" + vendor +
                              "\x01";
  EXPECT_TRUE(packets[1] == rebuilt);
  EXPECT_EQ(packets[2], setup);
  EXPECT_EQ(packets[3], audio);
}

}  // namespace
}  // namespace apehost::test
