// The range decoder's models and frame bracketing.
#include "decoder/current/RangeReader.h"

namespace ape {

namespace {

using RangeReaderBucket = RangeReader::Bucket;

// For each 256-wide bucket of frequencies, the first symbol it can hold, so
// the search starts at its answer or close to it.
constexpr std::array<RangeReaderBucket, 256> MakeBuckets(const SymbolTable& t) {
  std::array<RangeReaderBucket, 256> bucket{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t s = 0;
    while (s < 63 && t[s + 1] <= b * 256) ++s;
    bucket[b] = {static_cast<uint16_t>(t[s]), static_cast<uint16_t>(t[s + 1] - t[s]), s};
  }
  return bucket;
}

}  // namespace

const RangeReader::SymbolModel RangeReader::kModel3990{SymbolTable3990,
                                                       MakeBuckets(SymbolTable3990)};
const RangeReader::SymbolModel RangeReader::kModel3900{SymbolTable3900,
                                                       MakeBuckets(SymbolTable3900)};

RangeReader::~RangeReader() = default;

ErrorCode RangeReader::Refill() {
  if (bitIndex_ < 32) return EntropyReader::Refill();
  bitIndex_ -= 32;
  const ErrorCode rc = EntropyReader::Refill();
  bitIndex_ += 32;
  return rc;
}

int32_t RangeReader::DecodeResidual(ResidualState& state) {
  switch (RangeModelFor(version_)) {
    case RangeModel::V3990:
      return Decode<RangeModel::V3990>(state);
    case RangeModel::V3910:
      return Decode<RangeModel::V3910>(state);
    case RangeModel::V3900:
      break;
  }
  return Decode<RangeModel::V3900>(state);
}

void RangeReader::ResetResidualState(ResidualState& state) {
  state.k = 10;
  state.runningSum = 16384;
}

void RangeReader::BeginFrame() {
  AlignToByte();
  refillLimit_ = bufferBits_ > 512 ? bufferBits_ - 512 : 0;
  // Silent frames decode no residual, so a run of them would otherwise walk
  // the bit index past the margin that DecodeResidual keeps.
  if (bitIndex_ > refillLimit_) (void)Refill();
  bitIndex_ += 8;  // the first byte carries nothing
  const uint32_t b = ByteAt(bitIndex_);
  bitIndex_ += 8;
  low_ = b >> 1;
  range_ = 128;
}

void RangeReader::EndFrame() {
  while (range_ <= 0x800000u) {
    bitIndex_ += 8;
    range_ <<= 8;
  }
  if (version_ <= 3950) {
    if (bitIndex_ < 16) {
      MarkDamaged();
      bitIndex_ = 0;
    } else {
      bitIndex_ -= 16;
    }
  }
}

void RangeReader::DecodeArray(int32_t* values, int32_t count, int32_t) {
  ResidualState local;
  ResetResidualState(local);
  BeginFrame();
  switch (RangeModelFor(version_)) {
    case RangeModel::V3990:
      for (int32_t i = 0; i < count; ++i) values[i] = Decode<RangeModel::V3990>(local);
      break;
    case RangeModel::V3910:
      for (int32_t i = 0; i < count; ++i) values[i] = Decode<RangeModel::V3910>(local);
      break;
    case RangeModel::V3900:
      for (int32_t i = 0; i < count; ++i) values[i] = Decode<RangeModel::V3900>(local);
      break;
  }
  EndFrame();
}

uint32_t RangeReader::DecodeRaw(int32_t mode, int32_t) { return mode == 0 ? ReadBits(32) : 0; }

}  // namespace ape
