// `apehost decode`: an APE file or a cue track to WAV, FLAC, AIFF, W64 or raw
// PCM at its exact width. With one thread the input goes the host's way
// (framework, probing, the plugin's formats and seek); with more, the decoder
// library decodes runs of frames on a pool of threads. Both write the same
// bytes. Damaged frames come out as silence and are named on standard error.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "host/apehost/Commands.h"
#include "host/apehost/DecodeInput.h"
#include "host/apehost/DecodeRun.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/PcmIo.h"
#include "host/apehost/Progress.h"
#include "host/apehost/SafeOutput.h"
#include "host/framework/Framework.h"
#include "host/framework/InputRun.h"

namespace apehost {

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr int kDamaged = 3;
// A format that keeps answering empty packets would never end the loop.
constexpr int kMaxEmptyPackets = 1000;

struct DecodeOptions {
  std::string input;
  std::string output;
  std::string format;
  std::string start;
  std::string end;
  int track = 0;
  int threads = 0;
  bool overwrite = false;
  bool quiet = false;
  CLI::Option* trackOption = nullptr;
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ignored;
  return std::filesystem::equivalent(a, b, ignored);
}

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
    std::string url = name.path;
    if (input->kind == InputKind::Cue) url += "|" + std::to_string(name.track);
    const int opened = run_.Open(url.c_str(), nullptr, FallbackFormat(name.path));
    if (opened < 0) {
      *error = "cannot open " + name.path + ": " + hostfw::ErrorText(opened);
      return false;
    }
    const std::string format = run_.Context()->iformat->name;
    const InputKind kind = format == "CUE" ? InputKind::Cue : InputKind::Ape;
    if (kind != input->kind && !ResolveInput(name, kind, input, error)) return false;
    stream_ = run_.Stream();
    if (stream_ == nullptr || stream_->codec == nullptr) {
      *error = name.path + ": the " + format + " format made no stream";
      return false;
    }
    const hostfw::AVCodecContext* codec = stream_->codec;
    spec_.sampleRate = codec->sample_rate;
    spec_.channels = codec->channels;
    spec_.bitsPerSample = codec->bits_per_sample != 0 ? codec->bits_per_sample : 16;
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
      const int read = run_.ReadDecoded(&pcm, &flags, &frames);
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
        *error = "reading failed: " + std::string(hostfw::ErrorText(read));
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
    stream_->cur_dts = hostfw::kNoPtsValue;
    if (run_.Seek(us) < 0) return false;
    return stream_->cur_dts == us;
  }

  hostfw::InputRun run_;
  hostfw::AVStream* stream_ = nullptr;
  PcmSpec spec_;
};

int RunDecode(HostContext& host, const DecodeOptions& options) {
  av_log_set_level(AV_LOG_ERROR);
  TimeOption start, end;
  std::string error;
  const bool hasStart = !options.start.empty();
  const bool hasEnd = !options.end.empty();
  if ((hasStart && !ParseTimeOption(options.start, &start, &error)) ||
      (hasEnd && !ParseTimeOption(options.end, &end, &error))) {
    HostContext::Error(error);
    return kUsage;
  }
  std::string format = options.format;
  for (char& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (format.empty()) format = OutputFormatForPath(options.output);
  if (!IsKnownOutputFormat(format)) {
    HostContext::Error(options.format.empty()
                           ? "cannot tell the output format from '" + options.output +
                                 "'; name one with --format (wav, flac, aiff, w64, raw)"
                           : "unknown output format '" + options.format +
                                 "' (wav, flac, aiff, w64, raw)");
    return kUsage;
  }
  InputName name;
  if (!ParseInputName(options.input, &name, &error)) {
    HostContext::Error(error);
    return kUsage;
  }
  if (options.trackOption != nullptr && options.trackOption->count() > 0) {
    const auto track = static_cast<uint32_t>(options.track);
    if (name.hasTrack && name.track != track) {
      HostContext::Error("--track " + std::to_string(track) + " contradicts '" + options.input +
                         "'");
      return kUsage;
    }
    name.hasTrack = true;
    name.track = track;
  }

  const bool toStdout = options.output == "-";
  if (!toStdout && !options.overwrite && SafeOutput::WouldReplace(options.output)) {
    HostContext::Error(options.output + " already exists; add -y to overwrite it");
    return kFailure;
  }
  ResolvedInput input;
  if (!ResolveInput(name, GuessKind(name), &input, &error)) {
    HostContext::Error(error);
    return kFailure;
  }
  const int threads = options.threads > 0 ? options.threads : DefaultDecodeThreads();
  FrameworkDecode framework;
  PcmSpec spec{input.sampleRate, input.channels, input.bitsPerSample};
  if (threads == 1) {
    if (!framework.Open(host, name, &input, &error)) {
      if (!error.empty()) HostContext::Error(error);
      return kFailure;
    }
    spec = framework.Spec();
  }
  if (!toStdout &&
      (SameFile(options.output, input.path) || SameFile(options.output, input.audioPath))) {
    HostContext::Error(options.output + " is the input itself");
    return kFailure;
  }

  const int32_t window = input.WindowBlocks();
  const int32_t from = hasStart ? start.ToBlocks(input.sampleRate) : 0;
  int32_t to = hasEnd ? end.ToBlocks(input.sampleRate) : window;
  if (hasEnd && to <= from) {
    HostContext::Error("--end must come after --start");
    return kUsage;
  }
  if (hasStart && from >= window) {
    HostContext::Error("--start " + options.start + " is not before the end of " + options.input +
                       " (" + FormatShortTime(BlockToMs(window, input.sampleRate)) + ")");
    return kFailure;
  }
  to = std::min(to, window);

  // Frames past the end of a cut file are one report, not one each.
  const Truncation cut = FindTruncation(input.audioPath);
  std::string warning;
  std::unique_ptr<PcmWriter> writer =
      PcmWriter::Open(options.output, format, spec, Metadata{}, &error, &warning);
  if (!writer) {
    HostContext::Error(error);
    return kFailure;
  }
  if (!warning.empty() && !options.quiet)
    std::fprintf(stderr, "apehost: note: %s\n", warning.c_str());

  Progress progress(BaseName(name.path), to - from, input.sampleRate, options.quiet);
  DamagedFrames damaged(input, input.first + from, input.first + to);
  int damagedCount = 0;
  DecodeCallbacks callbacks;
  callbacks.pcm = [&writer](const uint8_t* pcm, size_t bytes, std::string* failure) {
    return writer->Write(pcm, bytes, failure);
  };
  callbacks.progress = [&progress](int64_t blocks) { progress.Advance(blocks); };
  callbacks.damaged = [&](int32_t frame) {
    ++damagedCount;
    if (cut.Covers(frame)) return;
    if (progress.Enabled()) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "apehost: damaged frame %s (replaced by silence)\n",
                 DescribeFrame(input, frame).c_str());
  };
  callbacks.damagedStretch = [&](int64_t first, int64_t last) {
    ++damagedCount;
    if (progress.Enabled()) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "apehost: damaged audio between %s and %s (replaced by silence)\n",
                 FormatShortTime(BlockToMs(first, input.sampleRate)).c_str(),
                 FormatShortTime(BlockToMs(last, input.sampleRate)).c_str());
  };
  const bool decoded =
      threads == 1 ? framework.Run(input.first, from, to, callbacks, &damaged, &error)
                   : DecodeWithThreads(input, from, to, threads, callbacks, &damaged, &error);
  progress.Finish();
  // A half-written file is no result: without Close the old one stays.
  if (!decoded || !writer->Close(&error)) {
    writer.reset();
    HostContext::Error(error);
    return kFailure;
  }
  writer.reset();
  const std::string truncated = DescribeTruncation(input.audioPath, cut, input.sampleRate,
                                                   input.first + from, input.first + to);
  if (!truncated.empty()) {
    std::fprintf(stderr, "apehost: %s\n", truncated.c_str());
    ++damagedCount;
  }
  return damagedCount > 0 ? kDamaged : 0;
}

CommandRunner AddDecodeCommand(CLI::App& app, HostContext& host) {
  auto options = std::make_shared<DecodeOptions>();
  CLI::App* sub = app.add_subcommand(
      "decode", "Decode an APE file or cue track to WAV, FLAC, AIFF, W64 or raw PCM");
  sub->add_option("INPUT", options->input, "APE file, cue sheet, or SHEET.cue|N for track N")
      ->required();
  sub->add_option("-o,--output", options->output,
                  "Output file; its extension picks the format (- writes WAV to standard output)")
      ->required()
      ->type_name("OUTPUT");
  sub->add_option("--format", options->format, "Output format: wav, flac, aiff, w64 or raw")
      ->type_name("NAME");
  options->trackOption =
      sub->add_option("--track", options->track, "Track of a cue sheet (0: the whole image)")
          ->type_name("N")
          ->check(CLI::NonNegativeNumber);
  sub->add_option("--start", options->start,
                  "Start at TIME (h:mm:ss.sss, mm:ss.sss, s.sss, or a sample count)")
      ->type_name("TIME");
  sub->add_option("--end", options->end, "Stop before TIME (same forms as --start)")
      ->type_name("TIME");
  sub->add_option("-j,--jobs", options->threads,
                  "Decoding threads; 1 decodes through the plugin (default: one per core)")
      ->type_name("N")
      ->check(CLI::Range(1, 256));
  sub->add_flag("-y,--overwrite", options->overwrite, "Overwrite OUTPUT if it exists");
  sub->add_flag("-q,--quiet", options->quiet, "Print nothing but errors");
  sub->footer(
      "OUTPUT is written under a temporary name beside it and renamed when complete; a\n"
      "failed or interrupted run leaves an existing OUTPUT as it was. A device or FIFO\n"
      "(-o /dev/null) is written to directly. A file cut short is named with the length\n"
      "of audio missing at its end, which is decoded as silence.\n\n"
      "Exit status: 0 success, 1 failure, 2 usage error, 3 damaged frames met (decoded as "
      "silence).\n\nExamples:\n  apehost decode album.ape -o album.flac\n"
      "  apehost decode 'disc.cue|2' -o track2.wav\n"
      "  apehost decode album.ape --start 1:30 --end 2:00.5 -o - | aplay");
  return [&host, options] { return RunDecode(host, *options); };
}

}  // namespace

const CommandRegistration kDecode{"decode", 30, AddDecodeCommand};

}  // namespace apehost
