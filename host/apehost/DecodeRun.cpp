// Multi-threaded decoding of a resolved input and damaged-frame bookkeeping.
#include "host/apehost/DecodeRun.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/LocalFileIo.h"
#include "decoder/container/TextConversion.h"
#include "decoder/parallel/ParallelDecoder.h"

namespace apehost {

namespace {

// Blocks asked of the pool per call: large enough to keep the workers busy.
constexpr int32_t kChunkBlocks = 1 << 16;

}  // namespace

// The window [first, last) is in blocks of the file, the unit Add compares frames in. The floor of
// 1 keeps a zero blocksPerFrame from giving every frame an empty range at block 0.
DamagedFrames::DamagedFrames(const ResolvedInput& input, int32_t first, int32_t last)
    : blocksPerFrame_(std::max(input.blocksPerFrame, 1)), first_(first), last_(last) {}

// True only the first time a frame that overlaps the window is seen, so a caller can report on
// true without checking for repeats. With 1000 blocks per frame and the window [1500, 3000), frame
// 1 (1000 to 2000) counts, while frames 0 and 3 do not.
bool DamagedFrames::Add(int32_t frame) {
  const int64_t begin = static_cast<int64_t>(frame) * blocksPerFrame_;
  const int64_t end = begin + blocksPerFrame_;
  if (frame < 0 || end <= first_ || begin >= last_) return false;
  if (!seen_.insert(frame).second) return false;
  frames_.push_back(frame);
  return true;
}

// The time is counted from the start of the file, not from the start of the window.
std::string DescribeFrame(const ResolvedInput& input, int32_t frame) {
  const int64_t block = static_cast<int64_t>(frame) * input.blocksPerFrame;
  return std::to_string(frame) + " at " + FormatTime(BlockToMs(block, input.sampleRate));
}

bool DecodeWithThreads(const ResolvedInput& input, int32_t from, int32_t to, int threads,
                       const DecodeCallbacks& callbacks, DamagedFrames* damaged,
                       std::string* error) {
  ape::WideText wide(ape::AnsiToWide(input.audioPath.c_str()));
  if (!wide) {
    *error = "out of memory";
    return false;
  }
  // The factory captures this string by value, so each copy of it keeps its own name and does not
  // depend on wide.
  const std::u16string name(wide.get());
  // Every worker reads the file through a source of its own.
  ape::ParallelDecoder::DecoderFactory factory =
      [name](int32_t start, int32_t finish,
             ape::ErrorCode* made) -> std::unique_ptr<ape::BlockDecoder> {
    *made = ape::ErrorCode::Ok;
    auto* source = new (std::nothrow) ape::ApeSource(made, name.c_str());
    if (source == nullptr) {
      *made = ape::ErrorCode::OutOfMemory;
      return nullptr;
    }
    if (*made != ape::ErrorCode::Ok) {
      delete source;
      return nullptr;
    }
    return ape::CreateBlockDecoder(source, start, finish, made);
  };
  ape::ParallelDecoder::Stream stream;
  stream.totalBlocks = input.totalBlocks;
  stream.blocksPerFrame = input.blocksPerFrame;
  stream.blockAlign = input.blockAlign;
  stream.bitsPerSample = input.bitsPerSample;
  // from and to count from the start of the window, not of the file: with the window [1000, 5000),
  // from 500 and to 9000 give first 1500 and last 5000.
  const int32_t first = input.first + std::clamp(from, 0, input.WindowBlocks());
  const int32_t last = input.first + std::clamp(to, from, input.WindowBlocks());
  // An empty range is a success: no pool is made and no callback runs.
  if (last <= first) return true;

  // No larger than the window, and not cleared: the pool writes every byte
  // it hands out.
  const int32_t chunk = std::min(kChunkBlocks, last - first);
  const std::unique_ptr<uint8_t[]> buffer(new (
      std::nothrow) uint8_t[static_cast<size_t>(chunk) * static_cast<size_t>(input.blockAlign)]);
  if (!buffer) {
    *error = "out of memory";
    return false;
  }
  ape::ParallelDecoder pool(factory, stream, threads, first, last);
  for (;;) {
    int32_t got = 0;
    const ape::ErrorCode rc = pool.GetData(buffer.get(), chunk, &got);
    // Taken before rc is looked at, so the damage found by a call that then fails is still
    // reported, and a frame is announced before the audio of the same call is handed out.
    for (int32_t frame : pool.TakeCorruptFrames()) {
      if (damaged->Add(frame) && callbacks.damaged) callbacks.damaged(frame);
    }
    // FrameCorrupt does not end the run: the frames were noted above and decoding goes on with the
    // next chunk.
    if (rc != ape::ErrorCode::Ok && rc != ape::ErrorCode::FrameCorrupt) {
      *error = input.audioPath + ": decoding failed: " + ape::ErrorText(rc);
      return false;
    }
    if (got > 0) {
      const size_t bytes = static_cast<size_t>(got) * static_cast<size_t>(input.blockAlign);
      // A callback that returns false stops the run, and setting error is then up to it. Progress
      // counts only blocks that pcm has accepted.
      if (callbacks.pcm && !callbacks.pcm(buffer.get(), bytes, error)) return false;
      if (callbacks.progress) callbacks.progress(got);
    }
    // A short count marks the end. A range of exactly 131072 blocks takes two full chunks and a
    // third call that gets 0.
    if (got < chunk) break;
  }
  return true;
}

// Compares the seek table with the real file size. Whatever prevents a judgement (no open, no
// valid header, too short a table) returns the same untouched result as a complete file.
Truncation FindTruncation(const std::string& apePath) {
  Truncation cut;
  ape::WideText name(ape::AnsiToWide(apePath.c_str()));
  ape::LocalFileIo io;
  if (!name || io.OpenReadOnly(name.get()) != ape::ErrorCode::Ok) return cut;
  ape::ErrorCode rc = ape::ErrorCode::Ok;
  // The source reads through io, which is declared first so that it outlives the source.
  const ape::ApeSource source(&rc, &io);
  if (rc != ape::ErrorCode::Ok) return cut;
  const ape::SourceFacts& facts = source.Facts();
  const int64_t size = io.Size();
  const int32_t frames = facts.totalFrames;
  if (size <= 0 || frames <= 0 || facts.seekByteTable.size() < static_cast<size_t>(frames))
    return cut;
  auto start = [&](int32_t frame) {
    return static_cast<int64_t>(facts.seekByteTable[static_cast<size_t>(frame)]) +
           facts.prefixBytes;
  };
  // Where the frame data ends: the next frame's start, and for the last one
  // what the descriptor says (the old layout does not say).
  auto end = [&](int32_t frame) -> int64_t {
    if (frame + 1 < frames) return start(frame + 1);
    // -1 is below every file size, so without a descriptor the last frame always counts as
    // complete.
    if (!facts.descriptor) return -1;
    const ape::ApeDescriptor& d = *facts.descriptor;
    return static_cast<int64_t>(facts.prefixBytes) + d.descriptorBytes + d.headerBytes +
           d.seekTableBytes + d.wavHeaderBytes +
           (static_cast<int64_t>(d.frameDataBytesHigh) << 32) + d.frameDataBytes;
  };
  // Finds the first frame that ends past the end of the file. With starts 100, 200 and 300 and a
  // size of 250, frame 0 ends at 200 and fits, frame 1 ends at 300 and does not, so the cut is at
  // frame 1. Had frame 2 started at 220, the loop below would report no cut.
  int32_t first = 0;
  while (first < frames && end(first) <= size) ++first;
  if (first == frames) return cut;
  // Only a cut end: every later frame must start past it, else the table is
  // just damaged and the frames are reported one by one.
  for (int32_t frame = first + 1; frame < frames; ++frame) {
    if (start(frame) < size) return cut;
  }
  cut.firstFrame = first;
  cut.firstBlock = static_cast<int64_t>(first) * facts.blocksPerFrame;
  cut.totalBlocks = facts.totalBlocks;
  return cut;
}

// Counts only the missing blocks inside [first, last): with the cut at block 800, the range 500 to
// 1000 misses 200 blocks and 900 to 1000 misses 100. A range that ends at or before the cut gives
// an empty text.
std::string DescribeTruncation(const std::string& apePath, const Truncation& cut, int32_t rate,
                               int64_t first, int64_t last, bool written) {
  if (!cut.Cut() || last <= cut.firstBlock) return {};
  const int64_t missing = last - std::max(first, cut.firstBlock);
  const std::string length = FormatTime(BlockToMs(missing, rate));
  const std::string what = last >= cut.totalBlocks ? "audio" : "the audio asked for";
  return apePath + " is truncated: the last " + length + " of " + what + " are missing" +
         (written ? " and were written as silence" : "");
}

int64_t FileSizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// The size at construction is what later sizes are measured against, so the watch must be made
// before reading starts. size_ is computed from path_, which therefore has to be initialized
// first.
CutWatch::CutWatch(std::string path) : path_(std::move(path)), size_(FileSizeOf(path_)) {}

// Once seen, a cut is remembered, even if the file grows back later. Growth alone is no cut.
bool CutWatch::Cut() {
  if (cut_) return true;
  // A file that cannot be looked at now (renamed, removed) may still be read whole.
  const int64_t now = FileSizeOf(path_);
  if (now >= 0 && now < size_) cut_ = true;
  return cut_;
}

// The file is looked at only after a failure; once a cut is known, the answer is true even without
// one. A failure with the file at its full size gives false, so it stays an ordinary decoding
// error.
bool CutWatch::Spoiled(bool failed) { return (cut_ || failed) && Cut(); }

// Examines the file afresh, as it is now. The plain text stands in when no cut frame can be worked
// out or the range ends before it; a file that cannot be looked at is shown with 0 bytes left.
std::string CutWatch::Describe(int32_t rate, int64_t first, int64_t last) const {
  const int64_t now = std::max<int64_t>(FileSizeOf(path_), 0);
  std::string text = DescribeTruncation(path_, FindTruncation(path_), rate, first, last, false);
  if (text.empty()) text = path_ + " is truncated";
  return text + " (it was cut short while it was read: " + std::to_string(now) + " of " +
         std::to_string(size_) + " bytes are left)";
}

}  // namespace apehost
