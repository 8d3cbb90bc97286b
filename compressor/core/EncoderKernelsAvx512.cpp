// AVX-512 forms of the encoder's filter kernels: thirty-two taps per
// register, and with thirty-two registers the coefficients of filters up to
// 256 taps stay in registers for a run, two filters side by side included;
// the longest filter reads its inputs and steps by aligned loads and
// permutes. AVX-512 has no sign operation: the deferred update is a 16-bit
// product of the steps with the direction (exact for -1, 0 and 1). The
// shortest filters, the short predictor and the passes before the chains are
// the AVX2 ones. Compiled with -mavx512f -mavx512bw; reached only through the
// dispatch table.
#include <immintrin.h>

// GCC 12's own AVX-512 headers set off false alarms (their "undefined"
// vectors).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "compressor/core/EncoderKernels.h"
#include "decoder/container/WrapMath.h"

namespace ape::enc::kernels {

namespace {

inline int32_t Sign(int32_t v) { return (v > 0) - (v < 0); }

inline __m512i Load(const int16_t* p) { return _mm512_loadu_si512(p); }
inline void Store(int16_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// The newest thirty-two steps of a window, each halved as often as its
// distance says: (step x 2^(max - halvings)) >> max. Lanes run from the
// oldest (distance 32) to the newest (distance 1); from distance 9 on every
// halving is done.
template <bool Magnitude>
inline __m512i RecentScale() {
  if constexpr (Magnitude) {
    return _mm512_set_epi16(8, 4, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1,  //
                            1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
  } else {
    return _mm512_set_epi16(4, 4, 4, 4, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1,  //
                            1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
  }
}

// Consecutive 32-entry blocks of a window from p on, each made of two
// aligned loads by one permute: a load at p itself would straddle two cache
// lines for all but one p in 32, and those cost the loop more than the
// permutes. Reads up to 31 entries before p, and with each block up to 32
// past it: the last block of a window is for a plain load.
struct Blocks {
  const int16_t* at;  // on a 64-byte boundary
  __m512i index;
  __m512i low;

  [[gnu::always_inline]] explicit Blocks(const int16_t* p) {
    const auto skew = static_cast<int16_t>(reinterpret_cast<uintptr_t>(p) % 64 / 2);
    at = p - skew;
    index = _mm512_add_epi16(
        _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                         12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
        _mm512_set1_epi16(skew));
    low = _mm512_load_si512(at);
  }
  // The next block: p[0, 32), then p[32, 64), ...
  [[gnu::always_inline]] __m512i Next() {
    at += 32;
    const __m512i high = _mm512_load_si512(at);
    const __m512i block = _mm512_permutex2var_epi16(low, index, high);
    low = high;
    return block;
  }
};

// One filter's state for a run. Up to eight registers (256 taps) hold the
// coefficients; the longest filter works on the coefficient array.
template <int32_t Order, bool Magnitude>
struct Filter {
  static constexpr int32_t kVectors = Order / 32;
  static constexpr bool kInRegisters = kVectors <= 8;
  static constexpr int kMax = MaxStepHalvings(Magnitude);

  FilterRun& run;
  __m512i c[kInRegisters ? kVectors : 1];
  __m512i scale;

  explicit Filter(FilterRun& r) : run(r), scale(RecentScale<Magnitude>()) {
    if constexpr (kInRegisters) {
      for (int v = 0; v < kVectors; ++v) c[v] = Load(r.coefficients + 32 * v);
    }
  }
  void Finish() {
    if constexpr (kInRegisters) {
      for (int v = 0; v < kVectors; ++v) Store(run.coefficients + 32 * v, c[v]);
    }
  }

  // The update owed by the previous sample, then the product for sample n;
  // the sum of its lanes is the dot product. d: the direction in every
  // 16-bit lane.
  [[gnu::always_inline]] __m128i Product(int32_t n, __m512i d) {
    // The pointers in locals: a vector store may alias anything, run's
    // fields included.
    const int16_t* const x = run.inputs + n - Order;
    const int16_t* const steps = run.steps + n - 1 - Order;
    const int16_t* const aged = run.aged + n - 1 - Order;
    __m512i sum0 = _mm512_setzero_si512();
    __m512i sum1 = _mm512_setzero_si512();
    constexpr int32_t kLast = kVectors - 1;
    if constexpr (kInRegisters) {
      // Plain loads: here the permutes would lengthen the chain from sample
      // to sample more than the split loads do.
#pragma GCC unroll 8
      for (int v = 0; v < kLast; ++v) {
        c[v] = _mm512_add_epi16(c[v], _mm512_mullo_epi16(Load(aged + 32 * v), d));
        const __m512i p = _mm512_madd_epi16(c[v], Load(x + 32 * v));
        if (v % 2 == 0) {
          sum0 = _mm512_add_epi32(sum0, p);
        } else {
          sum1 = _mm512_add_epi32(sum1, p);
        }
      }
    } else {
      int16_t* const cp = run.coefficients;
      Blocks xs(x), as(aged);
      // Called for v = 0, 1, ... in order.
      const auto tap = [&](int32_t v) {
        const __m512i cv = _mm512_add_epi16(Load(cp + 32 * v), _mm512_mullo_epi16(as.Next(), d));
        Store(cp + 32 * v, cv);
        return _mm512_madd_epi16(cv, xs.Next());
      };
      // Four blocks a turn, each with its own accumulator.
      __m512i sum2 = _mm512_setzero_si512();
      __m512i sum3 = _mm512_setzero_si512();
      int32_t v = 0;
      for (; v + 4 <= kLast; v += 4) {
        sum0 = _mm512_add_epi32(sum0, tap(v));
        sum1 = _mm512_add_epi32(sum1, tap(v + 1));
        sum2 = _mm512_add_epi32(sum2, tap(v + 2));
        sum3 = _mm512_add_epi32(sum3, tap(v + 3));
      }
#pragma GCC unroll 4
      for (; v < kLast; ++v) sum2 = _mm512_add_epi32(sum2, tap(v));
      sum0 = _mm512_add_epi32(sum0, sum2);
      sum1 = _mm512_add_epi32(sum1, sum3);
    }
    // The newest thirty-two taps, halved lane by lane.
    const __m512i w = _mm512_srai_epi16(_mm512_mullo_epi16(Load(steps + 32 * kLast), scale), kMax);
    __m512i cv;
    if constexpr (kInRegisters) {
      cv = c[kLast] = _mm512_add_epi16(c[kLast], _mm512_mullo_epi16(w, d));
    } else {
      int16_t* const cp = run.coefficients + 32 * kLast;
      cv = _mm512_add_epi16(Load(cp), _mm512_mullo_epi16(w, d));
      Store(cp, cv);
    }
    // vpmaddwd wraps only for (-32768)^2 * 2, which is right modulo 2^32.
    sum0 = _mm512_add_epi32(sum0, _mm512_madd_epi16(cv, Load(x + 32 * kLast)));
    const __m512i sum = _mm512_add_epi32(sum0, sum1);
    const __m256i half =
        _mm256_add_epi32(_mm512_castsi512_si256(sum), _mm512_extracti64x4_epi64(sum, 1));
    return _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  }
};

// Sample n's input in every lane, from the lanes of its product and its
// output: out - ((dot + round) >> shift).
[[gnu::always_inline]] inline __m128i InputOf(__m128i sum, int32_t out, __m128i round,
                                              __m128i shift) {
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_sub_epi32(_mm_set1_epi32(out), _mm_sra_epi32(_mm_add_epi32(sum, round), shift));
}

// The next direction, -sign(in), in every 16-bit lane.
[[gnu::always_inline]] inline __m512i DirectionOf(__m128i in) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i d = _mm_sub_epi32(_mm_cmpgt_epi32(in, zero), _mm_cmpgt_epi32(zero, in));
  return _mm512_broadcastw_epi16(_mm_packs_epi32(d, d));
}

template <int32_t Order, bool Magnitude>
void InvertOne(FilterRun& run, int32_t* values, int32_t count) {
  if (count <= 0) return;
  Filter<Order, Magnitude> f(run);
  const __m128i round = _mm_set1_epi32(1 << (run.shift - 1));
  const __m128i shift = _mm_cvtsi32_si128(run.shift);
  __m512i direction = _mm512_set1_epi16(static_cast<int16_t>(run.direction));
  for (int32_t n = 0; n < count; ++n) {
    const __m128i in = InputOf(f.Product(n, direction), values[n], round, shift);
    values[n] = _mm_cvtsi128_si32(in);
    direction = DirectionOf(in);
  }
  run.direction = -Sign(values[count - 1]);
  f.Finish();
}

template <int32_t Order, bool Magnitude>
void InvertTwo(FilterRun& ra, int32_t* va, FilterRun& rb, int32_t* vb, int32_t count) {
  if (count <= 0) return;
  Filter<Order, Magnitude> fa(ra), fb(rb);
  const __m128i round = _mm_set1_epi32(1 << (ra.shift - 1));
  const __m128i shift = _mm_cvtsi32_si128(ra.shift);
  __m512i da = _mm512_set1_epi16(static_cast<int16_t>(ra.direction));
  __m512i db = _mm512_set1_epi16(static_cast<int16_t>(rb.direction));
  for (int32_t n = 0; n < count; ++n) {
    const __m128i ia = InputOf(fa.Product(n, da), va[n], round, shift);
    const __m128i ib = InputOf(fb.Product(n, db), vb[n], round, shift);
    va[n] = _mm_cvtsi128_si32(ia);
    vb[n] = _mm_cvtsi128_si32(ib);
    da = DirectionOf(ia);
    db = DirectionOf(ib);
  }
  ra.direction = -Sign(va[count - 1]);
  rb.direction = -Sign(vb[count - 1]);
  fa.Finish();
  fb.Finish();
}

template <bool Magnitude>
void InvertOneFor(FilterRun& run, int32_t* values, int32_t count) {
  switch (run.order) {
    case 64:
      return InvertOne<64, Magnitude>(run, values, count);
    case 256:
      return InvertOne<256, Magnitude>(run, values, count);
    case 1280:
      return InvertOne<1280, Magnitude>(run, values, count);
    default:
      // The shortest filters gain nothing from wider registers.
      return InvertFilterAvx2(run, values, count);
  }
}

template <bool Magnitude>
void InvertTwoFor(FilterRun& a, int32_t* va, FilterRun& b, int32_t* vb, int32_t count) {
  switch (a.order) {
    case 64:
      return InvertTwo<64, Magnitude>(a, va, b, vb, count);
    case 256:
      return InvertTwo<256, Magnitude>(a, va, b, vb, count);
    case 1280:
      return InvertTwo<1280, Magnitude>(a, va, b, vb, count);
    default:
      return InvertFilterPairAvx2(a, va, b, vb, count);
  }
}

}  // namespace

void InvertFilterAvx512(FilterRun& run, int32_t* values, int32_t count) {
  if (run.magnitudeSteps) return InvertOneFor<true>(run, values, count);
  return InvertOneFor<false>(run, values, count);
}

void InvertFilterPairAvx512(FilterRun& a, int32_t* valuesA, FilterRun& b, int32_t* valuesB,
                            int32_t count) {
  if (a.order != b.order || a.shift != b.shift || a.magnitudeSteps != b.magnitudeSteps) {
    InvertFilterAvx512(a, valuesA, count);
    InvertFilterAvx512(b, valuesB, count);
    return;
  }
  if (a.magnitudeSteps) return InvertTwoFor<true>(a, valuesA, b, valuesB, count);
  return InvertTwoFor<false>(a, valuesA, b, valuesB, count);
}

}  // namespace ape::enc::kernels
