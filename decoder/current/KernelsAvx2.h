// The fused filter kernel in AVX2, on 16 taps per 256-bit register: vpmaddwd
// sums pairs of 16 x 16-bit products into 32-bit lanes (the one pair that
// overflows, -32768 squared twice, wraps to 2^31 exactly as the sum modulo
// 2^32 wants) and vpaddw/vpsubw wrap the coefficients at 16 bits. Per 16 taps:
// a coefficient load, a multiply-add with the inputs from memory, an add to
// an accumulator, an add or subtract of the steps from memory and a store.
// Include only from translation units compiled with -mavx2.
//
// The AVX-512 pipeline builds on these 256-bit forms: it includes this file
// with APE_AVX2_NAMESPACE naming a namespace of its own, so that its copies
// of the inline functions, compiled for AVX-512, never stand in for the
// AVX2 ones at link time.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "decoder/container/CpuFeatures.h"
#include "decoder/container/WrapMath.h"
#include "decoder/current/AdaptiveFilter.h"
#include "decoder/current/Predictor.h"

#ifndef APE_AVX2_NAMESPACE
#define APE_AVX2_NAMESPACE avx2
#endif

namespace ape::APE_AVX2_NAMESPACE {

inline int32_t HorizontalSum(__m256i v) {
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(sum);
}

// The products of one block of 16 taps, paired into 32-bit lanes, and the
// block's update. Sign > 0 adds the steps, < 0 subtracts, 0 keeps.
template <int Sign>
[[gnu::always_inline]] inline __m256i Block(const int16_t* input, int16_t* coefficients,
                                            const int16_t* steps) {
  auto* c = reinterpret_cast<__m256i*>(coefficients);
  __m256i coef = _mm256_loadu_si256(c);
  // Keeps the coefficients in the register they came in: otherwise GCC loads
  // them a second time for the update.
  __asm__("" : "+x"(coef));
  const __m256i products =
      _mm256_madd_epi16(coef, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input)));
  if constexpr (Sign > 0) {
    _mm256_storeu_si256(
        c, _mm256_add_epi16(coef, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(steps))));
  } else if constexpr (Sign < 0) {
    _mm256_storeu_si256(
        c, _mm256_sub_epi16(coef, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(steps))));
  }
  return products;
}

// The same with the direction in every 16-bit lane of a register (1 adds,
// -1 subtracts, 0 keeps): no branch on the input's sign, which music makes
// as good as random.
[[gnu::always_inline]] inline __m256i BlockBy(const int16_t* input, int16_t* coefficients,
                                              const int16_t* steps, __m256i direction) {
  auto* c = reinterpret_cast<__m256i*>(coefficients);
  __m256i coef = _mm256_loadu_si256(c);
  __asm__("" : "+x"(coef));
  const __m256i products =
      _mm256_madd_epi16(coef, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input)));
  const __m256i step =
      _mm256_sign_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(steps)), direction);
  _mm256_storeu_si256(c, _mm256_add_epi16(coef, step));
  return products;
}

// The short filters (16 or 32 taps) that way.
template <int32_t Taps>
[[gnu::always_inline]] inline __m256i RunPartialBy(const int16_t* input, int16_t* coefficients,
                                                   const int16_t* steps, __m256i direction) {
  static_assert(Taps == 16 || Taps == 32);
  if constexpr (Taps == 16) {
    return BlockBy(input, coefficients, steps, direction);
  } else {
    return _mm256_add_epi32(BlockBy(input, coefficients, steps, direction),
                            BlockBy(input + 16, coefficients + 16, steps + 16, direction));
  }
}

// Four blocks a step, summed in pairs into one accumulator (one loop-carried
// add per 64 taps; two accumulators cost GCC a register copy each). Returns
// the eight partial sums.
template <int Sign, int32_t Taps>
[[gnu::always_inline]] inline __m256i RunPartial(const int16_t* input, int16_t* coefficients,
                                                 const int16_t* steps) {
  static_assert(Taps == 16 || Taps == 32 || Taps % 64 == 0);
  if constexpr (Taps == 16) {
    return Block<Sign>(input, coefficients, steps);
  } else if constexpr (Taps == 32) {
    return _mm256_add_epi32(Block<Sign>(input, coefficients, steps),
                            Block<Sign>(input + 16, coefficients + 16, steps + 16));
  } else {
    __m256i sum = _mm256_setzero_si256();
    // Up to 256 taps straight through, longer filters four steps a turn.
#pragma GCC unroll 4
    for (int32_t j = 0; j < Taps; j += 64) {
      const __m256i p0 = Block<Sign>(input + j, coefficients + j, steps + j);
      const __m256i p1 = Block<Sign>(input + j + 16, coefficients + j + 16, steps + j + 16);
      const __m256i p2 = Block<Sign>(input + j + 32, coefficients + j + 32, steps + j + 32);
      const __m256i p3 = Block<Sign>(input + j + 48, coefficients + j + 48, steps + j + 48);
      sum = _mm256_add_epi32(sum,
                             _mm256_add_epi32(_mm256_add_epi32(p0, p1), _mm256_add_epi32(p2, p3)));
    }
    return sum;
  }
}

template <int Sign, int32_t Taps>
[[gnu::always_inline]] inline int32_t RunFixed(const int16_t* input, int16_t* coefficients,
                                               const int16_t* steps) {
  return HorizontalSum(RunPartial<Sign, Taps>(input, coefficients, steps));
}

template <int Sign>
inline int32_t RunAny(const int16_t* input, int16_t* coefficients, const int16_t* steps,
                      int32_t taps) {
  __m256i sum = _mm256_setzero_si256();
  int32_t j = 0;
  for (; j + 32 <= taps; j += 32) {
    sum = _mm256_add_epi32(
        sum, _mm256_add_epi32(Block<Sign>(input + j, coefficients + j, steps + j),
                              Block<Sign>(input + j + 16, coefficients + j + 16, steps + j + 16)));
  }
  if (j < taps) sum = _mm256_add_epi32(sum, Block<Sign>(input + j, coefficients + j, steps + j));
  return HorizontalSum(sum);
}

// The short predictor of 3950 and later (StageStep) with its taps and
// coefficients in vector registers: the own taps a0..a3 in one, the cross
// taps b0..b3 in another, b4 apart. A step shifts both tap vectors by one
// lane and puts the two new values in front, multiplies, sums each half,
// and moves every coefficient by sign(r) * sign(its input) with two sign
// instructions, where the scalar form needs a branch-free sequence per
// coefficient. The sums are the same modulo 2^32 in any order.
class Stage3950 {
 public:
  explicit Stage3950(const StageState3950& s)
      : coefA_(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.coefA))),
        coefB_(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.coefB))),
        tapsA_(_mm_setr_epi32(s.a0, s.a1, s.a2, 0)),
        tapsB_(_mm_setr_epi32(s.b0, s.b1, s.b2, s.b3)),
        coefB4_(s.coefB[4]),
        lastStage_(s.lastStage),
        lastCross_(s.lastCross),
        lastOutput_(s.lastOutput) {}

  [[gnu::always_inline]] int32_t Step(int32_t r, int32_t cross) {
    const int32_t t = SubWrap(cross, Decay31(lastCross_));
    lastCross_ = cross;
    const int32_t b4 = _mm_extract_epi32(tapsB_, 3);
    // [0, a0', a1', a2'] -> [e, e - a0', a1', a2'], and the same for b with t.
    const __m128i shiftedA = _mm_slli_si128(tapsA_, 4);
    const __m128i shiftedB = _mm_slli_si128(tapsB_, 4);
    tapsA_ = _mm_blend_epi32(shiftedA, _mm_sub_epi32(_mm_set1_epi32(lastStage_), shiftedA), 0x3);
    tapsB_ = _mm_blend_epi32(shiftedB, _mm_sub_epi32(_mm_set1_epi32(t), shiftedB), 0x3);
    __m128i sums = _mm_hadd_epi32(_mm_mullo_epi32(coefA_, tapsA_), _mm_mullo_epi32(coefB_, tapsB_));
    sums = _mm_hadd_epi32(sums, sums);
    const int32_t predA = _mm_cvtsi128_si32(sums);
    const int32_t predB = AddWrap(_mm_extract_epi32(sums, 1), MulWrap(coefB4_, b4));
    const int32_t e = AddWrap(r, Sar(AddWrap(predA, Sar(predB, 1)), 10));

    const __m128i ones = _mm_set1_epi32(1);
    const __m128i direction = _mm_set1_epi32(r);
    coefA_ = _mm_add_epi32(coefA_, _mm_sign_epi32(_mm_sign_epi32(ones, tapsA_), direction));
    coefB_ = _mm_add_epi32(coefB_, _mm_sign_epi32(_mm_sign_epi32(ones, tapsB_), direction));
    coefB4_ = AddWrap(coefB4_, Sign3(r) * Sign3(b4));

    const int32_t out = AddWrap(e, Decay31(lastOutput_));
    lastOutput_ = out;
    lastStage_ = e;
    return out;
  }

  void Store(StageState3950& s) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.coefA), coefA_);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.coefB), coefB_);
    s.coefB[4] = coefB4_;
    s.a0 = _mm_cvtsi128_si32(tapsA_);
    s.a1 = _mm_extract_epi32(tapsA_, 1);
    s.a2 = _mm_extract_epi32(tapsA_, 2);
    s.b0 = _mm_cvtsi128_si32(tapsB_);
    s.b1 = _mm_extract_epi32(tapsB_, 1);
    s.b2 = _mm_extract_epi32(tapsB_, 2);
    s.b3 = _mm_extract_epi32(tapsB_, 3);
    s.lastStage = lastStage_;
    s.lastCross = lastCross_;
    s.lastOutput = lastOutput_;
  }

 private:
  __m128i coefA_, coefB_, tapsA_, tapsB_;
  int32_t coefB4_, lastStage_, lastCross_, lastOutput_;
};

// A filter step's new entries written where FilterFinish writes them: the
// input at the cursor, its step, and the older steps halved.
struct NarrowEntries {
  template <int32_t Taps>
  [[gnu::always_inline]] static void Entries(int16_t* x, int16_t entry, int16_t step) {
    x[0] = entry;
    int16_t* s = x + FilterStride(Taps);
    s[0] = step;
    HalveOlderSteps(s);
  }
};

// Kernel policy of the AVX2 pipeline.
struct Kernel {
  static constexpr CpuLevel kLevel = CpuLevel::Avx2;
  // Filters up to this length take the direction in vector lanes.
  static constexpr int32_t kBranchFreeTaps = 32;
  using Stage3950 = APE_AVX2_NAMESPACE::Stage3950;
  using Partial = __m256i;
  template <int32_t Taps>
  [[gnu::always_inline]] static __m256i Product(const int16_t* input, int16_t* coefficients,
                                                const int16_t* steps, int32_t direction) {
    // On short filters a mispredicted branch on the direction costs more
    // than the whole product (measured: level 2000 decodes 12 % faster);
    // on long ones the two are even.
    if constexpr (Taps <= kBranchFreeTaps) {
      return RunPartialBy<Taps>(input, coefficients, steps,
                                _mm256_set1_epi16(static_cast<int16_t>(direction)));
    } else {
      if (direction > 0) return RunPartial<1, Taps>(input, coefficients, steps);
      if (direction < 0) return RunPartial<-1, Taps>(input, coefficients, steps);
      return RunPartial<0, Taps>(input, coefficients, steps);
    }
  }
  static int32_t Reduce(__m256i v) { return HorizontalSum(v); }
  // The finish of one step of the same filter of two channels (FilterFinish
  // by magnitude, without the roll check) in the lanes of one register:
  // output, saturated window entry, adaptation step and running magnitude.
  // Both running magnitudes below 2^27 keep 3m > 4a free of wrap-around in
  // the signed compare where its answer counts (m <= 3a); otherwise the
  // scalar steps run.
  static constexpr bool kFinishesPairs = true;
  // Put writes the new window entries (NarrowEntries, or a wider form).
  template <int32_t Taps, int32_t Shift, class Put = NarrowEntries>
  [[gnu::always_inline]] static void FinishPair(FilterState& a, FilterState& b, __m256i productA,
                                                __m256i productB, int32_t& inputA,
                                                int32_t& inputB) {
    const __m256i h = _mm256_hadd_epi32(productA, productB);
    __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    sums = _mm_hadd_epi32(sums, sums);  // [A B A B]
    if ((static_cast<uint32_t>(a.averageMagnitude) | static_cast<uint32_t>(b.averageMagnitude)) >=
        (1u << 27)) [[unlikely]] {
      inputA = FilterFinish<true, false>(a, Taps, Shift, inputA, _mm_cvtsi128_si32(sums));
      inputB = FilterFinish<true, false>(b, Taps, Shift, inputB, _mm_extract_epi32(sums, 1));
      return;
    }
    const __m128i in = _mm_insert_epi32(_mm_cvtsi32_si128(inputA), inputB, 1);
    const __m128i out = _mm_add_epi32(
        in, _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(1 << (Shift - 1))), Shift));
    int16_t* xa = a.cursor;
    int16_t* xb = b.cursor;
    const __m128i entries = _mm_packs_epi32(out, out);

    // |INT32_MIN| stays negative and gets no step, as in MagnitudeStep.
    const __m128i m = _mm_abs_epi32(out);
    const __m128i average =
        _mm_insert_epi32(_mm_cvtsi32_si128(a.averageMagnitude), b.averageMagnitude, 1);
    const __m128i d = _mm_sub_epi32(m, average);
    // d / 16 rounded toward zero.
    const __m128i q =
        _mm_srai_epi32(_mm_add_epi32(d, _mm_srli_epi32(_mm_srai_epi32(d, 31), 28)), 4);
    const __m128i next = _mm_add_epi32(average, q);
    a.averageMagnitude = _mm_cvtsi128_si32(next);
    b.averageMagnitude = _mm_extract_epi32(next, 1);
    const __m128i above43 =
        _mm_cmpgt_epi32(_mm_add_epi32(_mm_add_epi32(m, m), m), _mm_slli_epi32(average, 2));
    const __m128i above3 =
        _mm_cmpgt_epi32(m, _mm_add_epi32(_mm_add_epi32(average, average), average));
    // -8 shifted by 0, 1 or 2: above 3a implies above 4a/3.
    const __m128i count =
        _mm_sub_epi32(_mm_setzero_si128(), _mm_add_epi32(_mm_or_si128(above43, above3), above3));
    const __m128i size = _mm_and_si128(_mm_sllv_epi32(_mm_set1_epi32(-8), count),
                                       _mm_cmpgt_epi32(m, _mm_setzero_si128()));
    // out < 0 adds the size, out > 0 subtracts it.
    const __m128i steps = _mm_packs_epi32(_mm_sign_epi32(size, out), size);
    Put::template Entries<Taps>(xa, static_cast<int16_t>(_mm_extract_epi16(entries, 0)),
                                static_cast<int16_t>(_mm_extract_epi16(steps, 0)));
    Put::template Entries<Taps>(xb, static_cast<int16_t>(_mm_extract_epi16(entries, 1)),
                                static_cast<int16_t>(_mm_extract_epi16(steps, 1)));
    a.cursor = xa + 1;
    b.cursor = xb + 1;
    inputA = _mm_cvtsi128_si32(out);
    inputB = _mm_extract_epi32(out, 1);
  }
  [[gnu::always_inline]] static void Reduce2(__m256i a, __m256i b, int32_t& sumA, int32_t& sumB) {
    // [a01 a23 b01 b23 | a45 a67 b45 b67], the halves added, then pairs.
    const __m256i h = _mm256_hadd_epi32(a, b);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    s = _mm_hadd_epi32(s, s);
    sumA = _mm_cvtsi128_si32(s);
    sumB = _mm_extract_epi32(s, 1);
  }
};

}  // namespace ape::APE_AVX2_NAMESPACE
