// What the differential frame targets share: a hostile stream of either
// family, a window chosen by two bits, one whole decode in fixed read sizes
// and the comparison of two such decodes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/CpuFeatures.h"
#include "fuzz/FrameStreams.h"
#include "fuzz/OwnedDecoder.h"
#include "tests/support/MemoryStreamIo.h"

namespace fuzz {

// A current or legacy stream built from the frame targets' input.
struct FrameInput {
  ape::CpuLevel cpu = ape::CpuLevel::Scalar;
  int helpers = 0;  // the long shape's helper threads (current streams only)
  std::vector<uint8_t> bytes;
};

inline bool BuildFrameInput(bool legacy, const uint8_t* data, size_t size, FrameInput* out) {
  if (legacy) {
    LegacyStream stream;
    if (!BuildLegacyStream(data, size, &stream)) return false;
    out->cpu = stream.cpu;
    out->bytes = std::move(stream.bytes);
    return true;
  }
  CurrentStream stream;
  if (!BuildCurrentStream(data, size, &stream)) return false;
  out->cpu = stream.cpu;
  out->helpers = stream.helpers;
  out->bytes = std::move(stream.bytes);
  return true;
}

// The window of two bits: the whole stream, its middle third, from a quarter
// on, up to block total - 1. False when the header is refused (only the
// source is made: a decoder costs arrays of a whole frame).
inline bool ChooseWindow(const std::vector<uint8_t>& bytes, uint32_t choice, int32_t* start,
                         int32_t* finish) {
  ape::test::MemoryStreamIo io(bytes);
  ape::ErrorCode error = ape::ErrorCode::Ok;
  ape::ApeSource source(&error, &io);
  if (error != ape::ErrorCode::Ok) return false;
  const auto total = static_cast<int32_t>(source.GetInfo(ape::InfoKey::TotalBlocks));
  *start = *finish = -1;
  switch (choice & 3) {
    case 1:
      *start = total / 3;
      *finish = 2 * total / 3;
      break;
    case 2:
      *start = total / 4;
      break;
    case 3:
      *finish = std::max(0, total - 1);
      break;
    default:
      break;
  }
  return true;
}

struct Decoded {
  bool made = false;
  ape::ErrorCode createError = ape::ErrorCode::Ok;
  std::vector<uint8_t> pcm;
  std::vector<int32_t> got;           // per call
  std::vector<ape::ErrorCode> codes;  // per call
  std::vector<int32_t> corrupt;
  // The stream's facts as the decoder gives them (a window does not change them).
  int32_t totalBlocks = 0;
  int32_t blocksPerFrame = 0;
  int32_t blockAlign = 0;
  int32_t bitsPerSample = 0;
};

// Read sizes that cross frame and chunk edges in different places.
inline constexpr int32_t kReads[] = {1000, 333, 4096, 1, 2500, 77};

// The stream's facts as a decoder gives them, before it has decoded anything.
inline void ReadFacts(ape::BlockDecoder& decoder, Decoded* d) {
  d->totalBlocks = static_cast<int32_t>(decoder.GetInfo(ape::InfoKey::TotalBlocks));
  d->blocksPerFrame = static_cast<int32_t>(decoder.GetInfo(ape::InfoKey::BlocksPerFrame));
  d->blockAlign = static_cast<int32_t>(decoder.GetInfo(ape::InfoKey::BlockAlign));
  d->bitsPerSample = static_cast<int32_t>(decoder.GetInfo(ape::InfoKey::BitsPerSample));
}

// A decoder made over the window (OwnedDecoder) read to its end.
inline Decoded Decode(const OwnedDecoder& owned, int helpers) {
  Decoded d;
  d.createError = owned.error();
  if (!owned.get()) return d;
  d.made = true;
  ape::BlockDecoder& decoder = *owned.get();
  if (helpers > 0) decoder.SetHelperThreads(helpers);
  ReadFacts(decoder, &d);
  const auto align = static_cast<size_t>(d.blockAlign);
  std::vector<uint8_t> buffer;
  for (size_t call = 0; call < 4096; ++call) {
    const int32_t want = kReads[call % std::size(kReads)];
    buffer.assign(static_cast<size_t>(want) * align, 0xA5);
    int32_t got = -1;
    const ape::ErrorCode rc = decoder.GetData(buffer.data(), want, &got);
    d.got.push_back(got);
    d.codes.push_back(rc);
    if (got > 0) d.pcm.insert(d.pcm.end(), buffer.begin(), buffer.begin() + got * align);
    if (got < want) break;
  }
  d.corrupt = decoder.TakeCorruptFrames();
  return d;
}

// The window read to its end at the CPU level limit in force (kernel tables
// are chosen when a decoder is made).
inline Decoded Decode(const std::vector<uint8_t>& bytes, int32_t start, int32_t finish,
                      int helpers) {
  const OwnedDecoder owned(bytes, start, finish);
  return Decode(owned, helpers);
}

inline std::string List(const std::vector<int32_t>& v) {
  std::string s;
  for (int32_t x : v) s += " " + std::to_string(x);
  return s.empty() ? " none" : s;
}

inline void Compare(const char* target, const Decoded& a, const Decoded& b, const char* pair) {
  if (a.made != b.made || a.createError != b.createError)
    Differ(target, "%s: making the decoder gave %s and %s", pair, ape::ErrorText(a.createError),
           ape::ErrorText(b.createError));
  for (size_t i = 0; i < std::min(a.got.size(), b.got.size()); ++i) {
    if (a.got[i] != b.got[i] || a.codes[i] != b.codes[i])
      Differ(target, "%s: read %zu gave %d blocks (%s) and %d blocks (%s)", pair, i, a.got[i],
             ape::ErrorText(a.codes[i]), b.got[i], ape::ErrorText(b.codes[i]));
  }
  if (a.got.size() != b.got.size())
    Differ(target, "%s: %zu and %zu reads", pair, a.got.size(), b.got.size());
  if (a.pcm != b.pcm)
    Differ(target, "%s: PCM differs from byte %zu of %zu", pair, FirstDifference(a.pcm, b.pcm),
           a.pcm.size());
  if (a.corrupt != b.corrupt)
    Differ(target, "%s: damaged frames [%s ] and [%s ]", pair, List(a.corrupt).c_str(),
           List(b.corrupt).c_str());
}

}  // namespace fuzz
