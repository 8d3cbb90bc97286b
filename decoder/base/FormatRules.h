// The facts of the stream format that both the decoder and our compressor
// follow, each defined once: the range coder's symbol tables and model by
// version, the filters of each compression level and how they adapt, the
// frame flags, the predictor family by version and the fixed frame sizes of
// the older layouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace ape {

// Cumulative frequencies CF[0..64], total 65536; symbol s has CF[s+1] - CF[s].
using SymbolTable = std::array<uint32_t, 65>;

namespace detail {
constexpr SymbolTable MakeSymbolTable(std::initializer_list<uint32_t> head) {
  SymbolTable t{};
  size_t i = 0;
  for (uint32_t v : head) t[i++] = v;
  // The rare symbols all have frequency 1, up to 65536.
  for (; i < t.size(); ++i) t[i] = 65472u + static_cast<uint32_t>(i);
  return t;
}
constexpr std::array<uint32_t, 28> MakeThresholds() {
  std::array<uint32_t, 28> t{};
  for (size_t k = 1; k < t.size(); ++k) t[k] = 1u << (k + 4);
  return t;
}
}  // namespace detail

// Version 3990 and later.
inline constexpr SymbolTable SymbolTable3990 =
    detail::MakeSymbolTable({0, 19578, 36160, 48417, 56323, 60899, 63265, 64435, 64971, 65232,
                             65351, 65416, 65447, 65466, 65476, 65482, 65485, 65488});
// 3900 up to 3989.
inline constexpr SymbolTable SymbolTable3900 = detail::MakeSymbolTable(
    {0,     14824, 28224, 39348, 47855, 53994, 58171, 60926, 62682, 63786, 64463,
     64878, 65126, 65276, 65365, 65419, 65450, 65469, 65480, 65487, 65491});
// Entry 0 is 0, entry k (1 to 27) is 2^(k+4).
inline constexpr std::array<uint32_t, 28> KThresholds = detail::MakeThresholds();

// The three ways a value is range-coded.
enum class RangeModel {
  V3990,  // 3990 and later: overflow count times the step, plus a remainder
  V3910,  // 3910 to 3989: bit counts above 16 split in two
  V3900,  // 3900 to 3909: any bit count in one step
};

constexpr RangeModel RangeModelFor(int32_t version) {
  return version >= 3990 ? RangeModel::V3990
                         : (version >= 3910 ? RangeModel::V3910 : RangeModel::V3900);
}

// Frame flags: both silent bits together make a silent frame; pseudo-stereo
// frames carry only the first channel.
struct SpecialCode {
  static constexpr uint32_t FirstSilent = 0x1;
  static constexpr uint32_t SecondSilent = 0x2;
  static constexpr uint32_t Silent = FirstSilent | SecondSilent;
  static constexpr uint32_t PseudoStereo = 0x4;
};

// From 3950 the stereo predictor takes Y from the previous X, and Y is coded
// first.
constexpr bool UsesPredictor3950(int32_t version) { return version >= 3950; }

struct FilterShape {
  int32_t order;
  int32_t shift;
};

// The adaptive filters of a level, largest first (decoding applies them in
// reverse). Level 5000 exists only from version 3950.
struct FilterSet {
  int32_t count = 0;
  FilterShape filters[3] = {};
};

// False for a level the version does not have.
constexpr bool FiltersForLevel(int32_t level, int32_t version, FilterSet* out) {
  switch (level) {
    case 1000:
      *out = {0, {}};
      return true;
    case 2000:
      *out = {1, {{16, 11}}};
      return true;
    case 3000:
      *out = {1, {{64, 11}}};
      return true;
    case 4000:
      *out = {2, {{256, 13}, {32, 10}}};
      return true;
    case 5000:
      if (version < 3950) return false;
      *out = {3, {{1280, 15}, {256, 13}, {16, 11}}};
      return true;
    default:
      return false;
  }
}

// The filters of a level that every version with it has (level 5000 as
// from 3950).
constexpr FilterSet FiltersOf(int32_t level) {
  FilterSet set;
  (void)FiltersForLevel(level, 3990, &set);
  return set;
}

// The version whose adaptation rules a level's filters follow: level 5000
// always adapts as version 3990 does, whatever the stream.
constexpr int32_t FilterAdaptationVersion(int32_t level, int32_t version) {
  return level == 5000 ? 3990 : version;
}

// Blocks per frame where the layout fixes them (every version below 3980;
// level 4000 of 3800..3899 differs only in the legacy layout).
constexpr int32_t FixedBlocksPerFrame(int32_t version, int32_t level) {
  if (version >= 3950) return 0x48000;
  if (version >= 3900) return 0x12000;
  if (version >= 3800 && level == 4000) return 0x12000;
  return 0x2400;
}

}  // namespace ape
