// `apehost demo`: what the plugin does, shown on a clip made in memory (or on
// the user's own WAV or FLAC file) and checked bit for bit at every step:
// the APE file written through the plugin's output format, played back
// through its APE input format, converted to WAV and FLAC and read back, and
// one track of a cue sheet over the APE file played through the CUE input
// format. One line per step; exit 0 when every check passed.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cue/CueTime.h"
#include "host/apehost/ApeFileWriter.h"
#include "host/apehost/Commands.h"
#include "host/apehost/DemoClip.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/MediaModule.h"
#include "host/apehost/PcmIo.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/TimeText.h"
#include "host/apehost/WriterSupport.h"

namespace apehost {

namespace {

// Long enough for RunDemo's minimum of one second, and a whole number of cue frames: 6 s are 450
// of them.
constexpr double kClipSeconds = 6.0;
// The demo keeps the audio in memory; longer files are encode --verify's job.
constexpr size_t kMaxDemoBytes = size_t{1} << 30;
constexpr const char* kDefaultFolder = "apehost-demo";

// Filled by the option parser. An empty input means the clip made in memory, an empty folder means
// a new one under the default name.
struct DemoSettings {
  std::string input;
  std::string folder;
  bool overwrite = false;
};

// A whole recording held in memory. The pcm is interleaved, and spec must be set before Blocks()
// is asked, since it divides by the block size.
struct Audio {
  PcmSpec spec;
  std::vector<uint8_t> pcm;
  Metadata tags;
  int64_t Blocks() const { return static_cast<int64_t>(pcm.size()) / spec.BlockAlign(); }
};

// Prints the steps and counts the failed ones; RunDemo derives the closing line and the exit
// status from that count. A failed check goes through Step() so that it cannot be left out of the
// result.
class Demo {
 public:
  explicit Demo(HostContext& host) : host_(host) {}

  void Step(bool ok, const std::string& what, const std::string& problem = {}) {
    // The verdict first, in a column of its own: aligned however long the step.
    std::printf("%-6s  %s\n", ok ? "ok" : "FAILED", what.c_str());
    if (!ok) {
      ++failures_;
      if (!problem.empty()) std::printf("        %s\n", problem.c_str());
    }
    // Flushed per step, so that a step shows up as it ends even when the output goes to a pipe,
    // which is buffered in blocks.
    std::fflush(stdout);
  }
  int Failures() const { return failures_; }
  HostContext& Host() { return host_; }

 private:
  HostContext& host_;
  int failures_ = 0;
};

// Loads the whole file in portions of 65536 blocks. On failure audio may already hold the spec,
// the tags and part of the PCM, so callers use it only after true.
bool ReadAll(const std::string& path, const PcmSpec* rawSpec, Audio* audio, std::string* error) {
  std::unique_ptr<PcmReader> reader = PcmReader::Open(path, std::nullopt, rawSpec, error);
  if (!reader) return false;
  audio->spec = reader->Spec();
  audio->tags = reader->Tags();
  audio->pcm.clear();
  for (bool finished = false; !finished;) {
    if (!reader->Read(audio->pcm, 65536, &finished, error)) return false;
    // Checked after each portion rather than once at the end, so memory use stops at most one
    // portion past the limit.
    if (audio->pcm.size() > kMaxDemoBytes) {
      *error = path + " is too long for the demo; try apehost encode --verify";
      return false;
    }
  }
  return true;
}

// Where the first difference is, for the step's message.
std::string Compare(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected,
                    int32_t blockAlign) {
  // An empty text means identical; callers take error.empty() as the verdict.
  if (got == expected) return {};
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  // One buffer is the beginning of the other, so the lengths are the news, not a position.
  // Otherwise the byte position becomes a block number: byte 10 of 4-byte blocks is in block 2.
  if (at == got.size() || at == expected.size()) {
    return std::to_string(got.size() / blockAlign) + " blocks where " +
           std::to_string(expected.size() / blockAlign) + " were expected";
  }
  return "block " + std::to_string(at / blockAlign) + " differs";
}

std::string FileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Plays url through the plugin's input formats (probing; fallback when no
// probe scores), all of its packets.
bool Play(const std::string& url, const char* fallback, std::vector<uint8_t>* pcm,
          std::string* format, std::string* error) {
  // The order is open, format name, packets. The name is handed back so that the caller can tell
  // whether the input format under test did the work or another one answered the probe.
  MediaApi* media = Media(error);
  if (media == nullptr) return false;
  const std::unique_ptr<FrameworkInput> run = media->NewFrameworkInput();
  int result = run->Open(url, nullptr, fallback);
  if (result < 0) {
    *error = "cannot open " + url + ": " + media->FrameworkErrorText(result);
    return false;
  }
  *format = run->FormatName();
  int corrupt = 0;
  result = run->ReadAll(pcm, &corrupt);
  if (result < 0) {
    *error = "reading " + url + " failed: " + media->FrameworkErrorText(result);
    return false;
  }
  // Flagged packets fail the step although reading succeeded: a demo made from an undamaged source
  // must not produce any.
  if (corrupt > 0) {
    *error = std::to_string(corrupt) + " packets were flagged damaged";
    return false;
  }
  return true;
}

// Writes audio as path and reads it back; it must give expected.
void WriteAndReadBack(Demo& demo, const Audio& audio, const std::vector<uint8_t>& expected,
                      const std::string& path, Container format) {
  std::string error, warning;
  std::unique_ptr<PcmWriter> writer =
      PcmWriter::Open(path, format, audio.spec, audio.tags, &error, &warning);
  // The chain stops at the first failure, so error keeps the text of that one and Close() is not
  // tried after a failed Write().
  bool ok = writer != nullptr && writer->Write(audio.pcm.data(), audio.pcm.size(), &error) &&
            writer->Close(&error);
  // The writer is let go before the same path is opened for reading.
  writer.reset();
  Audio back;
  if (ok) ok = ReadAll(path, nullptr, &back, &error);
  // FLAC has no 8-bit form FFmpeg writes: it is stored as 16-bit (x 256).
  const bool widened = ok && audio.spec.bitsPerSample == 8 && back.spec.bitsPerSample == 16;
  if (ok && widened) {
    std::vector<uint8_t> narrowed;
    for (size_t i = 0; i + 1 < back.pcm.size(); i += 2) {
      // Undoes the widening: 8-bit PCM is unsigned around 128, 16-bit is signed around 0. The byte
      // 200 was stored as (200 - 128) * 256 = 18432; shifted back that is 72, and adding 128 gives
      // 200 again.
      const auto value = static_cast<int16_t>(back.pcm[i] | (back.pcm[i + 1] << 8));
      narrowed.push_back(static_cast<uint8_t>((value >> 8) + 128));
    }
    back.pcm.swap(narrowed);
  }
  if (ok) {
    // The source's block size counts here, not the one read back, because widened audio has been
    // narrowed to the source's width by now.
    error = Compare(back.pcm, expected, audio.spec.BlockAlign());
    ok = error.empty();
  }
  demo.Step(ok, "wrote " + FileName(path) + ", read it back through FFmpeg: identical", error);
}

// Minutes, seconds and frames of a cue sheet, where 75 frames make a second and 4500 a minute:
// 4580 frames become "01:01:05".
std::string CueTimeText(int64_t frames) {
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(frames / 4500),
                static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75));
  return text;
}

// Writes a sheet that cuts the APE file into thirds and plays the middle one, so that both a start
// and an end inside the file are tested. Ends in exactly one Step(), whether the sheet or the
// playing failed.
void PlayCueTrack(Demo& demo, const Audio& audio, const std::string& folder,
                  const std::string& apePath) {
  // Rounded down to whole cue frames, so no mark lies past the audio. The made clip has 450 frames
  // and marks at 0, 150 and 300; the one second that RunDemo demands still gives 0, 25 and 50.
  const int64_t frames = audio.Blocks() * 75 / audio.spec.sampleRate;
  const int64_t marks[3] = {0, frames / 3, frames * 2 / 3};
  const std::string cuePath = folder + "/demo.cue";
  SafeOutput output;
  std::string problem;
  bool written = output.Begin(cuePath, &problem);
  if (written) {
    std::ofstream sheet(output.WritePath(), std::ios::binary | std::ios::trunc);
    sheet << "REM COMMENT \"written by apehost demo\"\n"
          << "PERFORMER \"apehost\"\n"
          << "TITLE \"apehost demo\"\n"
          << "FILE \"" << FileName(apePath) << "\" WAVE\n";
    for (int t = 0; t < 3; ++t) {
      sheet << "  TRACK 0" << t + 1 << " AUDIO\n"
            << "    TITLE \"Part " << t + 1 << "\"\n"
            << "    INDEX 01 " << CueTimeText(marks[t]) << "\n";
    }
    // Closed before the stream is tested: the text may sit in the buffer until then, and a full
    // disk shows up only when it is flushed. Commit() runs only for a sheet written in full.
    sheet.close();
    if (!sheet) problem = output.FailureText(0, "cannot write " + cuePath);
    written = sheet && output.Commit(&problem);
  }
  if (!written) {
    demo.Step(false, "wrote demo.cue", problem);
    return;
  }
  // Goes through the same minute, second and frame numbers that the sheet carries, so the rounding
  // of the marks to 1/75 s is part of the expectation too.
  auto blocks = [&](int64_t f) {
    return ape::CueTimeToBlocks(static_cast<int32_t>(f / 4500), static_cast<int32_t>(f / 75 % 60),
                                static_cast<int32_t>(f % 75), audio.spec.sampleRate);
  };
  const auto align = static_cast<size_t>(audio.spec.BlockAlign());
  // Track 2 runs from its own index to that of track 3. For the made clip these are blocks 88200
  // to 176400, or bytes 352800 to 705600.
  const std::vector<uint8_t> expected(
      audio.pcm.begin() + static_cast<std::ptrdiff_t>(blocks(marks[1]) * align),
      audio.pcm.begin() + static_cast<std::ptrdiff_t>(blocks(marks[2]) * align));
  std::vector<uint8_t> pcm;
  std::string format, error;
  bool ok = Play(cuePath + "|2", "CUE", &pcm, &format, &error);
  // Matching audio alone would not do: the step claims that the CUE input format played it.
  if (ok && format != "CUE") {
    error = "the " + format + " input format opened the sheet";
    ok = false;
  }
  if (ok) {
    error = Compare(pcm, expected, audio.spec.BlockAlign());
    ok = error.empty();
  }
  demo.Step(ok,
            "played demo.cue track 2 (" + FormatBlocks(blocks(marks[1]), audio.spec.sampleRate) +
                " to " + FormatBlocks(blocks(marks[2]), audio.spec.sampleRate) +
                ") through the CUE input format: identical",
            error);
}

// Everything that can refuse the run (plugin, input, length, folder, existing files) comes before
// the first step writes a file. After that a failed step is counted and the next one still runs,
// except when no APE file came out, since the rest needs it.
int RunDemo(HostContext& host, const DemoSettings& settings) {
  SilenceFfmpegLog();
  if (!host.LoadPlugin()) return 1;
  Demo demo(host);

  Audio audio;
  if (settings.input.empty()) {
    audio.spec = {44100, 2, 16};
    audio.pcm = MakeDemoClip(kClipSeconds);
    audio.tags.tags = {{"title", "apehost demo"}, {"artist", "apehost"}};
  } else {
    std::string error;
    if (!ReadAll(settings.input, nullptr, &audio, &error)) {
      HostContext::Error(error);
      return 1;
    }
  }
  // The cue sheet needs room for three tracks.
  if (audio.Blocks() < audio.spec.sampleRate) {
    HostContext::Error(settings.input + " is too short for the demo (less than a second)");
    return 1;
  }

  // The folder: -o DIR, or a new apehost-demo (-2, -3, ...) here.
  std::string folder = settings.folder;
  std::error_code failed;
  if (folder.empty()) {
    folder = kDefaultFolder;
    // Takes the first free name: with apehost-demo and apehost-demo-2 present the folder is
    // apehost-demo-3. An error while asking counts as not existing and ends the loop; making the
    // folder then shows the trouble.
    for (int n = 2; std::filesystem::exists(folder, failed); ++n) {
      folder = std::string(kDefaultFolder) + "-" + std::to_string(n);
    }
  }
  std::filesystem::create_directories(folder, failed);
  std::error_code unused;
  // The folder itself decides, not the result of create_directories, which also returns false for
  // a folder that was already there. A second error code keeps the first one for the message.
  if (!std::filesystem::is_directory(folder, unused)) {
    HostContext::Error(
        "cannot make the folder " + folder + ": " +
        (failed ? failed.message() : std::string("a file of that name is in the way")));
    return 1;
  }
  // All four names are checked before any is written, so a refusal does not leave old and new demo
  // files side by side.
  for (const char* name : {"demo.ape", "demo.wav", "demo.flac", "demo.cue"}) {
    std::string error;
    if (!MayWrite(folder + "/" + name, settings.overwrite, &error)) {
      HostContext::Error(error);
      return 1;
    }
  }

  if (settings.input.empty()) {
    demo.Step(true, "made a " + FormatLength(audio.Blocks(), audio.spec.sampleRate) + " " +
                        DescribeSpec(audio.spec) + " clip in memory");
  } else {
    demo.Step(true, "read " + FileName(settings.input) + ": " + DescribeSpec(audio.spec) + ", " +
                        FormatLength(audio.Blocks(), audio.spec.sampleRate));
  }

  // 1. Encode: 16-bit through the plugin's output format, other widths
  // through the compressor.
  const std::string apePath = folder + "/demo.ape";
  {
    std::string error;
    std::unique_ptr<ApeFileWriter> writer =
        ApeFileWriter::Open(apePath, audio.spec, kPluginLevel, -1, audio.Blocks(), &error);
    bool ok = writer != nullptr && writer->Write(audio.pcm.data(), audio.pcm.size(), &error) &&
              writer->Finish(BuildApeTag(audio.tags), &error);
    // Asked while the writer still exists. Without one, the route it would have taken is named, so
    // that the failed step still says what was tried.
    const ApeRoute route = writer ? writer->Route() : RouteFor(audio.spec, kPluginLevel);
    writer.reset();
    std::error_code ignored;
    const uint64_t size = ok ? std::filesystem::file_size(apePath, ignored) : 0;
    char ratio[32] = "";
    if (ok) std::snprintf(ratio, sizeof ratio, " (%.0f%%)", 100.0 * size / audio.pcm.size());
    demo.Step(ok,
              "encoded demo.ape through " + std::string(RouteName(route)) + ", " +
                  FormatBytes(size) + ratio,
              error);
    if (!ok) {
      std::printf("the demo stopped: there is no APE file to go on with\n");
      return 1;
    }
  }

  // 2. Play it back through the plugin's APE input format.
  std::vector<uint8_t> played;
  {
    std::string format, error;
    // No fallback here: the file has to be recognised by probing, as a player would do it.
    bool ok = Play(apePath, nullptr, &played, &format, &error);
    if (ok && format != "APE") {
      error = "the " + format + " input format opened the file";
      ok = false;
    }
    if (ok) {
      error = Compare(played, audio.pcm, audio.spec.BlockAlign());
      ok = error.empty();
    }
    demo.Step(ok, "played demo.ape back through the APE input format: identical", error);
  }

  // 3. Convert what was played to WAV and FLAC, and read those back.
  Audio decoded = audio;
  decoded.pcm = played;
  WriteAndReadBack(demo, decoded, audio.pcm, folder + "/demo.wav", Container::Wav);
  WriteAndReadBack(demo, decoded, audio.pcm, folder + "/demo.flac", Container::Flac);

  // 4. A cue sheet of three tracks over the APE file; play the second.
  PlayCueTrack(demo, audio, folder, apePath);

  const bool allPassed = demo.Failures() == 0;
  std::printf("%s; the files are in %s\n", allPassed ? "every check passed" : "some checks FAILED",
              std::filesystem::absolute(folder, failed).lexically_normal().string().c_str());
  return allPassed ? 0 : 1;
}

CommandRunner AddDemoCommand(CLI::App* sub, HostContext& host) {
  // Shared with the returned runner: the parser writes into these fields after this function has
  // returned, and the runner reads them later still.
  auto settings = std::make_shared<DemoSettings>();
  sub->footer(
      "Without FILE a six-second clip is made in memory. It is encoded to demo.ape\n"
      "through the plugin's \"ape\" output format (other widths than 16 bits through\n"
      "the compressor library), played back through the APE input format, written as\n"
      "demo.wav and demo.flac and read back, and track 2 of a three-track demo.cue over\n"
      "demo.ape is played through the CUE input format. Each step is compared bit for\n"
      "bit with the source. The files go to a new folder apehost-demo here, or to DIR.\n\n"
      "Exit status: 0 when every check passed, 1 otherwise.\n\n"
      "Examples:\n"
      "  apehost demo\n"
      "  apehost demo song.flac -o /tmp/demo");
  sub->add_option("FILE", settings->input, "Your own WAV or FLAC file instead of the clip");
  sub->add_option("-o,--output", settings->folder, "Folder for the files")->type_name("DIR");
  sub->add_flag("-y,--overwrite", settings->overwrite, "Replace the demo's files in DIR");
  return [&host, settings] { return RunDemo(host, *settings); };
}

}  // namespace

const CommandRegistration kDemo{"demo", 70, "Show what the plugin does, checking every step",
                                AddDemoCommand};

}  // namespace apehost
