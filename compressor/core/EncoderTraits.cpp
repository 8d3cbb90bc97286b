// Version and level rules of the encoder.
#include "compressor/core/EncoderTraits.h"

#include "decoder/base/FormatRules.h"

namespace ape::enc {

// Settles what a version and level mean for the encoder before anything is coded. MakeTraits
// rejects bad combinations, fills a local copy and writes the caller's struct only on full
// success. Below 3980 the frame size comes from FixedBlocksPerFrame, so a caller can confirm it
// but not choose it.
int32_t DefaultBlocksPerFrame(int32_t version, int32_t level) {
  if (version < 3980) return FixedBlocksPerFrame(version, level);
  return level >= 4000 ? 294912 : 73728;
}

ErrorCode MakeTraits(int32_t version, int32_t level, int32_t blocksPerFrame, EncoderTraits* out) {
  if (out == nullptr) return ErrorCode::InvalidParameter;
  if (version < kOldestVersion || version > kNewestVersion) return ErrorCode::UnsupportedFormat;
  if (level < 1000 || level > 5000 || level % 1000 != 0) return ErrorCode::UnsupportedLevel;
  FilterSet filters;
  // The filter set is dropped again; the lookup only tells whether this version has the level.
  if (!FiltersForLevel(level, version, &filters)) return ErrorCode::UnsupportedLevel;
  EncoderTraits t;
  t.version = version;
  t.level = level;
  t.currentLayout = version >= 3980;
  t.predictor3950 = UsesPredictor3950(version);
  t.model3990 = RangeModelFor(version) == RangeModel::V3990;
  t.endFrameBacksUp = version <= 3950;
  // Also true for V3990, but EncodeRun tests model3990 first and then never reads it.
  t.splitWideBits = RangeModelFor(version) != RangeModel::V3900;
  t.magnitudeSteps = version >= 3980;
  const int32_t fixed = DefaultBlocksPerFrame(version, level);
  if (blocksPerFrame < 0 || blocksPerFrame > kMaxBlocksPerFrame) return ErrorCode::InvalidParameter;
  if (!t.currentLayout && blocksPerFrame != 0 && blocksPerFrame != fixed) {
    return ErrorCode::InvalidParameter;
  }
  t.blocksPerFrame = blocksPerFrame != 0 ? blocksPerFrame : fixed;
  *out = t;
  return ErrorCode::Ok;
}

}  // namespace ape::enc
