// Frame encoding: PCM to channel values, the frame flags, the checksum, and
// the residuals through the range coder in the decoder's reading order.
#include "compressor/core/FrameEncoder.h"

#include <new>

#include "compressor/core/ApeEncoder.h"
#include "compressor/core/FrameCrc.h"
#include "decoder/container/WrapMath.h"

namespace ape::enc {

namespace {

void PutWord(std::vector<uint8_t>* out, uint32_t word) {
  // Raw words are read most significant byte first.
  out->push_back(static_cast<uint8_t>(word >> 24));
  out->push_back(static_cast<uint8_t>(word >> 16));
  out->push_back(static_cast<uint8_t>(word >> 8));
  out->push_back(static_cast<uint8_t>(word));
}

bool AllZero(const int32_t* v, int32_t n) {
  int32_t any = 0;
  for (int32_t i = 0; i < n; ++i) any |= v[i];
  return any == 0;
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
  const auto n = static_cast<size_t>(maxBlocks);
  f->x_.reset(new (std::nothrow) int32_t[n]);
  f->residualX_.reset(new (std::nothrow) int32_t[n]);
  bool ok = f->x_ && f->residualX_;
  if (format.channels == 2) {
    f->channelY_ = ChannelEncoder::Create(traits.level, traits.version, &error);
    if (!f->channelY_) return nullptr;
    f->y_.reset(new (std::nothrow) int32_t[n]);
    f->residualY_.reset(new (std::nothrow) int32_t[n]);
    ok = ok && f->y_ && f->residualY_;
  }
  if (!ok) {
    error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  return f;
}

void FrameEncoder::Split(const uint8_t* pcm, int32_t blocks) {
  int32_t* x = x_.get();
  int32_t* y = y_.get();
  auto sample = [this](const uint8_t* p) -> int32_t {
    switch (bytesPerSample_) {
      case 1:
        return static_cast<int32_t>(p[0]) - 128;  // WAV stores 8-bit unsigned
      case 2:
        return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
      default: {
        const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                           static_cast<uint32_t>(p[2]) << 16;
        return static_cast<int32_t>(u ^ 0x800000u) - 0x800000;
      }
    }
  };
  const int32_t step = bytesPerSample_;
  if (channels_ == 1) {
    for (int32_t i = 0; i < blocks; ++i) x[i] = sample(pcm + i * step);
    return;
  }
  for (int32_t i = 0; i < blocks; ++i) {
    const int32_t c0 = sample(pcm + 2 * i * step);
    const int32_t c1 = sample(pcm + (2 * i + 1) * step);
    // The decoder forms c0 = X - trunc(Y / 2), c1 = c0 + Y.
    const int32_t d = c1 - c0;
    y[i] = d;
    x[i] = c0 + d / 2;
  }
}

ErrorCode FrameEncoder::Encode(const uint8_t* pcm, int32_t blocks, std::vector<uint8_t>* out) {
  if (pcm == nullptr || out == nullptr || blocks <= 0 || blocks > maxBlocks_) {
    return ErrorCode::InvalidParameter;
  }
  const auto bytes = static_cast<size_t>(blocks) * static_cast<size_t>(channels_ * bytesPerSample_);
  const uint32_t crc = Crc32(pcm, bytes) >> 1;
  Split(pcm, blocks);

  uint32_t special = 0;
  const bool zeroX = AllZero(x_.get(), blocks);
  if (channels_ == 1) {
    if (zeroX) special = SpecialCode::FirstSilent;
  } else {
    const bool zeroY = AllZero(y_.get(), blocks);
    if (zeroX && zeroY) {
      special = SpecialCode::FirstSilent | SpecialCode::SecondSilent;
    } else if (zeroY) {
      special = SpecialCode::SecondSilent | SpecialCode::PseudoStereo;
    } else if (zeroX) {
      special = SpecialCode::FirstSilent;  // informative only: the frame is coded in full
    }
  }

  const size_t start = out->size();
  out->reserve(start + 16 + bytes + bytes / 4);
  PutWord(out, special != 0 ? crc | 0x80000000u : crc);
  if (special != 0) PutWord(out, special);

  const bool silent =
      channels_ == 1 ? (special & SpecialCode::FirstSilent) != 0 : (special & 3u) == 3u;
  const bool pseudoStereo = channels_ == 2 && !silent && (special & SpecialCode::PseudoStereo) != 0;
  const bool bothChannels = channels_ == 2 && !silent && !pseudoStereo;

  if (bothChannels) {
    ChannelJob jobX{x_.get(), nullptr, false, residualX_.get()};
    ChannelJob jobY{y_.get(), nullptr, false, residualY_.get()};
    if (traits_.predictor3950) {
      // Y is predicted from the previous block's X, X from this block's Y:
      // both are input values, so the channels encode independently.
      jobY.cross = x_.get();
      jobY.crossLagged = true;
      jobX.cross = y_.get();
    }
    ChannelEncoder::EncodePair(*channelY_, jobY, *channelX_, jobX, blocks);
  } else if (!silent) {
    channelX_->EncodeFrame(ChannelJob{x_.get(), nullptr, false, residualX_.get()}, blocks);
  }

  RangeEncoder range;
  range.Begin(out);
  ResidualState stateX, stateY;
  const int32_t* rx = residualX_.get();
  const int32_t* ry = residualY_.get();
  bool ok = true;
  if (bothChannels && traits_.predictor3950) {
    for (int32_t i = 0; i < blocks; ++i) {
      ok &= coder_.Encode(range, stateY, ry[i]);
      ok &= coder_.Encode(range, stateX, rx[i]);
    }
  } else if (bothChannels) {
    for (int32_t i = 0; i < blocks; ++i) {
      ok &= coder_.Encode(range, stateX, rx[i]);
      ok &= coder_.Encode(range, stateY, ry[i]);
    }
  } else if (!silent) {
    for (int32_t i = 0; i < blocks; ++i) ok &= coder_.Encode(range, stateX, rx[i]);
  }
  range.End(traits_.endFrameBacksUp);
  if (!ok) {
    out->resize(start);
    return ErrorCode::Failed;
  }
  return ErrorCode::Ok;
}

}  // namespace ape::enc
