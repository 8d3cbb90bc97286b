/*
 * Answers the info queries that depend on a decoder's block window and does the arithmetic that
 * keeps a window and its seeks inside the stream. ClampWindow turns raw constructor arguments into
 * a range, and SeekTarget maps a window-relative block onto it. AnswerWindowInfo serves position
 * and length keys for any window, but WAV header and terminating keys only for a partial one.
 * DamagedFrames is a separate bounded list that is emptied when taken.
 */
#include "decoder/container/DecoderWindow.h"

#include <algorithm>
#include <limits>

#include "decoder/container/WrapMath.h"

namespace ape {

int32_t SaturateToInt32(double v) {
  // Written as a negated comparison so that NaN, which compares false, also ends here and never
  // reaches the cast, where it would be undefined.
  if (!(v > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);  // truncates toward zero
}

namespace {

int32_t FrameBytes(InfoProvider& source, int32_t frame) {
  return static_cast<int32_t>(source.GetInfo(InfoKey::FrameBytes, frame));
}

// The window's share of the frames it touches, over its length.
intptr_t AverageBitrate(const DecoderWindow& w, InfoProvider& source) {
  if (!w.isWindow) return source.GetInfo(InfoKey::AverageBitrate);
  const int32_t bpf = w.blocksPerFrame;
  if (bpf <= 0) return 0;
  const int32_t first = w.startBlock / bpf;
  const auto last = static_cast<int32_t>((static_cast<int64_t>(w.finishBlock) + bpf - 1) / bpf);
  int64_t bytes = static_cast<int64_t>(FrameBytes(source, first)) * (w.startBlock % bpf) / bpf;
  if (last != first)
    bytes += static_cast<int64_t>(FrameBytes(source, last)) * (w.finishBlock % bpf) / bpf;
  for (int32_t f = first + 1; f < last && f < w.totalFrames; ++f) bytes += FrameBytes(source, f);
  const int32_t ms =
      SaturateToInt32(static_cast<double>(w.finishBlock - w.startBlock) * 1000.0 / w.sampleRate);
  // A window shorter than one millisecond truncates to 0, which must not become the divisor below.
  if (ms == 0) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(bytes * 8 / ms));
}

}  // namespace

bool AnswerWindowInfo(const DecoderWindow& w, InfoProvider& source, int32_t currentBlock,
                      int32_t currentFrame, InfoKey key, intptr_t argument1, intptr_t argument2,
                      intptr_t* answer) {
  switch (key) {
    case InfoKey::CurrentBlock:
      *answer = currentBlock - w.startBlock;
      return true;
    case InfoKey::CurrentMs:
      *answer = SaturateToInt32(static_cast<double>(currentBlock) * 1000.0 / w.sampleRate);
      return true;
    case InfoKey::DecodeTotalBlocks:
      *answer = w.finishBlock - w.startBlock;
      return true;
    case InfoKey::DecodeLengthMs:
      *answer = SaturateToInt32(static_cast<double>(w.finishBlock - w.startBlock) * 1000.0 /
                                w.sampleRate);
      return true;
    case InfoKey::CurrentBitrate:
      *answer = source.GetInfo(InfoKey::FrameBitrate, currentFrame);
      return true;
    case InfoKey::DecodeAverageBitrate:
      *answer = AverageBitrate(w, source);
      return true;
    default:
      break;
  }
  // For the whole stream the stored WAV header and trailing data are still right, so those keys go
  // back to the source.
  if (!w.isWindow) return false;
  switch (key) {
    case InfoKey::WavHeaderBytes:
      *answer = kWaveHeaderBytes;
      return true;
    case InfoKey::WavTerminatingBytes:
    case InfoKey::WavTerminatingData:
      *answer = 0;
      return true;
    case InfoKey::WavHeaderData: {
      if (argument1 == 0 || argument2 < kWaveHeaderBytes || w.waveFormat == nullptr) {
        *answer = -1;
        return true;
      }
      FillWaveHeaderFor(reinterpret_cast<void*>(argument1),
                        static_cast<int64_t>(w.blockAlign) * (w.finishBlock - w.startBlock),
                        w.waveFormat, 0);
      *answer = 0;
      return true;
    }
    default:
      return false;
  }
}

BlockRange ClampWindow(int32_t start, int32_t finish, int32_t totalBlocks) {
  BlockRange w;
  w.start = start < 0 ? 0 : std::min(start, totalBlocks);
  w.finish = finish < 0 ? totalBlocks : std::min(finish, totalBlocks);
  // Must follow both clamps. With 1000 blocks, start 1200 and finish 500 become 1000 and 500, and
  // this raises finish to 1000: an empty window.
  w.finish = std::max(w.finish, w.start);
  w.isWindow = w.start != 0 || w.finish != totalBlocks;
  return w;
}

int64_t SeekTarget(const BlockRange& window, int32_t block) {
  int64_t target = static_cast<int64_t>(block) + window.start;
  if (target >= window.finish) target = static_cast<int64_t>(window.finish) - 1;
  // Comes last so that an empty window yields its start: for 100 to 100 the step above gives 99,
  // and this restores 100.
  if (target < window.start) target = window.start;
  return target;
}

void DamagedFrames::Note(int32_t frame) noexcept {
  // Once full, the list keeps the earliest frames and drops later ones.
  if (frames_.size() >= kMaxFrames) return;
  try {
    frames_.push_back(frame);
  } catch (...) {
    // Only the naming is lost.
  }
}

std::vector<int32_t> DamagedFrames::Take() noexcept {
  std::vector<int32_t> out;
  out.swap(frames_);
  return out;
}

}  // namespace ape
