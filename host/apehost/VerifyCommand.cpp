// `apehost verify`: decodes every frame of every file (APE files, and the
// images of cue sheets) and checks it, several files at a time. One line per
// file on standard output in the order given, then a summary.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/apehost/Commands.h"
#include "host/apehost/CueImage.h"
#include "host/apehost/DecodeInput.h"
#include "host/apehost/DecodeRun.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/MediaModule.h"
#include "host/apehost/Progress.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/WriterSupport.h"

namespace apehost {

namespace {

constexpr int kUnreadable = 1;
constexpr int kDamaged = 3;

// threads is the total shared by the files checked at once; 0 leaves the number to DefaultThreads.
struct VerifyOptions {
  std::vector<std::string> files;
  int threads = 0;
  bool quiet = false;
};

// Filled first by the header pass, then by the one worker that takes the file, and read by the
// printing loop once done is set. readable can go back to false if decoding fails.
struct FileResult {
  bool done = false;
  bool readable = false;
  std::string error;
  std::vector<std::string> damaged;  // "12 at 0:20.061"
  std::string truncated;             // said once, for all the frames it cost
  std::string checked;               // what was checked, when not our own frame checks
};

std::string JoinDamaged(const std::vector<std::string>& frames) {
  std::string text = std::to_string(frames.size()) +
                     (frames.size() == 1 ? " damaged frame: " : " damaged frames: ");
  for (size_t i = 0; i < frames.size(); ++i) text += (i > 0 ? ", " : "") + frames[i];
  return text;
}

// A sheet naming several files stands for each of them (shown as
// "SHEET.cue: FILE"); a sheet whose files cannot be found stays as it is, to
// be reported.
std::vector<std::pair<std::string, std::string>> ExpandSheets(
    const std::vector<std::string>& files) {
  // Each pair is the path to open and the label to show. RunVerify compares the two: if they are
  // equal, the entry is resolved by its name, otherwise as an image taken from a sheet.
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& file : files) {
    InputName name;
    std::string error;
    CueImage sheet;
    if (IsStandardStream(file) || !ParseInputName(file, &name, &error) ||
        GuessKind(name) != InputKind::Cue || !sheet.Load(name.path, "", &error) ||
        sheet.Text().files.size() < 2) {
      out.emplace_back(file, file);
      continue;
    }
    for (size_t f = 0; f < sheet.Text().files.size(); ++f) {
      const std::string image = sheet.FindImage(&error, f);
      if (image.empty()) {
        // Images found before the missing one stay listed. The sheet is added once and its
        // remaining files are skipped.
        out.emplace_back(file, file);
        break;
      }
      out.emplace_back(image, file + ": " + sheet.Text().files[f]);
    }
  }
  return out;
}

// Runs in three stages: headers are read one after another, workers decode the files in parallel,
// and this thread prints the results in the order given, waiting for each in turn.
int RunVerify(const VerifyOptions& given) {
  SetMediaLog(MediaLog::Errors);
  VerifyOptions options = given;
  std::vector<std::string> named;
  options.files.clear();
  // After this, files, named, shown, inputs and results all share one index per entry, so none may
  // be reordered or shortened alone.
  for (const auto& [file, label] : ExpandSheets(given.files)) {
    options.files.push_back(file);
    named.push_back(label);
  }
  const size_t count = options.files.size();
  if (std::count(options.files.begin(), options.files.end(), "-") > 1) {
    HostContext::Error("standard input can be read only once");
    return kUsageError;
  }
  std::vector<ResolvedInput> inputs(count);
  std::vector<FileResult> results(count);
  std::vector<std::string> shown = named;
  int64_t totalBlocks = 0;
  int32_t rate = 0;
  // Declared outside the loop so that it lives until the workers reading from it have been joined.
  TemporaryFile spool;
  // Headers first, so that the progress line knows the whole amount.
  for (size_t i = 0; i < count; ++i) {
    InputName name;
    std::string error;
    if (IsStandardStream(options.files[i])) {
      std::string path;
      if (!StandardInputPath(&spool, &path, &error)) {
        results[i].done = true;
        results[i].error = error;
        continue;
      }
      shown[i] = "standard input";
      HostContext::ShowPathAs(path, shown[i]);
      name.path = path;
      if (!ResolveInput(name, InputKind::Ape, &inputs[i], &error)) {
        results[i].done = true;
        results[i].error = error;
        continue;
      }
      results[i].readable = true;
      totalBlocks += inputs[i].WindowBlocks();
      // The progress line has one rate for the sum of all blocks: that of the first input that
      // could be resolved.
      if (rate == 0) rate = inputs[i].sampleRate;
      continue;
    }
    // A cue sheet stands for its whole image; a sheet's files stand for themselves.
    const bool image = named[i] != options.files[i];
    if (image ? !ResolveImage(options.files[i], &inputs[i], &error)
              : (!ParseInputName(options.files[i], &name, &error) ||
                 !ResolveInput(InputName{name.path, false, 0}, GuessKind(name), &inputs[i],
                               &error))) {
      // A failed input still passes through a worker, which runs neither check and stores the
      // result back with its error.
      results[i].done = true;
      results[i].error = error;
      continue;
    }
    results[i].readable = true;
    totalBlocks += inputs[i].WindowBlocks();
    if (rate == 0) rate = inputs[i].sampleRate;
  }

  const int threads = options.threads > 0 ? options.threads : DefaultThreads();
  // No more workers than files, and at least one. With 8 threads, 3 files get 3 workers of 2
  // threads each, while a single file gets all 8.
  const int workers = static_cast<int>(std::max<size_t>(1, std::min<size_t>(threads, count)));
  const int threadsPerFile = std::max(1, threads / workers);
  Progress progress("verify", totalBlocks, rate, options.quiet);
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one worker, so a worker that finishes a short file
    // simply takes the next.
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      // Copied without the lock because no other thread writes this entry. The work is done on the
      // copy, and the shared entry is replaced in one step at the end.
      FileResult result = results[i];
      if (result.readable && inputs[i].pcm) {
        // An image that is no APE file: what its format can check.
        std::string error;
        if (!CheckPcmImage(
                inputs[i].audioPath, [&progress](int64_t blocks) { progress.Advance(blocks); },
                &result.checked, &error)) {
          result.readable = false;
          result.error = error;
        }
      } else if (result.readable) {
        const ResolvedInput& input = inputs[i];
        // A file can be short before decoding starts or be cut during it. cut describes the first
        // case and cutWhileRead the second, so both are set up before the decoder runs.
        const Truncation cut = FindTruncation(input.audioPath);
        CutWatch cutWhileRead(input.audioPath);
        DamagedFrames damaged(input, input.first, input.last);
        DecodeCallbacks callbacks;
        callbacks.progress = [&progress](int64_t blocks) { progress.Advance(blocks); };
        callbacks.damaged = [&cutWhileRead](int32_t) { cutWhileRead.Cut(); };
        std::string error;
        const bool decoded = DecodeWithThreads(input, 0, input.WindowBlocks(), threadsPerFile,
                                               callbacks, &damaged, &error);
        // Here a failed decode does not make the file unreadable: it is reported as truncated, and
        // the damaged frames are not listed.
        if (cutWhileRead.Spoiled(!decoded)) {
          // The frames it cost are the cut, said once.
          result.truncated = cutWhileRead.Describe(input.sampleRate, input.first, input.last);
        } else {
          if (!decoded) {
            result.readable = false;
            result.error = error;
          }
          for (int32_t frame : damaged.Frames()) {
            // Frames missing through the known cut are left out, as the truncation text below
            // already accounts for them.
            if (!cut.Covers(frame)) result.damaged.push_back(DescribeFrame(input, frame));
          }
          result.truncated = DescribeTruncation(input.audioPath, cut, input.sampleRate, input.first,
                                                input.last, false);
        }
      }
      // The lock is held just to store the result, not while decoding. done and the rest appear
      // together, so the printing loop cannot see half a result.
      std::lock_guard<std::mutex> lock(mutex);
      result.done = true;
      results[i] = std::move(result);
      finished.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) pool.emplace_back(work);

  size_t sound = 0, damagedFiles = 0, unreadable = 0;
  for (size_t i = 0; i < count; ++i) {
    std::unique_lock<std::mutex> lock(mutex);
    // A wake-up may be for another file, so the condition is tested again each time. Later files
    // that finish early wait for their turn.
    finished.wait(lock, [&] { return results[i].done; });
    // Copying allows the lock to be released before printing, so slow output does not hold up the
    // workers.
    const FileResult result = results[i];
    lock.unlock();
    progress.Clear();
    const std::string& file = shown[i];
    if (!result.readable) {
      ++unreadable;
      HostContext::Error(result.error.empty() ? file + ": cannot be read" : result.error);
    } else if (!result.damaged.empty() || !result.truncated.empty()) {
      ++damagedFiles;
      // "a.ape is truncated: ..." names the file itself.
      std::string text = result.truncated.empty() ? "" : HostContext::Shown(result.truncated);
      if (!result.damaged.empty()) {
        text = file + ": " + JoinDamaged(result.damaged) + (text.empty() ? "" : "; " + text);
      }
      std::printf("%s\n", text.c_str());
    } else {
      ++sound;
      if (!options.quiet) {
        std::printf("%s: OK%s\n", file.c_str(),
                    result.checked.empty() ? "" : (" (" + result.checked + ")").c_str());
      }
    }
    // Output to a pipe or file is buffered in blocks; flushing makes each file's line appear as
    // soon as it is known.
    std::fflush(stdout);
  }
  // Destroying a thread that was not joined ends the program. The workers also use locals of this
  // function, so they must finish before it returns.
  for (std::thread& t : pool) t.join();
  progress.Finish();
  if (!options.quiet) {
    std::printf("%zu file%s: %zu OK, %zu damaged, %zu unreadable\n", count, count == 1 ? "" : "s",
                sound, damagedFiles, unreadable);
  }
  if (unreadable > 0) return kUnreadable;
  return damagedFiles > 0 ? kDamaged : 0;
}

CommandRunner AddVerifyCommand(CLI::App* sub, HostContext&) {
  // The option parser keeps references to these fields and fills them after this function has
  // returned. The shared pointer held by the returned lambda keeps them alive until the command
  // runs.
  auto options = std::make_shared<VerifyOptions>();
  sub->add_option("FILE", options->files,
                  "APE files or cue sheets (a sheet checks its image); - for standard input")
      ->required();
  sub->add_option("-j,--jobs", options->threads, "Decoding threads (0: one per core, the default)")
      ->type_name("N")
      ->check(CLI::Range(0, 256));
  sub->add_flag("-q,--quiet", options->quiet, "Print only damaged and unreadable files");
  sub->footer(
      "Exit status: 0 when every frame of every file is sound; 1 when a file cannot be read "
      "(whatever the others hold); else 3 when a damaged frame was found; 2 for a usage "
      "error. A file cut short is one line saying how much audio is missing.\n\n"
      "Examples:\n  apehost verify -j 4 *.ape disc.cue\n  curl -s URL | apehost verify -");
  return [options] { return RunVerify(*options); };
}

}  // namespace

const CommandRegistration kVerify{"verify", 60, "Decode APE files and check every frame",
                                  AddVerifyCommand};

}  // namespace apehost
