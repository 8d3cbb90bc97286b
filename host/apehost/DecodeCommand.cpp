// `apehost decode`: an APE file or a cue track to WAV, FLAC, AIFF, W64 or raw
// PCM at its exact width. The decoder library decodes runs of frames on a
// pool of threads (one thread with -j 1); with -j 1 and --plugin the input
// goes the host's way instead (framework, probing, the named module's formats
// and seek). Both write the same bytes. Damaged frames come out as silence
// and are named on standard error.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/Framework.h"
#include "host/apehost/Commands.h"
#include "host/apehost/CueImage.h"
#include "host/apehost/DecodeInput.h"
#include "host/apehost/DecodeRun.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/MediaModule.h"
#include "host/apehost/OutputOptions.h"
#include "host/apehost/PcmIo.h"
#include "host/apehost/Progress.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/WriterSupport.h"

namespace apehost {

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr int kDamaged = 3;
// A format that keeps answering empty packets would never end the loop.
constexpr int kMaxEmptyPackets = 1000;

struct DecodeOptions {
  std::vector<std::string> inputs;
  std::string output;
  OutputOptions format;  // none: by each output's extension
  std::string start;
  std::string end;
  int track = 0;
  int threads = 0;  // 0: one per core
  bool overwrite = false;
  bool quiet = false;
  bool noCover = false;
  std::string tagCharset;
  std::string pregap = "append";
  CLI::Option* trackOption = nullptr;
};

// What every file of a run shares, checked once: the times, the format
// asked for, where the outputs go.
struct DecodePlan {
  TimeOption start, end;
  bool hasStart = false;
  bool hasEnd = false;
  std::optional<Container> format;  // none: by each output's extension
  bool toFolder = false;            // -o names a folder
  int threads = 1;
  bool batch = false;  // several files: messages name theirs
};

struct DecodeJob {
  std::string input;  // as given
  std::string shown;  // for messages ("standard input" for "-")
  InputName name;
  std::string output;
  std::optional<Container> format;
  ResolvedInput resolved;
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file decoded beside its source (or in a folder): the source's name
// with the format's extension, the track number added for a cue track.
std::string DerivedName(const InputName& name, Container kind) {
  const std::string format = ContainerExtension(kind);
  if (IsStandardStream(name.path)) return "stdin." + format;
  std::filesystem::path path(name.path);
  std::string stem = path.stem().string();
  if (name.hasTrack && name.track != 0) {
    char number[16];
    std::snprintf(number, sizeof number, "-%02u", name.track);
    stem += number;
  }
  return (path.parent_path() / (stem + "." + format)).string();
}

bool EndsWithSlash(const std::string& path) { return !path.empty() && path.back() == '/'; }

// The host's road: the URL opened by the framework and decoded packet by
// packet by the plugin.
class FrameworkDecode {
 public:
  // Opens the input; the framework's own choice of format (by probing, else
  // by extension) may re-resolve it as the other kind.
  bool Open(HostContext& host, const InputName& name, ResolvedInput* input, std::string* error) {
    if (!host.LoadPlugin()) {
      error->clear();  // already reported
      return false;
    }
    media_ = Media(error);
    if (media_ == nullptr) return false;
    run_ = media_->NewFrameworkInput();
    // A cue track is read from its image: the sheet was read (leniently) by
    // ResolveInput, which knows the track's window in that file.
    const bool cue = input->kind == InputKind::Cue;
    const std::string url = cue ? input->audioPath : name.path;
    const int opened = run_->Open(url, nullptr, cue ? "APE" : FallbackFormat(name.path));
    if (opened < 0) {
      *error = "cannot open " + url + ": " + media_->FrameworkErrorText(opened);
      return false;
    }
    const std::string format = run_->FormatName();
    const InputKind kind = format == "CUE" ? InputKind::Cue : InputKind::Ape;
    if (!cue && kind != input->kind && !ResolveInput(name, kind, input, error)) return false;
    if (!run_->StreamSpec(&spec_)) {
      *error = name.path + ": the " + format + " format made no stream";
      return false;
    }
    return true;
  }

  const PcmSpec& Spec() const { return spec_; }

  // Blocks [from, to) of what the format delivers; first is where the
  // format's window starts in the file.
  bool Run(int32_t first, int32_t from, int32_t to, const DecodeCallbacks& callbacks,
           DamagedFrames* damaged, std::string* error) {
    const auto align = static_cast<int64_t>(spec_.BlockAlign());
    if (align <= 0) {
      *error = "the stream's sample format is not usable";
      return false;
    }
    int64_t skipBytes = static_cast<int64_t>(from) * align;
    int64_t position = first;  // file block of the next packet
    if (from > 0 && Seek(from)) {
      skipBytes = 0;
      position += from;
    }
    int64_t leftBytes = static_cast<int64_t>(to - from) * align;
    std::vector<uint8_t> pcm;
    std::vector<int32_t> frames;
    bool framesNamed = false;
    int64_t stretchFirst = -1, stretchLast = -1;  // flagged packets not yet reported
    auto flushStretch = [&] {
      if (stretchFirst >= 0 && callbacks.damagedStretch) {
        callbacks.damagedStretch(stretchFirst, stretchLast);
      }
      stretchFirst = stretchLast = -1;
    };
    int empty = 0;
    while (leftBytes > 0) {
      pcm.clear();
      frames.clear();
      int flags = 0;
      const int read = run_->ReadDecoded(&pcm, &flags, &frames);
      framesNamed = framesNamed || !frames.empty();
      for (int32_t frame : frames) {
        if (damaged->Add(frame) && callbacks.damaged) callbacks.damaged(frame);
      }
      const int64_t blocks = static_cast<int64_t>(pcm.size()) / align;
      // A format that flags damage without naming frames: say where it was,
      // one report for a run of flagged packets.
      if ((flags & hostfw::kPacketFlagCorrupt) != 0 && !framesNamed) {
        if (stretchFirst < 0) stretchFirst = position;
        stretchLast = position + blocks;
      } else {
        flushStretch();
      }
      position += blocks;
      if (read == hostfw::kErrorGeneral) break;
      if (read < 0) {
        *error = "reading failed: " + media_->FrameworkErrorText(read);
        return false;
      }
      if (pcm.empty()) {
        if (++empty > kMaxEmptyPackets) {
          *error = "the input format delivers nothing";
          return false;
        }
        continue;
      }
      empty = 0;
      const auto size = static_cast<int64_t>(pcm.size());
      const int64_t offset = std::min(skipBytes, size);
      skipBytes -= offset;
      const int64_t bytes = std::min(size - offset, leftBytes);
      if (bytes <= 0) continue;
      if (callbacks.pcm && !callbacks.pcm(pcm.data() + offset, static_cast<size_t>(bytes), error)) {
        return false;
      }
      leftBytes -= bytes;
      if (callbacks.progress) callbacks.progress(bytes / align);
    }
    flushStretch();
    return true;
  }

 private:
  // The plugin's seek, in microseconds. True when the format moved to the
  // block (it sets the stream's current timestamp); a format that ignores
  // seeking (a cue track) is read through instead.
  bool Seek(int32_t block) {
    const int64_t rate = spec_.sampleRate;
    // Above 1 MHz a microsecond no longer names one block.
    if (rate <= 0 || rate > 1000000) return false;
    const int64_t us = (static_cast<int64_t>(block) * 1000000 + rate - 1) / rate;
    return run_->SeekExactly(us);
  }

  MediaApi* media_ = nullptr;
  std::unique_ptr<FrameworkInput> run_;
  PcmSpec spec_;
};

// Resolves one job's input and checks its output; 0, or the exit status
// after a message.
int PrepareJob(const DecodeOptions& options, DecodeJob* job) {
  std::string error;
  if (!job->format) {
    HostContext::Error("cannot tell the output format from '" + job->output +
                       "'; name one with --format (" + ContainerNames() + ")");
    return kUsage;
  }
  if (!MayReplace(job->output, options.overwrite, &error)) {
    HostContext::Error(error);
    return kFailure;
  }
  const PregapMode pregap = options.pregap == "prepend" ? PregapMode::Prepend
                            : options.pregap == "drop"  ? PregapMode::Drop
                                                        : PregapMode::Append;
  if (!ResolveInput(job->name, GuessKind(job->name), &job->resolved, &error, pregap)) {
    HostContext::Error(error);
    return kFailure;
  }
  if (!job->resolved.note.empty() && !options.quiet) {
    std::fprintf(stderr, "apehost: note: %s\n", job->resolved.note.c_str());
  }
  return 0;
}

// threads: the pool's workers; framework: the host's road instead.
int RunJob(HostContext& host, const DecodeOptions& options, const DecodePlan& plan, DecodeJob& job,
           int threads, bool framework, Progress& progress) {
  std::string error;
  ResolvedInput& input = job.resolved;
  const InputName& name = job.name;
  FrameworkDecode road;
  PcmSpec spec{input.sampleRate, input.channels, input.bitsPerSample};
  // A track in several files, or in an image that is no APE file, is read
  // piece by piece whatever the thread count.
  if (framework && !input.ByPieces()) {
    if (!road.Open(host, name, &input, &error)) {
      if (!error.empty()) HostContext::Error(error);
      return kFailure;
    }
    spec = road.Spec();
  }
  // A file that shrinks while it is read was cut under us (see below).
  CutWatch cutWhileRead(input.audioPath);
  const bool toStdout = IsStandardStream(job.output);
  if (!toStdout && (SameFile(job.output, input.path) || SameFile(job.output, input.audioPath))) {
    HostContext::Error(job.output + " is the input itself");
    return kFailure;
  }

  const int32_t window = input.WindowBlocks();
  const int32_t from = plan.hasStart ? plan.start.ToBlocks(input.sampleRate) : 0;
  int32_t to = plan.hasEnd ? plan.end.ToBlocks(input.sampleRate) : window;
  if (plan.hasEnd && to <= from) {
    HostContext::Error("--end must come after --start");
    return kUsage;
  }
  if (plan.hasStart && from >= window) {
    HostContext::Error("--start " + options.start + " is not before the end of " + job.shown +
                       " (" + FormatTime(BlockToMs(window, input.sampleRate)) + ")");
    return kFailure;
  }
  to = std::min(to, window);
  progress.AdjustTotal((to - from) - window);

  // Frames past the end of a cut file are one report, not one each (a
  // track's pieces are each held against their own file by DecodePieces).
  const Truncation cut = input.ByPieces() ? Truncation{} : FindTruncation(input.audioPath);
  std::string warning;
  // The file's tags (a cue track's from its sheet first) go along.
  Metadata tags;
  CoverArt cover;
  ReadImageTags(input.audioPath, options.noCover, &tags, &cover, options.tagCharset);
  if (input.sheet && input.sheetTrack >= 0) {
    tags = input.sheet->TrackTags(static_cast<size_t>(input.sheetTrack), tags);
  }
  if (cover.Empty() && !options.noCover && input.sheet && !input.sheet->Embedded()) {
    cover = CoverBeside(std::filesystem::path(input.path).parent_path().string());
  }
  std::unique_ptr<PcmWriter> writer =
      PcmWriter::Open(job.output, *job.format, spec, tags, &error, &warning, to - from, &cover,
                      &options.format.encode);
  if (!writer) {
    HostContext::Error(error);
    return kFailure;
  }
  if (!warning.empty() && !options.quiet) {
    progress.Clear();
    std::fprintf(stderr, "apehost: note: %s\n", warning.c_str());
  }

  // In a batch every message names its file.
  const std::string about = plan.batch ? job.shown + ": " : "";
  DamagedFrames damaged(input, input.first + from, input.first + to);
  int damagedCount = 0;
  DecodeCallbacks callbacks;
  callbacks.pcm = [&writer](const uint8_t* pcm, size_t bytes, std::string* failure) {
    return writer->Write(pcm, bytes, failure);
  };
  callbacks.progress = [&progress](int64_t blocks) { progress.Advance(blocks); };
  // Frames past a cut made while the file is read are told as the cut, once.
  callbacks.damaged = [&](int32_t frame) {
    ++damagedCount;
    if (cut.Covers(frame) || cutWhileRead.Cut()) return;
    progress.Clear();
    std::fprintf(stderr, "apehost: %sdamaged frame %s (replaced by silence)\n", about.c_str(),
                 DescribeFrame(input, frame).c_str());
  };
  callbacks.damagedStretch = [&](int64_t first, int64_t last) {
    ++damagedCount;
    progress.Clear();
    std::fprintf(stderr, "apehost: %sdamaged audio between %s and %s (replaced by silence)\n",
                 about.c_str(), FormatTime(BlockToMs(first, input.sampleRate)).c_str(),
                 FormatTime(BlockToMs(last, input.sampleRate)).c_str());
  };
  const bool decoded =
      input.ByPieces() ? DecodePieces(input, from, to, threads, callbacks, &error)
      : framework
          ? (input.kind == InputKind::Cue
                 ? road.Run(0, input.first + from, input.first + to, callbacks, &damaged, &error)
                 : road.Run(input.first, from, to, callbacks, &damaged, &error))
          : DecodeWithThreads(input, from, to, threads, callbacks, &damaged, &error);
  // Cut while it was read: what came out is no decode of the file, so it
  // is not kept, and the cut is told once.
  if (cutWhileRead.Spoiled(!decoded)) {
    writer.reset();
    progress.Clear();
    HostContext::Error(
        cutWhileRead.Describe(input.sampleRate, input.first + from, input.first + to) +
        (toStdout ? "" : "; " + job.output + " was not written"));
    return kFailure;
  }
  // A half-written file is no result: without Close the old one stays.
  if (!decoded || !writer->Close(&error)) {
    writer.reset();
    progress.Clear();
    HostContext::Error(error);
    return kFailure;
  }
  writer.reset();
  // A lossy output is no decode of the file: said so, as split says it.
  if (IsLossy(*job.format) && !options.quiet) {
    progress.Clear();
    std::fprintf(stderr, "apehost: note: %s%s written%s\n", about.c_str(),
                 toStdout ? "standard output" : job.output.c_str(), LossyNote(*job.format).c_str());
  }
  const std::string truncated = DescribeInputTruncation(input, from, to);
  if (!truncated.empty()) {
    progress.Clear();
    std::fprintf(stderr, "apehost: %s\n", HostContext::Shown(truncated).c_str());
    ++damagedCount;
  }
  return damagedCount > 0 ? kDamaged : 0;
}

// 1 (a file failed) outranks 3 (damaged frames), which outranks 0.
int Worse(int a, int b) {
  auto rank = [](int code) { return code == 0 ? 0 : code == kDamaged ? 1 : 2; };
  return rank(b) > rank(a) ? b : a;
}

// The options that hold for the whole run; 0, or the exit status after a
// message.
int ValidateOptions(const DecodeOptions& options, DecodePlan* plan) {
  std::string error;
  plan->hasStart = !options.start.empty();
  plan->hasEnd = !options.end.empty();
  if ((plan->hasStart && !ParseTimeOption(options.start, &plan->start, &error)) ||
      (plan->hasEnd && !ParseTimeOption(options.end, &plan->end, &error))) {
    HostContext::Error(error);
    return kUsage;
  }
  plan->format = options.format.Kind();
  // -o: a file for one input, a folder (DIR/ or an existing one) for any.
  const std::string& output = options.output;
  std::error_code ignored;
  plan->toFolder = !output.empty() && !IsStandardStream(output) &&
                   (EndsWithSlash(output) || std::filesystem::is_directory(output, ignored));
  if (options.inputs.size() > 1 && !output.empty() && !plan->toFolder) {
    HostContext::Error(IsStandardStream(output)
                           ? "only one input can be decoded to standard output"
                           : "several inputs are decoded into a folder; " + output +
                                 " is not one (end it with '/' to make it)");
    return kUsage;
  }
  if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1) {
    HostContext::Error("standard input can be read only once");
    return kUsage;
  }
  plan->threads = options.threads > 0 ? options.threads : DefaultThreads();
  plan->batch = options.inputs.size() > 1;
  return 0;
}

// One job per input with its output's name and format, standard input
// spooled when it must be; the folder made. 0, or the exit status after a
// message.
int PlanJobs(const DecodeOptions& options, const DecodePlan& plan, TemporaryFile* spool,
             std::vector<DecodeJob>* jobs) {
  std::string error;
  const std::string& output = options.output;
  const bool trackGiven = options.trackOption != nullptr && options.trackOption->count() > 0;
  jobs->resize(options.inputs.size());
  for (size_t i = 0; i < jobs->size(); ++i) {
    DecodeJob& job = (*jobs)[i];
    job.input = options.inputs[i];
    if (!ParseInputName(job.input, &job.name, &error)) {
      HostContext::Error(error);
      return kUsage;
    }
    if (trackGiven) {
      const auto track = static_cast<uint32_t>(options.track);
      if (job.name.hasTrack && job.name.track != track) {
        HostContext::Error("--track " + std::to_string(track) + " contradicts '" + job.input + "'");
        return kUsage;
      }
      job.name.hasTrack = true;
      job.name.track = track;
    }
    const std::string derived = DerivedName(job.name, plan.format.value_or(Container::Wav));
    if (output.empty()) {
      // As flac -d: beside the source, and standard input to standard output.
      job.output = IsStandardStream(job.name.path) ? "-" : derived;
    } else if (plan.toFolder) {
      job.output =
          (std::filesystem::path(output) / std::filesystem::path(derived).filename()).string();
    } else {
      job.output = output;
    }
    job.format = plan.format ? plan.format : ContainerForPath(job.output);
    // A device or FIFO (-o /dev/null) is a stream like "-", with no extension to go by.
    if (!job.format && SafeOutput::WritesThrough(job.output)) job.format = Container::Wav;
    job.shown = job.name.path;
    if (IsStandardStream(job.name.path)) {
      std::string path;
      if (!StandardInputPath(spool, &path, &error)) {
        HostContext::Error(error);
        return kFailure;
      }
      job.name.path = path;
      job.shown = "standard input";
      HostContext::ShowPathAs(path, job.shown);
    }
    for (size_t k = 0; k < i; ++k) {
      if ((*jobs)[k].output == job.output && !IsStandardStream(job.output)) {
        HostContext::Error((*jobs)[k].input + " and " + job.input + " would both be written to " +
                           job.output);
        return kFailure;
      }
    }
  }
  if (plan.toFolder) {
    std::error_code failed, ignored;
    std::filesystem::create_directories(output, failed);
    if (!std::filesystem::is_directory(output, ignored)) {
      HostContext::Error("cannot make the folder " + output + ": " +
                         (failed ? failed.message() : std::string("a file is in the way")));
      return kFailure;
    }
  }
  return 0;
}

// The host's road is taken for the module named with --plugin, on one thread.
bool Framework(const HostContext& host, int threads) { return threads == 1 && host.pluginNamed; }

// Decodes the jobs: one on every thread, several as many at once as there
// are threads, each on its share. The exit status is the worst of them.
int RunJobs(HostContext& host, const DecodeOptions& options, const DecodePlan& plan,
            std::vector<DecodeJob>& jobs) {
  const int threads = plan.threads;
  const size_t count = jobs.size();
  if (count == 1) {
    DecodeJob& job = jobs[0];
    const int prepared = PrepareJob(options, &job);
    if (prepared != 0) return prepared;
    Progress progress(IsStandardStream(job.input) ? job.shown : BaseName(job.shown),
                      job.resolved.WindowBlocks(), job.resolved.sampleRate, options.quiet);
    return RunJob(host, options, plan, job, threads, Framework(host, threads), progress);
  }

  std::vector<int> codes(count, 0);
  int64_t total = 0;
  int32_t rate = 0;
  for (size_t i = 0; i < count; ++i) {
    codes[i] = PrepareJob(options, &jobs[i]);
    if (codes[i] != 0) continue;
    total += jobs[i].resolved.WindowBlocks();
    if (rate == 0) rate = jobs[i].resolved.sampleRate;
  }
  const size_t workers = std::min<size_t>(static_cast<size_t>(threads), count);
  const int perFile = std::max(1, threads / static_cast<int>(workers));
  Progress progress("decoding", total, rate, options.quiet);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      if (codes[i] == 0)
        codes[i] =
            RunJob(host, options, plan, jobs[i], perFile, Framework(host, threads), progress);
    }
  };
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  progress.Finish();
  int code = 0;
  std::string failed;
  size_t failures = 0;
  for (size_t i = 0; i < count; ++i) {
    code = Worse(code, codes[i]);
    if (codes[i] == kFailure || codes[i] == kUsage) {
      ++failures;
      failed += (failed.empty() ? "" : ", ") + jobs[i].shown;
    }
  }
  if (failures > 0) {
    HostContext::Error(std::to_string(failures) + " of " + std::to_string(count) +
                       " files were not decoded: " + failed);
  }
  return code;
}

int RunDecode(HostContext& host, const DecodeOptions& options) {
  SetMediaLog(MediaLog::Errors);
  DecodePlan plan;
  if (const int invalid = ValidateOptions(options, &plan); invalid != 0) return invalid;
  TemporaryFile spool;
  std::vector<DecodeJob> jobs;
  if (const int unplanned = PlanJobs(options, plan, &spool, &jobs); unplanned != 0)
    return unplanned;
  return RunJobs(host, options, plan, jobs);
}

CommandRunner AddDecodeCommand(CLI::App* sub, HostContext& host) {
  auto options = std::make_shared<DecodeOptions>();
  sub->add_option("INPUT", options->inputs,
                  "APE files, cue sheets, SHEET.cue|N for track N, or - for standard input")
      ->required();
  sub->add_option("-o,--output", options->output,
                  "Output file (its extension picks the format; - is standard output), or a "
                  "folder DIR/ (default: beside each input, - to standard output)")
      ->type_name("OUTPUT");
  AddOutputOptions(sub, &options->format,
                   "by the output's extension, else wav (beside the input, -, a device or FIFO)",
                   true);
  options->trackOption =
      sub->add_option("--track", options->track, "Track of a cue sheet (0: the whole image)")
          ->type_name("N")
          ->check(CLI::NonNegativeNumber);
  sub->add_option("--start", options->start,
                  "Start at TIME: seconds (90, 1.5), mm:ss.xx, hh:mm:ss.xx, or samples (44100s)")
      ->type_name("TIME");
  sub->add_option("--end", options->end, "Stop before TIME (same forms as --start)")
      ->type_name("TIME");
  sub->add_option("-j,--jobs", options->threads,
                  "Decoding threads, shared by the files (0: one per core, the default); "
                  "1 decodes one file after another (with --plugin, through that module)")
      ->type_name("N")
      ->check(CLI::Range(0, 256));
  sub->add_option("--pregap", options->pregap,
                  "Audio between a cue track's INDEX 00 and INDEX 01, as split places it: end "
                  "of the track before (append, the default), start of its own (prepend), or "
                  "left out (drop)")
      ->check(CLI::IsMember({"append", "prepend", "drop"}))
      ->default_str("append");
  sub->add_flag("-y,--overwrite", options->overwrite, "Overwrite existing output files");
  sub->add_flag("--no-cover", options->noCover, "Write no front cover into the output");
  sub->add_option("--tag-charset", options->tagCharset,
                  "Character set of tag text that is not UTF-8 (default: guessed)")
      ->type_name("NAME");
  sub->add_flag("-q,--quiet", options->quiet, "Print nothing but errors");
  sub->footer(
      "Like flac -d: each INPUT is decoded beside itself as NAME.wav (or the --format's\n"
      "extension) unless -o names the file (one input) or a folder (DIR/, any number).\n"
      "Several files are decoded in parallel; the exit status is the worst of them.\n"
      "'-' is standard input (read as it comes; a pipe is first copied to a temporary\n"
      "file) or standard output; a file named '-' is ./-. WAV, AIFF, W64 and FLAC on a\n"
      "pipe carry their real sizes, so flac -, sox - and FFmpeg read them to the end.\n\n"
      "An output file is written under a temporary name beside it and renamed when\n"
      "complete; a failed or interrupted run leaves an existing one as it was. A device\n"
      "or FIFO (-o /dev/null) is written to directly. A file cut short is named with the\n"
      "length of audio missing at its end, which is decoded as silence; a file cut while\n"
      "it is read is named once and leaves no output.\n\n"
      "Exit status: 0 success, 1 failure, 2 usage error, 3 damaged frames met (decoded as "
      "silence).\n\nExamples:\n"
      "  apehost decode album.ape                       # album.wav beside it\n"
      "  apehost decode *.ape --format flac -o flac/    # each into the folder flac/\n"
      "  apehost decode album.ape -o album.flac\n"
      "  apehost decode 'disc.cue|2' -o track2.wav\n"
      "  apehost decode album.ape --start 1:30 --end 120.5 -o - | aplay\n"
      "  apehost decode album.ape --start 44100s -o - | flac -o album.flac -\n"
      "  curl -s URL | apehost decode - -o song.wav");
  return [&host, options] { return RunDecode(host, *options); };
}

}  // namespace

const CommandRegistration kDecode{
    "decode", 30,
    "Decode APE files or cue tracks to WAV, FLAC, AIFF, W64, raw PCM or a coded format",
    AddDecodeCommand};

}  // namespace apehost
