// `apehost encode`: PCM files (WAV, AIFF, FLAC, W64, raw) to APE files. The
// PCM is read through FFmpeg (PcmIo.h, which never lets APE data reach it),
// the APE file is written by ApeFileWriter, and the source's tags go into an
// APEv2 tag at its end.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "host/apehost/ApeFileWriter.h"
#include "host/apehost/Commands.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/PcmIo.h"
#include "host/apehost/Progress.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/WriterSupport.h"

namespace apehost {

namespace {

// Blocks asked for per read, for encoding and for verifying alike: at 16-bit stereo that is 256
// KiB at a time.
constexpr int32_t kReadBlocks = 65536;

// Filled by the option parser and read-only afterwards. In the raw fields 0 means not given, which
// is unambiguous because the option checks accept no 0.
struct EncodeSettings {
  std::vector<std::string> inputs;
  std::string output;
  int level = kPluginLevel;
  int levelsGiven = 0;  // level options on the command line
  int threads = -1;     // -j: frames compressed at once; -1 when not given
  int32_t rawRate = 0;
  int32_t rawChannels = 0;
  int32_t rawBits = 0;
  bool verify = false;
  bool overwrite = false;
  bool quiet = false;
};

// The input keeps the "-" of standard input while source moves on to a real path, so the two must
// not be used for each other: questions about the kind of input go to input, reading goes to
// source.
struct EncodeJob {
  std::string input;   // as given
  std::string source;  // what is read: the input, or the copy of standard input
  std::string shown;   // for messages
  std::string output;
};

// Only the last extension is replaced, and the folder stays: "a/song.live.wav" becomes
// "a/song.live.ape".
std::string WithApeExtension(const std::string& input) {
  std::filesystem::path path(input);
  path.replace_extension(".ape");
  return path.string();
}

// Lower case and without the dot, empty when there is none. The file name is cut off first, so a
// dot in a folder's name does not count: "my.dir/song" has no extension. A bare ".wav" counts as
// wav, which path::extension() would not say.
std::string Extension(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.find_last_of('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for the negative values that
  // bytes above 127 may have as char.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// True for a single one of the three; whether the set is complete is CheckUsage's question.
bool RawOptionsGiven(const EncodeSettings& settings) {
  return settings.rawRate != 0 || settings.rawChannels != 0 || settings.rawBits != 0;
}

// The usage errors of the inputs and outputs, before anything is read: 0 or
// the exit status after a message.
int CheckUsage(const EncodeSettings& settings) {
  // Counted rather than compared, so that "--high --level 3000" is refused as well although both
  // mean the same.
  if (settings.levelsGiven > 1) {
    HostContext::Error(
        "give one compression level: --level N, or one of --fast, --normal, --high, "
        "--extra-high, --insane");
    return kUsageError;
  }
  const std::string& output = settings.output;
  std::error_code ignored;
  // A folder that does not exist yet is recognised by the trailing slash alone; without it the
  // name is taken for a file.
  const bool toFolder = !output.empty() && !IsStandardStream(output) &&
                        (output.back() == '/' || std::filesystem::is_directory(output, ignored));
  if (settings.inputs.size() > 1 && !output.empty() && !toFolder) {
    HostContext::Error(IsStandardStream(output)
                           ? "only one input can be encoded to standard output"
                           : "several inputs are encoded into a folder; " + output +
                                 " is not one (end it with '/' to make it)");
    return kUsageError;
  }
  if (std::count(settings.inputs.begin(), settings.inputs.end(), "-") > 1) {
    HostContext::Error("standard input can be read only once");
    return kUsageError;
  }
  const bool complete = settings.rawRate != 0 && settings.rawChannels != 0 && settings.rawBits != 0;
  for (const std::string& input : settings.inputs) {
    const std::string extension = IsStandardStream(input) ? "" : Extension(input);
    const bool raw = extension == "raw" || extension == "pcm";
    // Only the extension is put to the question, behind a made-up name. Standard input has none,
    // so it is no container here and may come with raw options.
    const std::optional<Container> kind = ContainerForPath("x." + extension);
    const bool container = kind.has_value() && !raw;
    if (container && RawOptionsGiven(settings)) {
      HostContext::Error("--rate, --channels and --bits apply to raw input only; " + input +
                         " is a " + Upper(ContainerName(*kind)) +
                         " file and says itself what it holds");
      return kUsageError;
    }
    // Raw PCM does not describe itself, so all three values are needed as soon as the name or one
    // of the options says raw. "dump.raw --rate 48000" is refused, and so is "- --bits 24"; "-"
    // without any of them passes and is read as a file with a header.
    if ((raw || (RawOptionsGiven(settings) && !container)) && !complete) {
      HostContext::Error("raw PCM input needs --rate, --channels and --bits (" + input + ")");
      return kUsageError;
    }
  }
  return 0;
}

// -o names the file for one input; for several it must be a folder.
bool PlanOutputs(const EncodeSettings& settings, std::vector<EncodeJob>* jobs, std::string* error) {
  std::error_code ignored;
  const std::string& output = settings.output;
  const bool toFolder = !output.empty() && !IsStandardStream(output) &&
                        (output.back() == '/' || std::filesystem::is_directory(output, ignored));
  for (const std::string& input : settings.inputs) {
    const bool fromStdin = IsStandardStream(input);
    // The output starts as the text of -o, which is already right for a single file and for
    // standard output; the branches below replace it in the other cases.
    EncodeJob job{input, input, fromStdin ? "standard input" : input, output};
    // As flac: standard input goes to standard output unless -o says otherwise.
    const std::string derived = fromStdin ? std::string("stdin.ape") : WithApeExtension(input);
    if (output.empty()) {
      job.output = fromStdin ? "-" : derived;
    } else if (toFolder) {
      job.output =
          (std::filesystem::path(output) / std::filesystem::path(derived).filename()).string();
    }
    // Inputs that differ only in folder or extension can meet in one output: song.wav and
    // song.flac both give song.ape. Found here, before any encoding, because the second would
    // otherwise replace the first.
    for (const EncodeJob& other : *jobs) {
      if (other.output == job.output && !IsStandardStream(job.output)) {
        *error = other.input + " and " + input + " would both be written to " + job.output;
        return false;
      }
    }
    jobs->push_back(job);
  }
  // Made once the names are known not to clash: a refused run leaves nothing.
  if (toFolder) {
    std::error_code failed;
    std::filesystem::create_directories(output, failed);
    if (!std::filesystem::is_directory(output, ignored)) {
      *error = "cannot make the folder " + output + ": " +
               (failed ? failed.message() : std::string("a file of that name is in the way"));
      return false;
    }
  }
  return true;
}

// Encodes one job at a time and keeps nothing from one to the next, so a failed job does not touch
// the following ones. Holds references only: the host and the settings must outlive it.
class Encoder {
 public:
  Encoder(HostContext& host, const EncodeSettings& settings) : host_(host), settings_(settings) {}

  // True when the file was written (and verified, when asked).
  bool Run(const EncodeJob& job, std::string* error) {
    // The refusals come before the source is opened or the writer made. Being the input itself is
    // refused even with --overwrite, which would otherwise let the encoding take the place of its
    // own source.
    if (!MayWrite(job.output, settings_.overwrite, error)) return false;
    if (!IsStandardStream(job.output) && SameFile(job.source, job.output)) {
      *error = job.output + " is the input itself";
      return false;
    }
    // A device or FIFO is written to directly: nothing stays to read back.
    if (settings_.verify && !IsStandardStream(job.output) &&
        SafeOutput::WritesThrough(job.output)) {
      *error = "--verify reads the written file back, and " + job.output +
               " is a device or FIFO; write a file (or -o -)";
      return false;
    }
    std::unique_ptr<PcmReader> reader = OpenSource(job.source, error);
    if (!reader) {
      // A pipe has no extension to tell raw PCM by.
      if (IsStandardStream(job.input) && !RawOptionsGiven(settings_))
        *error += " (for raw PCM give --rate, --channels and --bits)";
      return false;
    }
    const PcmSpec spec = reader->Spec();
    // The plugin is loaded only when the route needs it, so 8-bit and 24-bit audio, other levels
    // and an explicit -j work without it.
    if (RouteFor(spec, settings_.level, settings_.threads) == ApeRoute::PluginFormat &&
        !host_.LoadPlugin()) {
      *error = "the plugin module is needed to write 16-bit audio at level 3000";
      return false;
    }
    std::unique_ptr<ApeFileWriter> writer = ApeFileWriter::Open(
        job.output, spec, settings_.level, settings_.threads, reader->TotalBlocks(), error);
    if (!writer) return false;

    // A total that is not positive is passed on as 0.
    Progress progress(std::filesystem::path(job.shown).filename().string(),
                      reader->TotalBlocks() > 0 ? reader->TotalBlocks() : 0, spec.sampleRate,
                      settings_.quiet);
    std::vector<uint8_t> pcm;
    int64_t blocks = 0;
    // A source that ends before its header says is no whole recording.
    auto cutShort = [&] {
      const int64_t claimed = reader->ClaimedBlocks();
      if (claimed <= 0 || blocks >= claimed) return false;
      *error = job.shown +
               " ends before its header says: " + FormatLength(blocks, spec.sampleRate) +
               " of its " + FormatLength(claimed, spec.sampleRate) +
               " of audio could be read (it is cut short or damaged); " + Shown(job.output) +
               " was not written";
      return true;
    };
    for (bool finished = false; !finished;) {
      // Read() adds to the vector, so without this the blocks of earlier rounds would be written
      // again.
      pcm.clear();
      if (!reader->Read(pcm, kReadBlocks, &finished, error)) {
        // A cut source often shows itself as a read error; the message about the missing length
        // then takes the place of the reader's own.
        if (!cutShort()) *error = job.shown + ": " + *error;
        return false;
      }
      if (!writer->Write(pcm.data(), pcm.size(), error)) return false;
      const int64_t got = static_cast<int64_t>(pcm.size()) / spec.BlockAlign();
      blocks += got;
      progress.Advance(got);
    }
    // The reader can also come to a quiet end too early. Leaving before Complete() and Commit()
    // means that the short audio does not become the output file.
    if (cutShort()) return false;
    // Completing and committing are separate steps so that the check below can stand between them.
    // The tags and the cover come from the reader, which is why it is released only after this.
    if (!writer->Complete(BuildApeTag(reader->Tags(), &reader->Cover()), error)) return false;
    const ApeRoute route = writer->Route();
    reader.reset();
    progress.Finish();

    // Checked before it takes the place of the old file.
    std::string verified;
    if (settings_.verify) {
      // The source is read a second time from its start, so the comparison does not rest on
      // buffers of the first pass. This is what standard input needs a real path for.
      std::unique_ptr<PcmReader> again = OpenSource(job.source, error);
      if (!again) return false;
      bool finished = false;
      const ApeCheck check = CheckApeAgainst(
          writer->WrittenPath(), spec, [&](std::vector<uint8_t>* out, std::string* readError) {
            // The last portion is delivered together with finished, so the end is reported one
            // call later. False with readError left alone means the end, false after a failed
            // Read() comes with its message.
            if (finished) return false;
            return again->Read(*out, kReadBlocks, &finished, readError);
          });
      if (!check.ok) {
        *error = Shown(job.output) + " does not match " + job.shown + ": " + check.problem;
        return false;
      }
      verified = ", verified";
    }
    // A device or FIFO has no size to tell.
    std::error_code unknown;
    // Asked before Commit(), while the data is still under the path that WrittenPath() names.
    const uint64_t size = std::filesystem::file_size(writer->WrittenPath(), unknown);
    if (!writer->Commit(error)) return false;
    writer.reset();
    if (!settings_.quiet) {
      const double pcmBytes = static_cast<double>(blocks) * spec.BlockAlign();
      char ratio[32] = "";
      // An empty source has no ratio: this avoids a division by zero and leaves the text empty.
      if (pcmBytes > 0 && !unknown)
        std::snprintf(ratio, sizeof ratio, " (%.1f%%)", 100.0 * size / pcmBytes);
      const std::string bytes = unknown ? "" : ", " + FormatBytes(size);
      // Standard output may carry the file itself: the report goes beside it.
      std::FILE* report = IsStandardStream(job.output) ? stderr : stdout;
      std::fprintf(report, "%s -> %s: %s, %s, level %d through %s%s%s%s\n", job.shown.c_str(),
                   Shown(job.output).c_str(), DescribeSpec(spec).c_str(),
                   FormatLength(blocks, spec.sampleRate).c_str(), settings_.level, RouteName(route),
                   bytes.c_str(), ratio, verified.c_str());
      std::fflush(report);
    }
    return true;
  }

 private:
  static std::string Shown(const std::string& output) {
    return IsStandardStream(output) ? std::string("standard output") : output;
  }

  // Used for encoding and again for verifying, so both passes interpret the source alike, with the
  // same raw layout if there is one.
  std::unique_ptr<PcmReader> OpenSource(const std::string& input, std::string* error) {
    // The usage check let raw options through only for raw inputs.
    const bool raw = RawOptionsGiven(settings_);
    const PcmSpec rawSpec{settings_.rawRate, settings_.rawChannels, settings_.rawBits};
    std::unique_ptr<PcmReader> reader = PcmReader::Open(
        input, raw ? std::optional(Container::Raw) : std::nullopt, raw ? &rawSpec : nullptr, error);
    // The reader's text may name the file that standard input was copied to; RunEncode registered
    // that path with ShowPathAs under the name the user knows.
    if (!reader) *error = HostContext::Shown(*error);
    return reader;
  }

  HostContext& host_;
  const EncodeSettings& settings_;
};

// Usage first, then the names, then standard input, then encoding: a wrong command line or
// clashing outputs are refused without consuming the pipe.
int RunEncode(HostContext& host, const EncodeSettings& settings) {
  SilenceFfmpegLog();
  if (const int usage = CheckUsage(settings); usage != 0) return usage;
  std::vector<EncodeJob> jobs;
  std::string error;
  if (!PlanOutputs(settings, &jobs, &error)) {
    HostContext::Error(error);
    return 1;
  }
  // Standard input is read once into a file (or used where it is), so that
  // --verify can read it again.
  TemporaryFile spool;
  for (EncodeJob& job : jobs) {
    if (!IsStandardStream(job.input)) continue;
    // Changes source only; input stays "-", by which Run() later knows that this job came from
    // standard input.
    if (!StandardInputPath(&spool, &job.source, &error)) {
      HostContext::Error(error);
      return 1;
    }
    HostContext::ShowPathAs(job.source, job.shown);
  }
  // One file after another (each on -j threads), a bad one not stopping the rest.
  Encoder encoder(host, settings);
  std::vector<std::string> failed;
  for (const EncodeJob& job : jobs) {
    std::string message;
    if (!encoder.Run(job, &message)) {
      HostContext::Error(message);
      failed.push_back(job.shown);
    }
  }
  // With several inputs the single messages may have scrolled away, so the names are gathered once
  // more at the end. For one input its own message says it all.
  if (!failed.empty() && jobs.size() > 1) {
    std::string names;
    for (const std::string& name : failed) names += (names.empty() ? "" : ", ") + name;
    HostContext::Error(std::to_string(failed.size()) + " of " + std::to_string(jobs.size()) +
                       " files were not encoded: " + names);
  }
  return failed.empty() ? 0 : 1;
}

CommandRunner AddEncodeCommand(CLI::App* sub, HostContext& host) {
  // Held by the callbacks below and by the returned runner, which all run after this function has
  // returned.
  auto settings = std::make_shared<EncodeSettings>();
  sub->footer(
      "Levels: 1000 --fast, 2000 --normal, 3000 --high (the default), 4000 --extra-high,\n"
      "5000 --insane. 16-bit audio at level 3000 is written through the plugin's \"ape\"\n"
      "output format, which only knows that level; 8- and 24-bit audio and the other\n"
      "levels go straight to the compressor library, so every width is stored exactly;\n"
      "so does audio encoded with an explicit -j, which the output format cannot carry.\n"
      "Float and 32-bit sources are refused, and so is a source that ends before its\n"
      "header says (cut short). The source's tags become an APE tag.\n"
      "Raw input is a .raw or .pcm file, or standard input, with --rate, --channels and\n"
      "--bits; a WAV, AIFF, FLAC or W64 file says itself what it holds.\n"
      "'-' is standard input (WAV, AIFF, FLAC, W64 or raw) or standard output; a file\n"
      "named '-' is ./-. Several inputs need a folder for -o (DIR/). Files are written\n"
      "under a temporary name and renamed when complete.\n\n"
      "Exit status: 0 success; 1 when a file could not be encoded (the others still\n"
      "are); 2 for a usage error.\n\n"
      "Examples:\n"
      "  apehost encode song.wav                    # writes song.ape\n"
      "  apehost encode song.flac -o out.ape --extra-high --verify\n"
      "  apehost encode *.wav -o ape/ -j 4          # each file on four threads\n"
      "  apehost encode dump.raw --rate 48000 --channels 2 --bits 24 -o dump.ape\n"
      "  sox in.mp3 -t wav - | apehost encode - -o song.ape\n"
      "  apehost encode song.wav -o - | ssh host 'cat > song.ape'");
  sub->add_option("INPUT", settings->inputs, "PCM files to encode; - for standard input")
      ->required();
  sub->add_option("-o,--output", settings->output,
                  "APE file to write (default: INPUT with .ape; - is standard output), or a "
                  "folder DIR/ for any number of inputs")
      ->type_name("PATH");
  // One level at most, by number or by name.
  CLI::Option_group* levels =
      sub->add_option_group("Compression level", "One of these (default: 3000, --high)");
  // TakeLast keeps the parser from rejecting a repeated --level on its own; the counter notices it
  // instead, and CheckUsage answers with one message for all ways of giving two levels.
  levels->add_option("-l,--level", settings->level, "Level by number")
      ->check(CLI::IsMember({1000, 2000, 3000, 4000, 5000}))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->each([settings](const std::string&) { ++settings->levelsGiven; });
  const std::pair<const char*, int> kNamedLevels[] = {{"--fast", 1000},
                                                      {"--normal", 2000},
                                                      {"--high", 3000},
                                                      {"--extra-high", 4000},
                                                      {"--insane", 5000}};
  for (const auto& [name, value] : kNamedLevels) {
    // A plain copy, because a C++17 lambda cannot capture a structured binding. It is captured by
    // value: the callback runs during parsing, long after this loop.
    const int chosen = value;
    levels->add_flag_callback(
        name,
        [settings, chosen] {
          settings->level = chosen;
          ++settings->levelsGiven;
        },
        "Level " + std::to_string(value));
  }
  // The range leaves out -1, which therefore stands for an absent option. The difference matters:
  // a given number, even 0, is also handed to RouteFor and takes 16-bit audio at level 3000 to the
  // compressor library.
  sub->add_option("-j,--jobs", settings->threads,
                  "Frames compressed at once (0: one per core; default: as the compressor "
                  "library chooses). The file is the same for any N")
      ->type_name("N")
      ->check(CLI::Range(0, 256));
  sub->add_option("--rate", settings->rawRate, "Raw input: samples per second")
      ->type_name("R")
      ->check(CLI::Range(1, 1000000000));
  sub->add_option("--channels", settings->rawChannels, "Raw input: channels (1 or 2)")
      ->type_name("C")
      ->check(CLI::IsMember({1, 2}));
  sub->add_option("--bits", settings->rawBits, "Raw input: bits per sample (8, 16 or 24)")
      ->type_name("B")
      ->check(CLI::IsMember({8, 16, 24}));
  sub->add_flag("--verify", settings->verify,
                "Decode each written file and compare it with its source");
  sub->add_flag("-y,--overwrite", settings->overwrite, "Replace existing output files");
  sub->add_flag("-q,--quiet", settings->quiet, "Print nothing but errors");
  // The settings are captured as a shared pointer and so stay alive with the runner; the host is
  // captured by reference and must outlive it.
  return [&host, settings] { return RunEncode(host, *settings); };
}

}  // namespace

const CommandRegistration kEncode{
    "encode", 40, "Encode PCM audio (WAV, AIFF, FLAC, W64, raw) to APE", AddEncodeCommand};

}  // namespace apehost
