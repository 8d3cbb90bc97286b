// The fused filter kernel in AVX-512 (F and BW), on 32 taps per 512-bit
// register: the same vpmaddwd pairs and 16-bit wrapping updates as the AVX2
// form, half the instructions per tap. The partial sums fold to 256 bits
// before the reduction, so everything after the product (the reductions,
// the paired finish, the short predictor) is the AVX2 kernel's, compiled
// here in a namespace of its own. Include only from translation units
// compiled with -mavx512f -mavx512bw.
#pragma once

#include <immintrin.h>

#include <cstdint>

#define APE_AVX2_NAMESPACE avx512_narrow
#include "decoder/current/KernelsAvx2.h"
#undef APE_AVX2_NAMESPACE

namespace ape::avx512 {

namespace narrow = avx512_narrow;

// The two halves added. The zero-masked extracts with every lane kept are
// the plain ones; GCC 12 warns of the undefined register in those.
inline __m256i Fold(__m512i v) {
  return _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0),
                          _mm512_maskz_extracti64x4_epi64(0xFF, v, 1));
}

// One block of 32 taps and its update. Sign > 0 adds the steps, < 0
// subtracts, 0 keeps.
template <int Sign>
[[gnu::always_inline]] inline __m512i Block(const int16_t* input, int16_t* coefficients,
                                            const int16_t* steps) {
  __m512i coef = _mm512_loadu_si512(coefficients);
  // Keeps the coefficients in the register they came in (see the AVX2 form).
  __asm__("" : "+v"(coef));
  const __m512i products = _mm512_madd_epi16(coef, _mm512_loadu_si512(input));
  if constexpr (Sign > 0) {
    _mm512_storeu_si512(coefficients, _mm512_add_epi16(coef, _mm512_loadu_si512(steps)));
  } else if constexpr (Sign < 0) {
    _mm512_storeu_si512(coefficients, _mm512_sub_epi16(coef, _mm512_loadu_si512(steps)));
  }
  return products;
}

// Filters of a multiple of 64 taps: four blocks a step summed into one
// accumulator.
template <int Sign, int32_t Taps>
[[gnu::always_inline]] inline __m512i RunLong(const int16_t* input, int16_t* coefficients,
                                              const int16_t* steps) {
  static_assert(Taps % 64 == 0);
  if constexpr (Taps == 64) {
    return _mm512_add_epi32(Block<Sign>(input, coefficients, steps),
                            Block<Sign>(input + 32, coefficients + 32, steps + 32));
  } else {
    static_assert(Taps % 128 == 0);
    __m512i sum = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int32_t j = 0; j < Taps; j += 128) {
      const __m512i p0 = Block<Sign>(input + j, coefficients + j, steps + j);
      const __m512i p1 = Block<Sign>(input + j + 32, coefficients + j + 32, steps + j + 32);
      const __m512i p2 = Block<Sign>(input + j + 64, coefficients + j + 64, steps + j + 64);
      const __m512i p3 = Block<Sign>(input + j + 96, coefficients + j + 96, steps + j + 96);
      sum = _mm512_add_epi32(sum,
                             _mm512_add_epi32(_mm512_add_epi32(p0, p1), _mm512_add_epi32(p2, p3)));
    }
    return sum;
  }
}

// The same as RunLong with every load from a whole 64-byte line: the windows
// slide by one entry a step, so a plain 64-byte load of them nearly always
// spans two lines, which costs the load unit twice. The taps and steps are
// read as aligned lines instead (the first and last masked to what the
// filter covers, so nothing outside it is read), and each block's 32 entries
// are taken from two neighbouring lines with one word permute.
struct Lines {
  const int16_t* line;  // the line of the first entry
  __m512i index;        // entries offset..offset + 31 of two lines
  __mmask32 head;       // the first line's entries from the offset on
  __mmask32 tail;       // the last line's entries before the offset

  [[gnu::always_inline]] explicit Lines(const int16_t* at) {
    const auto address = reinterpret_cast<uintptr_t>(at);
    line = reinterpret_cast<const int16_t*>(address & ~uintptr_t{63});
    const auto offset = static_cast<uint32_t>(address & 63) >> 1;
    index = _mm512_add_epi16(
        _mm512_set1_epi16(static_cast<int16_t>(offset)),
        _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                         12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    head = static_cast<__mmask32>(~0u << offset);
    tail = static_cast<__mmask32>((1u << offset) - 1u);
  }
  [[gnu::always_inline]] __m512i Entries(__m512i low, __m512i high) const {
    return _mm512_permutex2var_epi16(low, index, high);
  }
};

template <int Sign>
[[gnu::always_inline]] inline __m512i BlockOf(__m512i input, int16_t* coefficients, __m512i steps) {
  __m512i coef = _mm512_loadu_si512(coefficients);
  __asm__("" : "+v"(coef));
  const __m512i products = _mm512_madd_epi16(coef, input);
  if constexpr (Sign > 0) {
    _mm512_storeu_si512(coefficients, _mm512_add_epi16(coef, steps));
  } else if constexpr (Sign < 0) {
    _mm512_storeu_si512(coefficients, _mm512_sub_epi16(coef, steps));
  }
  return products;
}

template <int Sign, int32_t Taps>
[[gnu::always_inline]] inline __m512i RunLongAligned(const int16_t* input, int16_t* coefficients,
                                                     const int16_t* steps) {
  static_assert(Taps % 32 == 0 && Taps >= 64);
  const Lines in(input);
  const Lines st(steps);
  __m512i inLow = _mm512_maskz_loadu_epi16(in.head, in.line);
  __m512i stLow = _mm512_maskz_loadu_epi16(st.head, st.line);
  __m512i sum0 = _mm512_setzero_si512();
  __m512i sum1 = _mm512_setzero_si512();
#pragma GCC unroll 4
  for (int32_t j = 0; j + 64 <= Taps; j += 64) {
    const __m512i inMid = _mm512_load_si512(in.line + j + 32);
    const __m512i stMid = _mm512_load_si512(st.line + j + 32);
    sum0 = _mm512_add_epi32(
        sum0, BlockOf<Sign>(in.Entries(inLow, inMid), coefficients + j, st.Entries(stLow, stMid)));
    if (j + 64 == Taps) {
      inLow = _mm512_maskz_loadu_epi16(in.tail, in.line + Taps);
      stLow = _mm512_maskz_loadu_epi16(st.tail, st.line + Taps);
    } else {
      inLow = _mm512_load_si512(in.line + j + 64);
      stLow = _mm512_load_si512(st.line + j + 64);
    }
    sum1 = _mm512_add_epi32(sum1, BlockOf<Sign>(in.Entries(inMid, inLow), coefficients + j + 32,
                                                st.Entries(stMid, stLow)));
  }
  return _mm512_add_epi32(sum0, sum1);
}

// The pipeline's form: the inputs by whole lines, the steps by plain loads,
// which shares the work between the permute and the load units (measured:
// faster than either all by lines or all by plain loads). The last line is
// read unmasked: for windows laid out as AdaptiveFilter lays them out, with
// a step due, the line holding the cursor lies inside them. LineEntries
// wrote that line whole, and a masked load of it would wait for the store
// to retire instead of taking its data. blockAt(j, entries) gives the
// products of the 32 taps from tap j and updates their coefficients.
template <int32_t Taps, class BlockAt>
[[gnu::always_inline]] inline __m512i RunLines(const int16_t* input, BlockAt blockAt) {
  static_assert(Taps % 64 == 0);
  const Lines in(input);
  __m512i inLow = _mm512_maskz_loadu_epi16(in.head, in.line);
  __m512i sum0 = _mm512_setzero_si512();
  __m512i sum1 = _mm512_setzero_si512();
#pragma GCC unroll 4
  for (int32_t j = 0; j < Taps; j += 64) {
    const __m512i inMid = _mm512_load_si512(in.line + j + 32);
    sum0 = _mm512_add_epi32(sum0, blockAt(j, in.Entries(inLow, inMid)));
    inLow = _mm512_load_si512(in.line + j + 64);
    sum1 = _mm512_add_epi32(sum1, blockAt(j + 32, in.Entries(inMid, inLow)));
  }
  return _mm512_add_epi32(sum0, sum1);
}

// stepsAt(j) gives the steps of the block at tap j.
template <int Sign, int32_t Taps, class StepsAt>
[[gnu::always_inline]] inline __m512i RunLongMixedWith(const int16_t* input, int16_t* coefficients,
                                                       StepsAt stepsAt) {
  return RunLines<Taps>(
      input, [ coefficients, stepsAt ](int32_t j, __m512i entries) __attribute__((always_inline)) {
        return BlockOf<Sign>(entries, coefficients + j, stepsAt(j));
      });
}

template <int Sign, int32_t Taps>
[[gnu::always_inline]] inline __m512i RunLongMixed(const int16_t* input, int16_t* coefficients,
                                                   const int16_t* steps) {
  return RunLongMixedWith<Sign, Taps>(
      input, coefficients, [steps](int32_t j) __attribute__((always_inline)) {
        return _mm512_loadu_si512(steps + j);
      });
}

// RunLongMixed with the direction in every word of a register (1 adds the
// steps, -1 subtracts, 0 keeps): one multiply a block in place of a branch
// on the input's sign, which music makes as good as random.
template <int32_t Taps>
[[gnu::always_inline]] inline __m512i RunLongMixedBy(const int16_t* input, int16_t* coefficients,
                                                     const int16_t* steps, __m512i direction) {
  return RunLongMixedWith<1, Taps>(
      input, coefficients, [ steps, direction ](int32_t j) __attribute__((always_inline)) {
        return _mm512_mullo_epi16(_mm512_loadu_si512(steps + j), direction);
      });
}

// The coefficients of a wide filter held in registers for a run of steps
// (16 registers for the 256 taps of both channels): a step then loads and
// stores none of them, which leaves the load and store units to the windows.
// The coefficients are 64-byte aligned (AdaptiveFilter).
template <int32_t Taps>
struct HeldCoefficients {
  static_assert(Taps % 64 == 0);
  __m512i line[Taps / 32];
  [[gnu::always_inline]] explicit HeldCoefficients(const int16_t* coefficients) {
#pragma GCC unroll 16
    for (int32_t j = 0; j < Taps / 32; ++j) line[j] = _mm512_load_si512(coefficients + 32 * j);
  }
  void Store(int16_t* coefficients) const {
#pragma GCC unroll 16
    for (int32_t j = 0; j < Taps / 32; ++j) _mm512_store_si512(coefficients + 32 * j, line[j]);
  }
};

// RunLongMixedBy on held coefficients.
template <int32_t Taps>
[[gnu::always_inline]] inline __m512i RunHeldBy(const int16_t* input, HeldCoefficients<Taps>& held,
                                                const int16_t* steps, __m512i direction) {
  return RunLines<Taps>(
      input, [&held, steps, direction ](int32_t j, __m512i entries) __attribute__((always_inline)) {
        __m512i& c = held.line[j / 32];
        const __m512i sum = _mm512_madd_epi16(c, entries);
        c = _mm512_add_epi16(c, _mm512_mullo_epi16(_mm512_loadu_si512(steps + j), direction));
        return sum;
      });
}

template <int Sign>
inline int32_t RunAny(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                      int32_t taps) {
  __m512i sum = _mm512_setzero_si512();
  int32_t j = 0;
  for (; j + 32 <= taps; j += 32) {
    sum = _mm512_add_epi32(sum, Block<Sign>(input + j, coefficients + j, steps + j));
  }
  __m256i folded = Fold(sum);
  if (j < taps) {
    folded = _mm256_add_epi32(folded, narrow::Block<Sign>(input + j, coefficients + j, steps + j));
  }
  return narrow::HorizontalSum(folded);
}

// A filter step's new entries (those of NarrowEntries) written as whole
// aligned lines: the next step reads these lines with 64-byte loads, which
// take their data straight from a store of the same line but must wait for
// narrower stores to retire. The windows must be 64-byte aligned with the
// cursor's line inside them (AdaptiveFilter's layout, a step due) and
// Taps a multiple of 32.
struct LineEntries {
  template <int32_t Taps>
  [[gnu::always_inline]] static void Entries(int16_t* x, int16_t entry, int16_t step) {
    static_assert(Taps % 32 == 0 && FilterStride(Taps) % 32 == 0);
    const auto address = reinterpret_cast<uintptr_t>(x);
    auto* line = reinterpret_cast<int16_t*>(address & ~uintptr_t{63});
    const auto lane = static_cast<uint32_t>(address & 63) >> 1;
    const auto at = static_cast<__mmask32>(1u << lane);
    _mm512_store_si512(line, _mm512_mask_set1_epi16(_mm512_load_si512(line), at, entry));
    // The steps 1, 2 and 8 entries back, over this line and the one before.
    int16_t* steps = line + FilterStride(Taps);
    const uint64_t halve = uint64_t{0xC1} << (24 + lane);
    __m512i before = _mm512_load_si512(steps - 32);
    __m512i last = _mm512_load_si512(steps);
    before = _mm512_mask_srai_epi16(before, static_cast<__mmask32>(halve), before, 1);
    last = _mm512_mask_srai_epi16(last, static_cast<__mmask32>(halve >> 32), last, 1);
    _mm512_store_si512(steps - 32, before);
    _mm512_store_si512(steps, _mm512_mask_set1_epi16(last, at, step));
  }
};

// Kernel policy of the AVX-512 pipeline: the 512-bit products from 256 taps
// on, the rest from the AVX2 policy. The shorter filters gain nothing from
// the wider registers (measured: level 3000 and the 32 taps of level 4000).
struct Kernel : narrow::Kernel {
  static constexpr CpuLevel kLevel = CpuLevel::Avx512;
  static constexpr int32_t kWideTaps = 256;
  // Up to this length the wide products take the direction in vector lanes
  // (measured: level 4000 decodes 10 % faster; the 1024 taps of level 5000
  // lose more to the multiplies than they gain).
  static constexpr int32_t kBranchFreeWideTaps = 256;
  template <int32_t Taps>
  [[gnu::always_inline]] static __m256i Product(const int16_t* input, int16_t* coefficients,
                                                const int16_t* steps, int32_t direction) {
    if constexpr (Taps < kWideTaps) {
      return narrow::Kernel::Product<Taps>(input, coefficients, steps, direction);
    } else if constexpr (Taps <= kBranchFreeWideTaps) {
      return Fold(RunLongMixedBy<Taps>(input, coefficients, steps,
                                       _mm512_set1_epi16(static_cast<int16_t>(direction))));
    } else {
      if (direction > 0) return Fold(RunLongMixed<1, Taps>(input, coefficients, steps));
      if (direction < 0) return Fold(RunLongMixed<-1, Taps>(input, coefficients, steps));
      return Fold(RunLongMixed<0, Taps>(input, coefficients, steps));
    }
  }
  // The branch-free wide filters keep their coefficients in registers.
  template <int32_t Taps>
  static constexpr bool kHolds = Taps >= kWideTaps&& Taps <= kBranchFreeWideTaps;
  template <int32_t Taps>
  using Held = HeldCoefficients<Taps>;
  template <int32_t Taps>
  [[gnu::always_inline]] static __m256i ProductHeld(const int16_t* input, Held<Taps>& held,
                                                    const int16_t* steps, int32_t direction) {
    return Fold(
        RunHeldBy<Taps>(input, held, steps, _mm512_set1_epi16(static_cast<int16_t>(direction))));
  }
  template <int32_t Taps, int32_t Shift>
  [[gnu::always_inline]] static void FinishPair(FilterState& a, FilterState& b, __m256i productA,
                                                __m256i productB, int32_t& inputA,
                                                int32_t& inputB) {
    if constexpr (Taps < kWideTaps) {
      narrow::Kernel::FinishPair<Taps, Shift>(a, b, productA, productB, inputA, inputB);
    } else {
      narrow::Kernel::FinishPair<Taps, Shift, LineEntries>(a, b, productA, productB, inputA,
                                                           inputB);
    }
  }
};

}  // namespace ape::avx512
