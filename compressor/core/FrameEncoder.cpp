// Frame encoding: PCM to channel values, the frame flags, the checksum, and
// the residuals through the range coder in the decoder's reading order, a
// chunk of blocks at a time through every stage.
#include "compressor/core/FrameEncoder.h"

#include <algorithm>
#include <new>
#include <utility>

#include "compressor/core/ApeEncoder.h"
#include "compressor/core/FrameCrc.h"
#include "decoder/container/WrapMath.h"

namespace ape::enc {

namespace {

// Turns one frame of interleaved PCM into bytes appended to the caller's vector. Encode takes the
// checksum over the raw PCM, then Split fills x_ and y_ and reports all-zero channels, which
// decides whether both channels, X alone or nothing is coded. What is coded passes through
// ChannelEncoder into the residual buffers and on to ResidualCoder, chunk by chunk. Predictors and
// residual states start afresh with each frame, while the buffers are reused, so one object can
// work on only one frame at a time.
void PutWord(std::vector<uint8_t>* out, uint32_t word) {
  // Raw words are read most significant byte first.
  out->push_back(static_cast<uint8_t>(word >> 24));
  out->push_back(static_cast<uint8_t>(word >> 16));
  out->push_back(static_cast<uint8_t>(word >> 8));
  out->push_back(static_cast<uint8_t>(word));
}

template <int32_t Bytes>
inline int32_t Sample(const uint8_t* p) {
  if constexpr (Bytes == 1) {
    return static_cast<int32_t>(p[0]) - 128;  // WAV stores 8-bit unsigned
  } else if constexpr (Bytes == 2) {
    // The narrowing cast supplies the sign: bytes FF FF become 65535 and then -1.
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
  } else {
    const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16;
    // Flipping bit 23 and subtracting its weight extends the sign: FF FF FF gives 0x7FFFFF -
    // 0x800000 = -1.
    return static_cast<int32_t>(u ^ 0x800000u) - 0x800000;
  }
}

template <int32_t Bytes>
void SplitMono(const uint8_t* pcm, int32_t blocks, int32_t* x, bool* zeroX) {
  int32_t any = 0;
  for (int32_t i = 0; i < blocks; ++i) {
    x[i] = Sample<Bytes>(pcm + i * Bytes);
    any |= x[i];
  }
  *zeroX = any == 0;
}

template <int32_t Bytes>
void SplitStereo(const uint8_t* pcm, int32_t blocks, int32_t* x, int32_t* y, bool* zeroX,
                 bool* zeroY) {
  int32_t anyX = 0, anyY = 0;
  for (int32_t i = 0; i < blocks; ++i) {
    const int32_t c0 = Sample<Bytes>(pcm + 2 * i * Bytes);
    const int32_t c1 = Sample<Bytes>(pcm + (2 * i + 1) * Bytes);
    // The decoder forms c0 = X - trunc(Y / 2), c1 = c0 + Y.
    const int32_t d = c1 - c0;
    y[i] = d;
    // The division has to truncate towards zero like the decoder's; a right shift would round
    // down. For c0 = 5, c1 = 2, d is -3 and X is 5 - 1 = 4, and the decoder gets back 4 + 1 = 5
    // and 5 - 3 = 2.
    x[i] = c0 + d / 2;
    anyX |= x[i];
    anyY |= d;
  }
  *zeroX = anyX == 0;
  *zeroY = anyY == 0;
}

}  // namespace

std::unique_ptr<FrameEncoder> FrameEncoder::Create(const PcmFormat& format,
                                                   const EncoderTraits& traits, int32_t maxBlocks,
                                                   ErrorCode* errorOut) {
  ErrorCode ignored;
  ErrorCode& error = errorOut != nullptr ? *errorOut : ignored;
  error = ErrorCode::Ok;
  if (maxBlocks <= 0 || (format.channels != 1 && format.channels != 2) ||
      (format.bitsPerSample != 8 && format.bitsPerSample != 16 && format.bitsPerSample != 24)) {
    error = ErrorCode::InvalidParameter;
    return nullptr;
  }
  std::unique_ptr<FrameEncoder> f(new (std::nothrow) FrameEncoder());
  if (!f) {
    error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  f->traits_ = traits;
  f->channels_ = format.channels;
  f->bytesPerSample_ = format.bitsPerSample / 8;
  f->maxBlocks_ = maxBlocks;
  f->coder_ = ResidualCoder(traits.model3990, traits.splitWideBits);
  f->channelX_ = ChannelEncoder::Create(traits.level, traits.version, &error);
  if (!f->channelX_) return nullptr;
  // A residual buffer needs to hold just one chunk, as Encode hands each chunk to the range coder
  // before the next overwrites it.
  const auto chunk = static_cast<size_t>(std::min(maxBlocks, kChunk));
  f->residualX_.reset(new (std::nothrow) int32_t[chunk]);
  bool ok = f->residualX_ != nullptr;
  if (format.channels == 2) {
    f->channelY_ = ChannelEncoder::Create(traits.level, traits.version, &error);
    if (!f->channelY_) return nullptr;
    f->residualY_.reset(new (std::nothrow) int32_t[chunk]);
    ok = ok && f->residualY_;
  }
  ok = ok && f->Reserve(std::min(maxBlocks, kChunk));
  if (!ok) {
    error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  return f;
}

// Picks the sample width once per frame, so the loops run with a constant width. For mono, zeroY
// is reported true and y_ is not touched.
void FrameEncoder::Split(const uint8_t* pcm, int32_t blocks, bool* zeroX, bool* zeroY) {
  *zeroY = true;
  if (channels_ == 1) {
    switch (bytesPerSample_) {
      case 1:
        return SplitMono<1>(pcm, blocks, x_.get(), zeroX);
      case 2:
        return SplitMono<2>(pcm, blocks, x_.get(), zeroX);
      default:
        return SplitMono<3>(pcm, blocks, x_.get(), zeroX);
    }
  }
  switch (bytesPerSample_) {
    case 1:
      return SplitStereo<1>(pcm, blocks, x_.get(), y_.get(), zeroX, zeroY);
    case 2:
      return SplitStereo<2>(pcm, blocks, x_.get(), y_.get(), zeroX, zeroY);
    default:
      return SplitStereo<3>(pcm, blocks, x_.get(), y_.get(), zeroX, zeroY);
  }
}

bool FrameEncoder::Reserve(int32_t blocks) {
  if (blocks <= capacity_) return true;
  // The channel arrays grow to the longest frame met, not the longest the
  // version allows: a short stream of 294,912-block frames needs little.
  const int32_t n = std::min(maxBlocks_, std::max(blocks, capacity_ * 2));
  std::unique_ptr<int32_t[]> x(new (std::nothrow) int32_t[static_cast<size_t>(n)]);
  std::unique_ptr<int32_t[]> y;
  if (channels_ == 2) y.reset(new (std::nothrow) int32_t[static_cast<size_t>(n)]);
  if (!x || (channels_ == 2 && !y)) return false;
  // The old arrays are replaced only after both allocations succeeded, so a failure leaves the
  // encoder as it was. Their contents are not carried over, because Split fills them anew.
  x_ = std::move(x);
  y_ = std::move(y);
  capacity_ = n;
  return true;
}

ErrorCode FrameEncoder::Encode(const uint8_t* pcm, int32_t blocks, std::vector<uint8_t>* out) {
  if (pcm == nullptr || out == nullptr || blocks <= 0 || blocks > maxBlocks_) {
    return ErrorCode::InvalidParameter;
  }
  if (!Reserve(blocks)) return ErrorCode::OutOfMemory;
  const auto bytes = static_cast<size_t>(blocks) * static_cast<size_t>(channels_ * bytesPerSample_);
  // The shift gives up the lowest CRC bit to free the top one, which marks that a special-codes
  // word follows. A CRC of 0xCBF43926 is stored as 0x65FA1C93, or as 0xE5FA1C93 with the mark.
  const uint32_t crc = Crc32(pcm, bytes) >> 1;
  bool zeroX, zeroY;
  Split(pcm, blocks, &zeroX, &zeroY);

  uint32_t special = 0;
  if (channels_ == 1) {
    if (zeroX) special = SpecialCode::FirstSilent;
  } else {
    if (zeroX && zeroY) {
      special = SpecialCode::FirstSilent | SpecialCode::SecondSilent;
    } else if (zeroY) {
      // With Y all zero the two channels are identical and X equals either of them, so coding X
      // alone loses nothing.
      special = SpecialCode::SecondSilent | SpecialCode::PseudoStereo;
    } else if (zeroX) {
      // X can be zero without silence: c0 = -3 and c1 = 3 give Y = 6 and X = 0.
      special = SpecialCode::FirstSilent;  // informative only: the frame is coded in full
    }
  }

  const size_t start = out->size();
  // A guess that spares reallocations, not a limit; the range coder can still enlarge the vector.
  out->reserve(start + 16 + bytes + bytes / 4);
  PutWord(out, special != 0 ? crc | 0x80000000u : crc);
  if (special != 0) PutWord(out, special);

  const bool silent =
      channels_ == 1 ? (special & SpecialCode::FirstSilent) != 0 : (special & 3u) == 3u;
  const bool pseudoStereo = channels_ == 2 && !silent && (special & SpecialCode::PseudoStereo) != 0;
  const bool bothChannels = channels_ == 2 && !silent && !pseudoStereo;

  RangeEncoder range;
  // The header words must be in place by now, since the range coder resizes and writes the vector
  // itself until End.
  range.Begin(out);
  ResidualState stateX, stateY;
  int32_t* const rx = residualX_.get();
  int32_t* const ry = residualY_.get();
  bool ok = true;
  if (bothChannels) {
    channelX_->Restart();
    channelY_->Restart();
    // The residual states live outside the loop, so chunk borders do not show in the coded stream.
    // A frame of 10000 blocks runs as 4096, 4096 and 1808.
    for (int32_t done = 0; ok && done < blocks; done += kChunk) {
      const int32_t n = std::min(blocks - done, kChunk);
      ChannelEncoder::EncodePair(*channelY_, y_.get() + done, ry, *channelX_, x_.get() + done, rx,
                                 n);
      // From 3950 the reader takes Y first.
      ok = traits_.predictor3950 ? coder_.EncodeRun(range, stateY, ry, stateX, rx, n)
                                 : coder_.EncodeRun(range, stateX, rx, stateY, ry, n);
    }
  } else if (!silent) {
    channelX_->Restart();
    for (int32_t done = 0; ok && done < blocks; done += kChunk) {
      const int32_t n = std::min(blocks - done, kChunk);
      channelX_->Encode(x_.get() + done, rx, n);
      // stateY only fills the parameter: with a null second run it is neither read nor changed.
      ok = coder_.EncodeRun(range, stateX, rx, stateY, nullptr, n);
    }
  }
  // Runs for silent frames and after a failed run as well, because it also removes any padding
  // Begin put in front and trims the vector to the bytes used.
  range.End(traits_.endFrameBacksUp);
  if (!ok) {
    // A residual outside the coder's reach fails the frame; cutting back to start leaves the bytes
    // already in the vector as they were.
    out->resize(start);
    return ErrorCode::Failed;
  }
  return ErrorCode::Ok;
}

}  // namespace ape::enc
