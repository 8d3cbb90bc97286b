// `apehost split`: every track of a cue image to a file of its own. The sheet
// is made ready by CueImage; each track is decoded by a decoder of its own
// on the track's window (so tracks run in parallel, one per core) and
// written through FFmpeg (PcmWriter). The tracks end to end are the image.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/LocalFileIo.h"
#include "decoder/container/TextConversion.h"
#include "host/apehost/Commands.h"
#include "host/apehost/CueImage.h"
#include "host/apehost/DecodeRun.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/PcmIo.h"
#include "host/apehost/Progress.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/WriterSupport.h"

namespace apehost {

namespace {

constexpr int32_t kDecodeBlocks = 65536;

struct SplitSettings {
  std::string sheet;
  std::string folder = ".";
  std::string format = "flac";
  std::string pattern = "%n - %t";
  std::string charset;
  int threads = 0;
  bool overwrite = false;
  bool skipExisting = false;
  bool quiet = false;
};

// A decoder over blocks [start, end) of the image, on a read-only handle of
// its own; the handle outlives the decoder that reads through it.
struct ImageReader {
  std::unique_ptr<ape::LocalFileIo> io;
  std::unique_ptr<ape::BlockDecoder> decoder;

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
};

struct TrackJob {
  std::string path;
  CueTrackSpan span;
  Metadata tags;
  // Filled by the worker.
  bool ok = false;
  bool kept = false;  // already complete (--skip-existing)
  std::string problem;
  std::vector<int32_t> damaged;
};

// A track file left by an earlier run is complete when it holds exactly the
// track's blocks in the image's format: the size tells the short ones of the
// uncompressed formats at once, the decode all others.
bool IsCompleteTrack(const std::string& path, const std::string& format, const PcmSpec& spec,
                     int64_t blocks) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return false;
  // FLAC stores 8-bit audio as 16-bit.
  const int32_t bits = format == "flac" && spec.bitsPerSample == 8 ? 16 : spec.bitsPerSample;
  const PcmSpec stored{spec.sampleRate, spec.channels, bits};
  const auto align = static_cast<uint64_t>(stored.BlockAlign());
  if (format != "flac" &&
      static_cast<uint64_t>(info.st_size) < static_cast<uint64_t>(blocks) * align)
    return false;
  std::string error;
  std::unique_ptr<PcmReader> reader = PcmReader::Open(path, "", nullptr, &error);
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

void WriteTrack(const std::string& image, const SplitSettings& settings, const PcmSpec& imageSpec,
                TrackJob& job, Progress& progress) {
  const std::string& format = settings.format;
  if (settings.skipExisting &&
      IsCompleteTrack(job.path, format, imageSpec, job.span.end - job.span.start)) {
    job.kept = job.ok = true;
    progress.Advance(job.span.end - job.span.start);
    return;
  }
  ImageReader reader;
  if (!reader.Open(image, job.span.start, job.span.end, &job.problem)) return;
  const PcmSpec spec = reader.Spec();
  std::unique_ptr<PcmWriter> writer =
      PcmWriter::Open(job.path, format, spec, job.tags, &job.problem, nullptr,
                      job.span.end - job.span.start);
  if (!writer) return;
  std::vector<uint8_t> pcm(static_cast<size_t>(kDecodeBlocks) *
                           static_cast<size_t>(spec.BlockAlign()));
  int64_t written = 0;
  for (;;) {
    int32_t got = 0;
    const ape::ErrorCode rc = reader.decoder->GetData(pcm.data(), kDecodeBlocks, &got);
    for (int32_t frame : reader.decoder->TakeCorruptFrames()) job.damaged.push_back(frame);
    if (rc != ape::ErrorCode::Ok && rc != ape::ErrorCode::FrameCorrupt) {
      job.problem = std::string("decoding failed: ") + ape::ErrorText(rc);
      break;
    }
    if (got <= 0) break;
    if (!writer->Write(pcm.data(),
                       static_cast<size_t>(got) * static_cast<size_t>(spec.BlockAlign()),
                       &job.problem)) {
      break;
    }
    written += got;
    progress.Advance(got);
  }
  if (job.problem.empty() && written != job.span.end - job.span.start) {
    job.problem = "only " + std::to_string(written) + " of " +
                  std::to_string(job.span.end - job.span.start) + " blocks could be decoded";
  }
  // Only a whole track takes the place of the file at its name.
  if (job.problem.empty()) writer->Close(&job.problem);
  job.ok = job.problem.empty();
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
  CueImage sheet;
  if (!sheet.Load(settings.sheet, settings.charset, &error)) {
    HostContext::Error(error);
    return 1;
  }
  const std::string image = sheet.FindImage(&error);
  if (image.empty()) {
    HostContext::Error(error);
    return 1;
  }
  PcmSpec spec;
  int64_t totalBlocks = 0;
  Metadata imageTags;
  const Truncation cut = FindTruncation(image);
  {
    ImageReader whole;
    if (!whole.Open(image, -1, -1, &error)) {
      HostContext::Error(error);
      return 1;
    }
    spec = whole.Spec();
    totalBlocks = static_cast<int64_t>(whole.decoder->GetInfo(ape::InfoKey::TotalBlocks));
    imageTags = MetadataFromTag(
        reinterpret_cast<ape::TagReader*>(whole.decoder->GetInfo(ape::InfoKey::Tag)));
  }
  std::vector<CueTrackSpan> spans;
  if (!sheet.Spans(spec.sampleRate, totalBlocks, &spans, &error)) {
    HostContext::Error(settings.sheet + " does not fit " + image + ": " + error);
    return 1;
  }

  const std::string extension = "." + settings.format;
  std::vector<TrackJob> jobs(spans.size());
  std::vector<std::string> existing;
  for (size_t i = 0; i < jobs.size(); ++i) {
    TrackJob& job = jobs[i];
    job.path = (std::filesystem::path(settings.folder) /
                sheet.TrackFileName(settings.pattern, i, extension))
                   .string();
    job.span = spans[i];
    job.tags = sheet.TrackTags(i, imageTags);
    for (size_t k = 0; k < i; ++k) {
      if (jobs[k].path == job.path) {
        HostContext::Error("tracks " + std::to_string(k + 1) + " and " + std::to_string(i + 1) +
                           " would both be written to " + job.path +
                           "; put %n in the --name template");
        return 1;
      }
    }
    if (!settings.skipExisting && !MayWrite(job.path, settings.overwrite, &error)) {
      // A folder in the way is no file that -y could replace.
      std::error_code ignored;
      if (std::filesystem::is_directory(job.path, ignored)) {
        HostContext::Error("track " + std::to_string(i + 1) + ": " + error);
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
  }
  if (!settings.quiet && settings.format == "flac" && spec.bitsPerSample == 8) {
    std::fprintf(stderr, "apehost: note: 8-bit audio is written as 16-bit FLAC (values x 256)\n");
  }

  Progress progress("splitting", totalBlocks, spec.sampleRate, settings.quiet);
  const int threads = settings.threads > 0 ? settings.threads : DefaultThreads();
  RunJobs(jobs.size(), threads,
          [&](size_t i) { WriteTrack(image, settings, spec, jobs[i], progress); });
  progress.Finish();

  int failed = 0;
  int damaged = 0;
  int kept = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const TrackJob& job = jobs[i];
    const std::string track = "track " + std::to_string(i + 1);
    if (!job.ok) {
      ++failed;
      // Messages about writing name the file already.
      const bool named = job.problem.find(job.path) != std::string::npos;
      HostContext::Error(track + (named ? "" : " (" + job.path + ")") + ": " + job.problem);
      continue;
    }
    kept += job.kept;
    // Frames past the end of a cut image are told once, below.
    const auto present = std::count_if(job.damaged.begin(), job.damaged.end(),
                                       [&](int32_t frame) { return !cut.Covers(frame); });
    if (present > 0) {
      HostContext::Error(track + " (" + job.path + "): " + std::to_string(present) +
                         " damaged frame(s) of the image were written as silence");
    }
    if (!job.damaged.empty()) ++damaged;
    if (!settings.quiet) {
      std::printf("%s  %s%s\n", job.path.c_str(),
                  FormatLength(job.span.end - job.span.start, spec.sampleRate).c_str(),
                  job.kept ? "  (complete already, kept)" : "");
    }
  }
  const std::string truncated = DescribeTruncation(image, cut, spec.sampleRate, 0, totalBlocks);
  if (!truncated.empty()) HostContext::Error(truncated);
  if (failed > 0 || damaged > 0) {
    HostContext::Error(std::to_string(failed + damaged) + " of " + std::to_string(jobs.size()) +
                       " tracks were not written cleanly");
    // Like decode and verify: 1 when something is missing, else 3 for silence in place of
    // damaged frames.
    return failed > 0 ? 1 : 3;
  }
  if (!settings.quiet) {
    std::printf("%zu tracks of %s (%s, %s) written", jobs.size(), image.c_str(),
                DescribeSpec(spec).c_str(), FormatLength(totalBlocks, spec.sampleRate).c_str());
    if (kept > 0) std::printf(" (%d of them complete already and kept)", kept);
    std::printf("\n");
  }
  return 0;
}

CommandRunner AddSplitCommand(CLI::App& app, HostContext&) {
  auto settings = std::make_shared<SplitSettings>();
  CLI::App* sub = app.add_subcommand("split", "Split a cue image into one file per track");
  sub->footer(
      "The sheet's FILE line names the APE image; when that file is not there, the same\n"
      "name with .ape (and the sheet's own name with .ape) is tried. Tracks are decoded\n"
      "in parallel and joined again they are the image, sample for sample. Tags come\n"
      "from the sheet (title, artist, album, album artist, track n/total, REM GENRE,\n"
      "DATE and COMMENT) and from the image's APE tag where the sheet says nothing.\n"
      "Sheets in a legacy code page are detected and converted; --cue-charset names it.\n"
      "Name template: %n track number (two digits), %t title (\"Track NN\" when there\n"
      "is none), %p performer, %a album, %% a percent sign; a '/' makes folders.\n"
      "Characters file systems refuse (/ \\ : * ? \" < > |) become '_'.\n\n"
      "Every track is written under a temporary name and renamed when complete, so an\n"
      "interrupted or failed split leaves the files it would replace as they were.\n"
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
  sub->add_option("SHEET", settings->sheet, "Cue sheet of the image")->required();
  sub->add_option("-o,--output", settings->folder, "Folder for the tracks (made when missing)")
      ->type_name("DIR")
      ->default_str(".");
  sub->add_option("--format", settings->format, "Track file format")
      ->check(CLI::IsMember({"flac", "wav", "aiff", "w64"}))
      ->default_str("flac");
  sub->add_option("--name", settings->pattern, "File name template")
      ->type_name("TEMPLATE")
      ->default_str("%n - %t");
  sub->add_option("-j,--jobs", settings->threads, "Tracks decoded at once (0: one per core)")
      ->type_name("N")
      ->check(CLI::Range(0, 256))
      ->default_str("0");
  sub->add_option("--cue-charset", settings->charset,
                  "Character set of the sheet (default: UTF-8, else guessed)")
      ->type_name("NAME");
  sub->add_flag("-y,--overwrite", settings->overwrite, "Replace existing track files");
  sub->add_flag("--skip-existing", settings->skipExisting,
                "Keep track files that are complete already; write the others");
  sub->add_flag("-q,--quiet", settings->quiet, "Print nothing but errors");
  return [settings] { return RunSplit(*settings); };
}

}  // namespace

const CommandRegistration kSplit{"split", 50, AddSplitCommand};

}  // namespace apehost
