// `apehost split`: every track of a cue image to a file of its own. The sheet
// is made ready by CueImage; a few tracks are written at once through FFmpeg
// (PcmWriter), each decoded on the track's window by a thread pool of its own
// (ParallelDecoder), so that every core works while memory stays bounded: an
// FFmpeg FLAC encoder alone holds about 7 MiB, and each run of PCM decoded
// ahead a frame. The tracks end to end are the image.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/LocalFileIo.h"
#include "decoder/container/TextConversion.h"
#include "decoder/parallel/ParallelDecoder.h"
#include "host/apehost/Commands.h"
#include "host/apehost/CueImage.h"
#include "host/apehost/DecodeInput.h"
#include "host/apehost/DecodeRun.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/Loudness.h"
#include "host/apehost/OutputOptions.h"
#include "host/apehost/PcmIo.h"
#include "host/apehost/Progress.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/WriterSupport.h"

namespace apehost {

namespace {

constexpr int32_t kDecodeBlocks = 65536;
// What a track hands its writer at a time: the FLAC writer keeps a copy of
// each piece until it is encoded, so large pieces cost memory for nothing.
constexpr int32_t kTrackChunkBlocks = 8192;

// Tracks written at once, at most, and the memory (beyond FFmpeg's own
// libraries) that the writers and the PCM decoded ahead may take together.
constexpr int kMaxTracksAtOnce = 3;
constexpr int64_t kWriterBytes = int64_t{7} << 20;
constexpr int64_t kSplitBudgetBytes = int64_t{30} << 20;
// A decoder's own state and its thread's share of the allocator's pools,
// beside the run of PCM it decodes ahead.
constexpr int64_t kWorkerBytes = int64_t{256} << 10;
// Helper threads per decoder: one barely pays, more than two seldom do, and
// every helper costs more processor time than it saves (see bench/).
constexpr int kHelpers = 2;
// A helper thread's stack and its share of the allocator's pools.
constexpr int64_t kHelperBytes = int64_t{128} << 10;

// How the threads are shared out among the tracks written at once.
struct DecodePlan {
  bool pooled = false;  // one thread: no pool, the track's decoder works alone
  int tracksAtOnce = 1;
  int workers = 1;  // decoders per track, each with a run decoded ahead
  int helpers = 0;  // helper threads per decoder
};

// The most tracks at once that still leave each of them two decoders (or
// one, when threads are that few) within the budget, then as many decoders
// as fit and threads allow. A decoder costs a run of PCM decoded ahead, a
// frame (its own frame buffer stays untouched); helper threads are given
// only where memory and threads are left over. frameBytes: the largest frame
// of the images.
DecodePlan PlanDecoding(int threads, size_t tracks, int64_t frameBytes) {
  const int64_t run = std::max<int64_t>(frameBytes, int64_t{1});
  // Decoders per track that memory allows: one run more than decoders (the
  // one the writer is reading).
  auto perTrack = [&](int n) { return kSplitBudgetBytes / n - kWriterBytes - run; };
  auto fitting = [&](int n) { return std::max<int64_t>(0, perTrack(n) / (run + kWorkerBytes)); };
  auto byThreads = [&](int n) { return std::max(1, threads / n); };
  auto workersFor = [&](int n) {
    return static_cast<int>(std::clamp<int64_t>(fitting(n), 1, byThreads(n)));
  };
  DecodePlan plan;
  int at = static_cast<int>(std::min<size_t>(tracks, kMaxTracksAtOnce));
  at = std::max(1, std::min(at, threads));
  while (at > 1 && fitting(at) < std::min(2, byThreads(at))) --at;
  plan.pooled = threads > 1;
  plan.tracksAtOnce = at;
  plan.workers = workersFor(at);
  const int64_t left = perTrack(at) - plan.workers * (run + kWorkerBytes);
  if (threads >= at * plan.workers * (1 + kHelpers) &&
      left >= plan.workers * kHelpers * kHelperBytes)
    plan.helpers = kHelpers;
  return plan;
}

struct SplitSettings {
  std::string sheet;
  std::string folder = ".";
  OutputOptions output;  // --format flac by default
  std::string pattern = "%n - %t";
  std::string charset;
  std::string tagCharset;
  std::string pregap = "append";
  std::string tracks;  // "2,5-7"; empty: all
  int threads = 0;
  bool overwrite = false;
  bool skipExisting = false;
  bool noCover = false;
  bool replayGain = false;
  bool quiet = false;
};

// A decoder over blocks [start, end) of the image, on a read-only handle of
// its own; the handle outlives the decoder that reads through it.
struct ImageReader {
  std::unique_ptr<ape::LocalFileIo> io;
  std::unique_ptr<ape::BlockDecoder> decoder;

  ImageReader() = default;
  ImageReader(ImageReader&&) = default;
  ~ImageReader() { decoder.reset(); }

  bool Open(const std::string& path, int64_t start, int64_t end, std::string* error) {
    ape::WideText name(ape::AnsiToWide(path.c_str()));
    io = std::make_unique<ape::LocalFileIo>();
    if (!name || io->OpenReadOnly(name.get()) != ape::ErrorCode::Ok) {
      *error = "cannot open " + path;
      return false;
    }
    ape::ErrorCode rc = ape::ErrorCode::Ok;
    auto* source = new ape::ApeSource(&rc, io.get());
    if (rc != ape::ErrorCode::Ok) {
      delete source;
      *error = path + " is not an APE file (no usable APE header)";
      return false;
    }
    decoder = ape::CreateBlockDecoder(source, static_cast<int32_t>(start),
                                      static_cast<int32_t>(end), &rc);
    if (!decoder) {
      *error = "cannot decode " + path + ": " + ape::ErrorText(rc);
      return false;
    }
    return true;
  }

  PcmSpec Spec() const {
    return {static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::SampleRate)),
            static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::Channels)),
            static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::BitsPerSample))};
  }

  ape::ParallelDecoder::Stream Stream() const {
    ape::ParallelDecoder::Stream stream;
    stream.totalBlocks = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::TotalBlocks));
    stream.blocksPerFrame = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::BlocksPerFrame));
    stream.blockAlign = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::BlockAlign));
    stream.bitsPerSample = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::BitsPerSample));
    return stream;
  }
};

// A worker's decoder for the thread pool, with the read-only handle it reads
// through.
class PooledImageDecoder final : public ape::BlockDecoder {
 public:
  explicit PooledImageDecoder(ImageReader reader) : reader_(std::move(reader)) {}
  ape::ErrorCode GetData(void* buffer, int32_t blocks, int32_t* retrieved) override {
    return reader_.decoder->GetData(buffer, blocks, retrieved);
  }
  ape::ErrorCode Seek(int32_t block) override { return reader_.decoder->Seek(block); }
  intptr_t GetInfo(ape::InfoKey key, intptr_t a = 0, intptr_t b = 0) override {
    return reader_.decoder->GetInfo(key, a, b);
  }
  std::vector<int32_t> TakeCorruptFrames() override { return reader_.decoder->TakeCorruptFrames(); }
  void SetHelperThreads(int count) override { reader_.decoder->SetHelperThreads(count); }

 private:
  ImageReader reader_;
};

struct TrackJob {
  std::string path;
  int number = 0;
  std::vector<CuePiece> pieces;
  int64_t blocks = 0;
  Metadata tags;
  // Filled by the worker.
  bool ok = false;
  bool kept = false;  // already complete (--skip-existing)
  std::string problem;
  int cutImage = -1;                                // the image cut short while the track was read
  std::vector<std::pair<size_t, int32_t>> damaged;  // file and frame
};

// Each image watched for a cut while it is read, by every track's thread.
using CutWatches = std::vector<std::unique_ptr<CutWatch>>;

// A track file left by an earlier run is complete when it holds exactly the
// track's blocks in the image's format: the size tells the short ones of the
// uncompressed formats at once, the decode all others.
bool IsCompleteTrack(const std::string& path, Container format, const PcmSpec& spec,
                     int64_t blocks) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return false;
  // FLAC stores 8-bit audio as 16-bit.
  const int32_t bits =
      format == Container::Flac && spec.bitsPerSample == 8 ? 16 : spec.bitsPerSample;
  const PcmSpec stored{spec.sampleRate, spec.channels, bits};
  const auto align = static_cast<uint64_t>(stored.BlockAlign());
  if (format != Container::Flac &&
      static_cast<uint64_t>(info.st_size) < static_cast<uint64_t>(blocks) * align)
    return false;
  std::string error;
  std::unique_ptr<PcmReader> reader = PcmReader::Open(path, std::nullopt, nullptr, &error);
  if (!reader) return false;
  const PcmSpec& found = reader->Spec();
  if (found.sampleRate != stored.sampleRate || found.channels != stored.channels ||
      found.bitsPerSample != stored.bitsPerSample)
    return false;
  if (reader->TotalBlocks() >= 0 && reader->TotalBlocks() != blocks) return false;
  std::vector<uint8_t> pcm;
  int64_t got = 0;
  for (bool finished = false; !finished;) {
    pcm.clear();
    if (!reader->Read(pcm, kDecodeBlocks, &finished, &error)) return false;
    got += static_cast<int64_t>(pcm.size() / align);
    if (got > blocks) return false;
  }
  return got == blocks;
}

// APE data by its first bytes, or a file named as APE (which, broken, is
// reported as such): never handed to FFmpeg.
bool IsApeImage(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".ape" || LooksLikeApe(path);
}

// Blocks [piece.start, piece.end) of an uncompressed or FLAC image, from a
// seek to the piece's start where the reader can show it exact, else read
// through from the image's start.
using PcmSink = std::function<bool(const uint8_t* pcm, size_t bytes, std::string* error)>;

bool CopyPcmPiece(const std::string& path, const CuePiece& piece, const PcmSpec& spec,
                  const PcmSink& sink, Progress& progress, int64_t* written, std::string* error) {
  std::unique_ptr<PcmReader> reader = PcmReader::Open(path, std::nullopt, nullptr, error);
  if (!reader) return false;
  int64_t at = 0;
  if (piece.start > 0) {
    if (reader->SeekToBlock(piece.start)) {
      at = piece.start;
    } else {
      reader = PcmReader::Open(path, std::nullopt, nullptr, error);
      if (!reader) return false;
    }
  }
  const auto align = static_cast<int64_t>(spec.BlockAlign());
  std::vector<uint8_t> pcm;
  for (bool finished = false; !finished && at < piece.end;) {
    pcm.clear();
    if (!reader->Read(pcm, kTrackChunkBlocks, &finished, error)) return false;
    const int64_t blocks = static_cast<int64_t>(pcm.size()) / align;
    const int64_t from = std::clamp(piece.start - at, int64_t{0}, blocks);
    const int64_t to = std::clamp(piece.end - at, int64_t{0}, blocks);
    if (to > from) {
      if (!sink(pcm.data() + from * align, static_cast<size_t>((to - from) * align), error))
        return false;
      *written += to - from;
      progress.Advance(to - from);
    }
    at += blocks;
  }
  return true;
}

// The facts of an image that is no APE file: WAV, FLAC, AIFF or W64.
bool PcmImageFacts(const std::string& path, PcmSpec* spec, int64_t* blocks, Metadata* tags,
                   std::string* error) {
  std::unique_ptr<PcmReader> reader = PcmReader::Open(path, std::nullopt, nullptr, error);
  if (!reader) return false;
  *spec = reader->Spec();
  *tags = reader->Tags();
  *blocks = reader->TotalBlocks();
  if (*blocks >= 0) return true;
  // A container that does not say: counted.
  *blocks = 0;
  std::vector<uint8_t> pcm;
  for (bool finished = false; !finished;) {
    pcm.clear();
    if (!reader->Read(pcm, kDecodeBlocks, &finished, error)) return false;
    *blocks += static_cast<int64_t>(pcm.size()) / spec->BlockAlign();
  }
  return true;
}

// Every block of the track's pieces, in order, to sink; false with
// job.problem set (damaged frames are noted in job.damaged, not failures).
bool ReadTrack(const std::vector<std::string>& images, const CutWatches& cuts,
               const PcmSpec& imageSpec, const DecodePlan& plan, TrackJob& job, Progress& progress,
               const PcmSink& sink) {
  std::vector<uint8_t> pcm(static_cast<size_t>(kTrackChunkBlocks) *
                           static_cast<size_t>(imageSpec.BlockAlign()));
  // A cut while the image is read ends the track; the cut is told once, for
  // the image, not as this track's frames or failure.
  auto cutShort = [&](size_t file, bool failed) {
    if (!cuts[file]->Spoiled(failed)) return false;
    job.cutImage = static_cast<int>(file);
    job.problem = "cut short while it was read";
    return true;
  };
  int64_t written = 0;
  for (const CuePiece& piece : job.pieces) {
    if (!IsApeImage(images[piece.file])) {
      if (!CopyPcmPiece(images[piece.file], piece, imageSpec, sink, progress, &written,
                        &job.problem)) {
        cutShort(piece.file, true);
        return false;
      }
      continue;
    }
    // Opened for its facts and a clear message when it fails; with one
    // thread it decodes the track, else the pool's workers open their own.
    ImageReader reader;
    if (!reader.Open(images[piece.file], piece.start, piece.end, &job.problem)) {
      cutShort(piece.file, true);
      return false;
    }
    const PcmSpec spec = reader.Spec();
    std::unique_ptr<ape::ParallelDecoder> pool;
    if (plan.pooled) {
      const ape::ParallelDecoder::Stream stream = reader.Stream();
      reader.decoder.reset();
      reader.io.reset();
      const std::string& path = images[piece.file];
      pool = std::make_unique<ape::ParallelDecoder>(
          [&path](int32_t start, int32_t finish,
                  ape::ErrorCode* made) -> std::unique_ptr<ape::BlockDecoder> {
            ImageReader worker;
            std::string ignored;
            if (!worker.Open(path, start, finish, &ignored)) {
              *made = ape::ErrorCode::Failed;
              return nullptr;
            }
            return std::make_unique<PooledImageDecoder>(std::move(worker));
          },
          stream, plan.workers, static_cast<int32_t>(piece.start), static_cast<int32_t>(piece.end),
          ape::ParallelLimits{plan.workers, plan.helpers, false});
    }
    for (;;) {
      int32_t got = 0;
      const ape::ErrorCode rc = pool ? pool->GetData(pcm.data(), kTrackChunkBlocks, &got)
                                     : reader.decoder->GetData(pcm.data(), kTrackChunkBlocks, &got);
      const std::vector<int32_t> frames =
          pool ? pool->TakeCorruptFrames() : reader.decoder->TakeCorruptFrames();
      if (!frames.empty() && cuts[piece.file]->Cut()) {
        cutShort(piece.file, false);
        return false;
      }
      for (int32_t frame : frames) job.damaged.emplace_back(piece.file, frame);
      if (rc != ape::ErrorCode::Ok && rc != ape::ErrorCode::FrameCorrupt) {
        if (cutShort(piece.file, true)) return false;
        job.problem = std::string("decoding failed: ") + ape::ErrorText(rc);
        return false;
      }
      if (got <= 0) break;
      if (!sink(pcm.data(), static_cast<size_t>(got) * static_cast<size_t>(spec.BlockAlign()),
                &job.problem)) {
        return false;
      }
      written += got;
      progress.Advance(got);
    }
  }
  if (written != job.blocks) {
    for (const CuePiece& piece : job.pieces) {
      if (cutShort(piece.file, true)) return false;
    }
    job.problem = "only " + std::to_string(written) + " of " + std::to_string(job.blocks) +
                  " blocks could be decoded";
    return false;
  }
  return true;
}

void WriteTrack(const std::vector<std::string>& images, const CutWatches& cuts,
                const SplitSettings& settings, const PcmSpec& imageSpec, const DecodePlan& plan,
                const CoverArt& cover, TrackJob& job, Progress& progress) {
  const Container format = settings.output.Kind().value_or(Container::Flac);
  if (settings.skipExisting && IsCompleteTrack(job.path, format, imageSpec, job.blocks)) {
    job.kept = job.ok = true;
    progress.Advance(job.blocks);
    return;
  }
  // A second pass must not count what the measuring pass met.
  job.damaged.clear();
  job.cutImage = -1;
  std::unique_ptr<PcmWriter> writer =
      PcmWriter::Open(job.path, format, imageSpec, job.tags, &job.problem, nullptr, job.blocks,
                      &cover, &settings.output.encode);
  if (!writer) return;
  const bool read = ReadTrack(images, cuts, imageSpec, plan, job, progress,
                              [&](const uint8_t* pcm, size_t bytes, std::string* error) {
                                return writer->Write(pcm, bytes, error);
                              });
  // Only a whole track takes the place of the file at its name.
  if (read) writer->Close(&job.problem);
  job.ok = job.problem.empty();
}

// "2,5-7" as the set of track numbers; false with a message when it is none.
bool ParseTrackList(const std::string& text, std::vector<std::pair<int, int>>* ranges,
                    std::string* error) {
  ranges->clear();
  size_t from = 0;
  while (from <= text.size()) {
    const size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? comma : comma - from);
    const size_t dash = item.find('-');
    const std::string low = item.substr(0, dash);
    const std::string high = dash == std::string::npos ? low : item.substr(dash + 1);
    auto number = [](const std::string& t) {
      if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789") != std::string::npos)
        return -1;
      return std::atoi(t.c_str());
    };
    const int a = number(low), b = number(high);
    if (a < 0 || b < a) {
      *error =
          "--tracks " + text + ": \"" + item + "\" is not a track number or range (as in 2,5-7)";
      return false;
    }
    ranges->emplace_back(a, b);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return true;
}

int RunSplit(const SplitSettings& settings) {
  SilenceFfmpegLog();
  if (IsStandardStream(settings.folder)) {
    HostContext::Error(
        "split writes one file per track; -o names their folder, not standard output "
        "(decode 'SHEET.cue|N' -o - writes one track there)");
    return kUsageError;
  }
  if (IsStandardStream(settings.sheet)) {
    HostContext::Error("split reads a cue sheet and its image from files; name the sheet");
    return kUsageError;
  }
  std::string error;
  if (!CheckNameTemplate(settings.pattern, &error)) {
    HostContext::Error(error);
    return kUsageError;
  }
  std::vector<std::pair<int, int>> wanted;
  if (!settings.tracks.empty() && !ParseTrackList(settings.tracks, &wanted, &error)) {
    HostContext::Error(error);
    return kUsageError;
  }
  const PregapMode pregap = settings.pregap == "prepend" ? PregapMode::Prepend
                            : settings.pregap == "drop"  ? PregapMode::Drop
                                                         : PregapMode::Append;
  auto note = [&](const std::string& text) {
    if (!settings.quiet) std::fprintf(stderr, "apehost: note: %s\n", text.c_str());
  };
  CueImage sheet;
  if (LooksLikeApe(settings.sheet)) {
    // An image: the sheet beside it, else the one in its tag.
    std::string chosen;
    if (!LoadImageSheet(settings.sheet, settings.charset, &sheet, &chosen, &error)) {
      HostContext::Error(error.empty() ? settings.sheet +
                                             " holds no cue sheet in its tag and has none beside "
                                             "it; name the sheet"
                                       : error);
      return 1;
    }
    if (!chosen.empty()) note(chosen);
  } else if (!sheet.Load(settings.sheet, settings.charset, &error)) {
    HostContext::Error(error);
    return 1;
  }
  for (const std::string& text : sheet.Text().notes) note(text);
  const size_t fileCount = sheet.Text().files.size();
  std::vector<std::string> images(fileCount);
  std::vector<CueFileFacts> facts(fileCount);
  std::vector<Truncation> cuts(fileCount);
  CutWatches cutsWhileRead(fileCount);
  PcmSpec spec;
  int64_t totalBlocks = 0;
  Metadata imageTags;
  CoverArt cover;
  // With --tracks, files that none of the chosen tracks reaches may be
  // missing, as decode plays a track of such a sheet; their messages wait.
  std::vector<std::string> missing(fileCount);
  std::string firstImage;
  int64_t largestFrameBytes = 0;
  for (size_t f = 0; f < fileCount; ++f) {
    images[f] = sheet.FindImage(&error, f);
    if (images[f].empty()) {
      if (!wanted.empty()) {
        missing[f] = error;
        continue;
      }
      HostContext::Error(error);
      return 1;
    }
    const bool first = spec.sampleRate == 0;
    cutsWhileRead[f] = std::make_unique<CutWatch>(images[f]);
    PcmSpec fileSpec;
    Metadata fileTags;
    int64_t fileBlocks = 0;
    if (IsApeImage(images[f])) {
      cuts[f] = FindTruncation(images[f]);
      ImageReader whole;
      if (!whole.Open(images[f], -1, -1, &error)) {
        HostContext::Error(error);
        return 1;
      }
      fileSpec = whole.Spec();
      fileBlocks = static_cast<int64_t>(whole.decoder->GetInfo(ape::InfoKey::TotalBlocks));
      largestFrameBytes =
          std::max(largestFrameBytes,
                   static_cast<int64_t>(whole.decoder->GetInfo(ape::InfoKey::BlocksPerFrame)) *
                       static_cast<int64_t>(whole.decoder->GetInfo(ape::InfoKey::BlockAlign)));
      auto* tag = reinterpret_cast<ape::TagReader*>(whole.decoder->GetInfo(ape::InfoKey::Tag));
      fileTags = MetadataFromTag(tag, settings.tagCharset);
      if (first && !settings.noCover) cover = CoverFromTag(tag);
    } else if (!PcmImageFacts(images[f], &fileSpec, &fileBlocks, &fileTags, &error)) {
      HostContext::Error(error);
      return 1;
    }
    if (first) {
      firstImage = images[f];
      spec = fileSpec;
      imageTags = fileTags;
    } else if (fileSpec.sampleRate != spec.sampleRate || fileSpec.channels != spec.channels ||
               fileSpec.bitsPerSample != spec.bitsPerSample) {
      HostContext::Error(images[f] + " (" + DescribeSpec(fileSpec) + ") is not in the format of " +
                         firstImage + " (" + DescribeSpec(spec) + ")");
      return 1;
    }
    facts[f] = {fileSpec.sampleRate, fileBlocks};
    totalBlocks += facts[f].totalBlocks;
  }
  for (size_t f = 0; f < fileCount; ++f) {
    if (missing[f].empty()) continue;
    if (spec.sampleRate == 0) {
      HostContext::Error(missing[f]);
      return 1;
    }
    // Long enough for any time the sheet names.
    facts[f] = {spec.sampleRate, INT64_MAX / 4};
  }
  const std::string& image = images.front();
  if (cover.Empty() && !settings.noCover) {
    cover = CoverBeside(std::filesystem::path(settings.sheet).parent_path().string());
  }
  std::vector<CueTrackPlan> plans;
  if (!sheet.Plan(facts, pregap, true, &plans, &error)) {
    HostContext::Error(settings.sheet + " does not fit " +
                       (fileCount > 1 ? std::string("its files") : image) + ": " + error);
    return 1;
  }
  if (!wanted.empty()) {
    std::vector<CueTrackPlan> chosen;
    for (CueTrackPlan& plan : plans) {
      for (const auto& [low, high] : wanted) {
        if (plan.number >= low && plan.number <= high) {
          chosen.push_back(std::move(plan));
          break;
        }
      }
    }
    if (chosen.empty()) {
      HostContext::Error("--tracks " + settings.tracks + " names none of the sheet's tracks");
      return kUsageError;
    }
    plans = std::move(chosen);
    for (const CueTrackPlan& plan : plans) {
      for (const CuePiece& piece : plan.pieces) {
        if (!missing[piece.file].empty()) {
          HostContext::Error("track " + std::to_string(plan.number) + ": " + missing[piece.file]);
          return 1;
        }
      }
    }
    totalBlocks = 0;
    for (const CueTrackPlan& plan : plans) totalBlocks += plan.Blocks();
  }

  const std::string extension =
      "." + std::string(ContainerExtension(settings.output.Kind().value_or(Container::Flac)));
  std::vector<TrackJob> jobs(plans.size());
  std::vector<std::string> existing;
  for (size_t i = 0; i < jobs.size(); ++i) {
    TrackJob& job = jobs[i];
    const CueTrackPlan& plan = plans[i];
    const bool hidden = plan.number == 0;
    const int index = hidden ? -1 : static_cast<int>(plan.track);
    job.path = (std::filesystem::path(settings.folder) /
                sheet.TrackFileName(settings.pattern, index, extension))
                   .string();
    job.number = plan.number;
    job.pieces = plan.pieces;
    job.blocks = plan.Blocks();
    if (hidden) {
      job.tags = sheet.TrackTags(0, imageTags);
      for (auto& [key, value] : job.tags.tags) {
        if (key == "title") value = "Hidden Track";
        if (key == "track") value = "0/" + std::to_string(sheet.Text().sheetTracks);
      }
    } else {
      job.tags = sheet.TrackTags(plan.track, imageTags);
    }
    for (size_t k = 0; k < i; ++k) {
      if (jobs[k].path == job.path) {
        HostContext::Error("tracks " + std::to_string(jobs[k].number) + " and " +
                           std::to_string(job.number) + " would both be written to " + job.path +
                           "; put %n in the --name template");
        return 1;
      }
    }
    if (!settings.skipExisting && !MayWrite(job.path, settings.overwrite, &error)) {
      // A folder in the way is no file that -y could replace.
      std::error_code ignored;
      if (std::filesystem::is_directory(job.path, ignored)) {
        HostContext::Error("track " + std::to_string(job.number) + ": " + error);
        return 1;
      }
      existing.push_back(job.path);
    }
  }
  if (!existing.empty()) {
    // The wording of MayWrite, for one file or many.
    HostContext::Error(existing.front() +
                       (existing.size() > 1 ? " and " + std::to_string(existing.size() - 1) +
                                                  " more track files already exist; add -y to "
                                                  "overwrite them"
                                            : " already exists; add -y to overwrite it") +
                       ", or --skip-existing to keep the complete ones");
    return 1;
  }
  // Each folder once; the first that cannot be made ends the split.
  std::vector<std::filesystem::path> folders;
  for (const TrackJob& job : jobs) {
    const std::filesystem::path folder = std::filesystem::path(job.path).parent_path();
    if (folder.empty() || std::find(folders.begin(), folders.end(), folder) != folders.end())
      continue;
    folders.push_back(folder);
    std::error_code failed, ignored;
    std::filesystem::create_directories(folder, failed);
    if (!std::filesystem::is_directory(folder, ignored)) {
      HostContext::Error(
          "cannot make the folder " + folder.string() + ": " +
          (failed ? failed.message() : std::string("a file of that name is in the way")));
      return 1;
    }
    // A folder that takes no files would fail every track alike: said once.
    // (Tracks kept by --skip-existing need no writing.)
    if (!settings.skipExisting && access(folder.c_str(), W_OK | X_OK) != 0) {
      HostContext::Error("cannot write into the folder " + folder.string() + ": " +
                         std::strerror(errno));
      return 1;
    }
  }
  if (!settings.quiet && settings.output.Kind().value_or(Container::Flac) == Container::Flac &&
      spec.bitsPerSample == 8) {
    std::fprintf(stderr, "apehost: note: 8-bit audio is written as 16-bit FLAC (values x 256)\n");
  }

  const int threads = settings.threads > 0 ? settings.threads : DefaultThreads();
  const DecodePlan plan = PlanDecoding(threads, jobs.size(), largestFrameBytes);
  if (settings.replayGain) {
    // A pass of its own: the album's gain must be known before any track is
    // written. The album is every track chosen, as one programme.
    std::vector<std::unique_ptr<LoudnessMeter>> meters(jobs.size());
    Progress measuring("measuring", totalBlocks, spec.sampleRate, settings.quiet);
    RunJobs(jobs.size(), plan.tracksAtOnce, [&](size_t i) {
      auto meter = std::make_unique<LoudnessMeter>(spec);
      if (ReadTrack(images, cutsWhileRead, spec, plan, jobs[i], measuring,
                    [&](const uint8_t* pcm, size_t bytes, std::string*) {
                      meter->Add(pcm, bytes);
                      return true;
                    })) {
        meters[i] = std::move(meter);
      }
    });
    measuring.Finish();
    std::vector<const LoudnessMeter*> album;
    double albumPeak = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (jobs[i].cutImage >= 0) {
        const auto f = static_cast<size_t>(jobs[i].cutImage);
        HostContext::Error(cutsWhileRead[f]->Describe(spec.sampleRate, 0, facts[f].totalBlocks) +
                           "; no track was written");
        return 1;
      }
      if (!jobs[i].problem.empty() || meters[i] == nullptr) {
        HostContext::Error("track " + std::to_string(jobs[i].number) + ": " + jobs[i].problem);
        return 1;
      }
      album.push_back(meters[i].get());
      albumPeak = std::max(albumPeak, meters[i]->Peak());
    }
    const std::string albumGain = GainText(LoudnessMeter::Together(album));
    for (size_t i = 0; i < jobs.size(); ++i) {
      auto& tags = jobs[i].tags.tags;
      // Measured values replace what the sheet or the image said.
      tags.erase(
          std::remove_if(tags.begin(), tags.end(),
                         [](const auto& tag) {
                           std::string key = tag.first;
                           for (char& c : key)
                             c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                           return key.rfind("REPLAYGAIN_", 0) == 0;
                         }),
          tags.end());
      tags.emplace_back("REPLAYGAIN_TRACK_GAIN", GainText(meters[i]->Loudness()));
      tags.emplace_back("REPLAYGAIN_TRACK_PEAK", PeakText(meters[i]->Peak()));
      tags.emplace_back("REPLAYGAIN_ALBUM_GAIN", albumGain);
      tags.emplace_back("REPLAYGAIN_ALBUM_PEAK", PeakText(albumPeak));
      tags.emplace_back("REPLAYGAIN_REFERENCE_LOUDNESS", "-18.00 LUFS");
    }
  }
  Progress progress("splitting", totalBlocks, spec.sampleRate, settings.quiet);
  RunJobs(jobs.size(), plan.tracksAtOnce, [&](size_t i) {
    WriteTrack(images, cutsWhileRead, settings, spec, plan, cover, jobs[i], progress);
  });
  progress.Finish();

  int failed = 0;
  int damaged = 0;
  int kept = 0;
  int cutShort = 0;  // told with their image's cut, below
  for (size_t i = 0; i < jobs.size(); ++i) {
    const TrackJob& job = jobs[i];
    const std::string track = "track " + std::to_string(job.number);
    if (!job.ok) {
      ++failed;
      if (job.cutImage >= 0) {
        ++cutShort;
        continue;
      }
      // Messages about writing name the file already.
      const bool named = job.problem.find(job.path) != std::string::npos;
      HostContext::Error(track + (named ? "" : " (" + job.path + ")") + ": " + job.problem);
      continue;
    }
    kept += job.kept;
    // Frames past the end of a cut image are told once, below.
    const auto present = std::count_if(job.damaged.begin(), job.damaged.end(), [&](const auto& d) {
      return !cuts[d.first].Covers(d.second);
    });
    if (present > 0) {
      HostContext::Error(track + " (" + job.path + "): " + std::to_string(present) +
                         " damaged frame(s) of the image were written as silence");
    }
    if (!job.damaged.empty()) ++damaged;
    if (!settings.quiet) {
      std::printf("%s  %s%s\n", job.path.c_str(), FormatLength(job.blocks, spec.sampleRate).c_str(),
                  job.kept ? "  (complete already, kept)" : "");
    }
  }
  for (size_t f = 0; f < fileCount; ++f) {
    std::vector<int> lost;
    for (const TrackJob& job : jobs) {
      if (job.cutImage == static_cast<int>(f)) lost.push_back(job.number);
    }
    if (!lost.empty()) {
      std::string tracks = lost.size() == 1 ? "track " : "tracks ";
      for (size_t k = 0; k < lost.size(); ++k) {
        tracks += (k == 0 ? "" : k + 1 == lost.size() ? " and " : ", ") + std::to_string(lost[k]);
      }
      HostContext::Error(cutsWhileRead[f]->Describe(spec.sampleRate, 0, facts[f].totalBlocks) +
                         "; " + tracks + (lost.size() == 1 ? " was" : " were") + " not written");
      continue;
    }
    const std::string truncated =
        DescribeTruncation(images[f], cuts[f], spec.sampleRate, 0, facts[f].totalBlocks);
    if (!truncated.empty()) HostContext::Error(truncated);
  }
  // A cut alone was told in full above.
  if (failed > cutShort || damaged > 0) {
    HostContext::Error(std::to_string(failed + damaged) + " of " + std::to_string(jobs.size()) +
                       " tracks were not written cleanly");
    // Like decode and verify: 1 when something is missing, else 3 for silence in place of
    // damaged frames.
    return failed > 0 ? 1 : 3;
  }
  if (failed > 0) return 1;
  if (!settings.quiet) {
    const std::string source =
        fileCount > 1 ? std::to_string(fileCount) + " files of " + settings.sheet : image;
    std::printf("%zu tracks of %s (%s, %s) written", jobs.size(), source.c_str(),
                DescribeSpec(spec).c_str(), FormatLength(totalBlocks, spec.sampleRate).c_str());
    std::printf("%s", LossyNote(settings.output.Kind().value_or(Container::Flac)).c_str());
    if (kept > 0) std::printf(" (%d of them complete already and kept)", kept);
    std::printf("\n");
  }
  return 0;
}

CommandRunner AddSplitCommand(CLI::App* sub, HostContext&) {
  auto settings = std::make_shared<SplitSettings>();
  sub->footer(
      "The sheet's FILE line names the image (APE, or WAV, FLAC, AIFF, W64); when that\n"
      "file is not there, the same\n"
      "name with .ape (and the sheet's own name with .ape, and names differing in case)\n"
      "is tried. Sheets naming several files (vinyl sides, one file per track) are split\n"
      "file by file; data tracks are left out. An APE image given in place of the sheet\n"
      "is split by the sheet in its tag (a sheet beside it, of the same name, wins).\n"
      "Audio before track 1's INDEX 01 becomes track 00 (unless --pregap drop); the\n"
      "gap between INDEX 00 and INDEX 01 ends the track before (--pregap append, the\n"
      "default), starts its own (prepend), or is left out (drop).\n"
      "Up to three tracks are written at once, each decoded on its share of the\n"
      "threads; joined again they are the image, sample for sample. Tags come\n"
      "from the sheet (title, artist, album, album artist, track n/total, REM GENRE,\n"
      "DATE and COMMENT) and from the image's APE tag where the sheet says nothing.\n"
      "Sheets in a legacy code page are detected and converted; --cue-charset names it.\n"
      "Name template: %n track number (two digits), %t title (\"Track NN\" when there\n"
      "is none), %p performer, %a album, %% a percent sign; a '/' makes folders. An\n"
      "empty field leaves no dangling \" - \" or folder; other %-codes and absolute\n"
      "templates are usage errors.\n"
      "Characters file systems refuse (/ \\ : * ? \" < > |) become '_'.\n\n"
      "Every track is written under a temporary name and renamed when complete, so an\n"
      "interrupted or failed split leaves the files it would replace as they were; an\n"
      "image cut short while it is read is told once, with the tracks it cost.\n"
      "--skip-existing keeps the track files that are complete already (they decode to\n"
      "the track's exact length) and writes the others: an interrupted split resumed.\n\n"
      "Exit status: 0 success; 1 when the sheet cannot be split or a track could not\n"
      "be written; 2 for a usage error; 3 when damaged frames of the image were met\n"
      "(they become silence and are named).\n\n"
      "-o names a folder; standard output (-o -) cannot hold several files.\n\n"
      "Examples:\n"
      "  apehost split album.cue                      # FLAC files in this folder\n"
      "  apehost split album.cue -o tracks --format wav --name '%p - %n %t'\n"
      "  apehost split old.cue --cue-charset windows-1251 -y\n"
      "  apehost split album.cue -o tracks --skip-existing   # after an interruption");
  sub->add_option("SHEET", settings->sheet,
                  "Cue sheet of the image, or an APE image holding one in its tag")
      ->required();
  sub->add_option("-o,--output", settings->folder, "Folder for the tracks (made when missing)")
      ->type_name("DIR")
      ->default_str(".");
  AddOutputOptions(sub, &settings->output, "flac by default", false);
  sub->add_option("--name", settings->pattern, "File name template")
      ->type_name("TEMPLATE")
      ->default_str("%n - %t");
  sub->add_option("--pregap", settings->pregap,
                  "Audio between INDEX 00 and INDEX 01: end of the track before (append), "
                  "start of its own (prepend), or left out (drop)")
      ->check(CLI::IsMember({"append", "prepend", "drop"}))
      ->default_str("append");
  sub->add_option("--tracks", settings->tracks, "Only these tracks (as in 2,5-7; 0: hidden track)")
      ->type_name("LIST");
  sub->add_option("-j,--jobs", settings->threads,
                  "Threads (0: one per core); up to 3 tracks are written at once, each decoded "
                  "on its share of them")
      ->type_name("N")
      ->check(CLI::Range(0, 256))
      ->default_str("0");
  sub->add_option("--cue-charset", settings->charset,
                  "Character set of the sheet (default: UTF-8, else guessed)")
      ->type_name("NAME");
  sub->add_option("--tag-charset", settings->tagCharset,
                  "Character set of the image tag's text that is not UTF-8 (default: guessed)")
      ->type_name("NAME");
  sub->add_flag("-y,--overwrite", settings->overwrite, "Replace existing track files");
  sub->add_flag("--skip-existing", settings->skipExisting,
                "Keep track files that are complete already; write the others");
  sub->add_flag("--replaygain", settings->replayGain,
                "Measure every track and the album (EBU R128, -18 LUFS) and tag their "
                "ReplayGain");
  sub->add_flag("--no-cover", settings->noCover,
                "Write no front cover (else the image tag's, or cover.jpg beside the sheet)");
  sub->add_flag("-q,--quiet", settings->quiet, "Print nothing but errors");
  return [settings] { return RunSplit(*settings); };
}

}  // namespace

const CommandRegistration kSplit{"split", 50, "Split a cue image into one file per track",
                                 AddSplitCommand};

}  // namespace apehost
