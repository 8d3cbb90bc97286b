// SSE2 forms of the encoder's filter kernels: eight taps per register, the
// coefficients of the short filters kept in registers for a run, the
// deferred update as a 16-bit product with the direction (SSE2 has no sign
// operation; the product is exact for -1, 0 and 1), and the input and the
// next direction worked out in the vector registers. Compiled with -msse2;
// reached only through the dispatch table.
#include <emmintrin.h>

#include "compressor/core/EncoderKernels.h"
#include "decoder/container/WrapMath.h"

namespace ape::enc::kernels {

namespace {

inline int32_t Sign(int32_t v) { return (v > 0) - (v < 0); }

// The newest eight steps of a window halved lane by lane (see the AVX2 form);
// the eight before them are halved in full.
template <bool Magnitude>
inline __m128i RecentScale() {
  if constexpr (Magnitude) {
    return _mm_setr_epi16(2, 2, 2, 2, 2, 2, 4, 8);
  } else {
    return _mm_setr_epi16(2, 2, 2, 2, 4, 4, 4, 4);
  }
}

inline __m128i Load(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Sample n's input in every lane, from the lanes of its product and its
// output: out - ((dot + round) >> shift), and the next direction, -sign of
// it, in every 16-bit lane. Both stay in the vector registers, where the
// next update needs them.
[[gnu::always_inline]] inline __m128i InputOf(__m128i sum, int32_t out, __m128i round,
                                              __m128i shift) {
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_sub_epi32(_mm_set1_epi32(out), _mm_sra_epi32(_mm_add_epi32(sum, round), shift));
}
[[gnu::always_inline]] inline __m128i DirectionOf(__m128i in) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i d = _mm_sub_epi32(_mm_cmpgt_epi32(in, zero), _mm_cmpgt_epi32(zero, in));
  return _mm_packs_epi32(d, d);
}

template <int32_t Order, bool Magnitude>
struct Filter {
  static constexpr int32_t kVectors = Order / 8;
  static constexpr bool kInRegisters = kVectors <= 4;
  static constexpr int kMax = MaxStepHalvings(Magnitude);

  FilterRun& run;
  __m128i c[kInRegisters ? kVectors : 1];
  __m128i scale;

  explicit Filter(FilterRun& r) : run(r), scale(RecentScale<Magnitude>()) {
    if constexpr (kInRegisters) {
      for (int v = 0; v < kVectors; ++v) c[v] = Load(r.coefficients + 8 * v);
    }
  }
  void Finish() {
    if constexpr (kInRegisters) {
      for (int v = 0; v < kVectors; ++v) Store(run.coefficients + 8 * v, c[v]);
    }
  }

  // c: the coefficients, in memory for the longer filters; a local, since a
  // vector store may alias anything, run's fields included.
  [[gnu::always_inline]] __m128i Step(int16_t* cp, int v, __m128i w, __m128i d, const int16_t* x) {
    __m128i cv;
    if constexpr (kInRegisters) {
      cv = c[v] = _mm_add_epi16(c[v], _mm_mullo_epi16(w, d));
    } else {
      cv = _mm_add_epi16(Load(cp + 8 * v), _mm_mullo_epi16(w, d));
      Store(cp + 8 * v, cv);
    }
    // pmaddwd wraps only for (-32768)^2 * 2, which is right modulo 2^32.
    return _mm_madd_epi16(cv, Load(x + 8 * v));
  }

  // The update owed by the previous sample, then the product for sample n;
  // the sum of its lanes is the dot product. d: the direction in every lane.
  [[gnu::always_inline]] __m128i Product(int32_t n, __m128i d) {
    const int16_t* const x = run.inputs + n - Order;
    const int16_t* const steps = run.steps + n - 1 - Order;
    const int16_t* const aged = run.aged + n - 1 - Order;
    int16_t* const cp = run.coefficients;
    __m128i sum0 = _mm_setzero_si128();
    __m128i sum1 = _mm_setzero_si128();
    constexpr int kFull = kVectors - 2;
    if constexpr (kInRegisters) {
#pragma GCC unroll 4
      for (int v = 0; v < kFull; ++v) {
        const __m128i p = Step(cp, v, Load(aged + 8 * v), d, x);
        if (v % 2 == 0) {
          sum0 = _mm_add_epi32(sum0, p);
        } else {
          sum1 = _mm_add_epi32(sum1, p);
        }
      }
    } else {
      // Four blocks a turn, each with its own accumulator.
      __m128i sum2 = _mm_setzero_si128();
      __m128i sum3 = _mm_setzero_si128();
      int v = 0;
      for (; v + 4 <= kFull; v += 4) {
        sum0 = _mm_add_epi32(sum0, Step(cp, v, Load(aged + 8 * v), d, x));
        sum1 = _mm_add_epi32(sum1, Step(cp, v + 1, Load(aged + 8 * (v + 1)), d, x));
        sum2 = _mm_add_epi32(sum2, Step(cp, v + 2, Load(aged + 8 * (v + 2)), d, x));
        sum3 = _mm_add_epi32(sum3, Step(cp, v + 3, Load(aged + 8 * (v + 3)), d, x));
      }
      for (; v < kFull; ++v) sum2 = _mm_add_epi32(sum2, Step(cp, v, Load(aged + 8 * v), d, x));
      sum0 = _mm_add_epi32(sum0, sum2);
      sum1 = _mm_add_epi32(sum1, sum3);
    }
    sum0 =
        _mm_add_epi32(sum0, Step(cp, kFull, _mm_srai_epi16(Load(steps + 8 * kFull), kMax), d, x));
    const __m128i recent =
        _mm_srai_epi16(_mm_mullo_epi16(Load(steps + 8 * (kFull + 1)), scale), kMax);
    sum1 = _mm_add_epi32(sum1, Step(cp, kFull + 1, recent, d, x));
    return _mm_add_epi32(sum0, sum1);
  }
};

template <int32_t Order, bool Magnitude>
void InvertOne(FilterRun& run, int32_t* values, int32_t count) {
  if (count <= 0) return;
  Filter<Order, Magnitude> f(run);
  const __m128i round = _mm_set1_epi32(1 << (run.shift - 1));
  const __m128i shift = _mm_cvtsi32_si128(run.shift);
  __m128i direction = _mm_set1_epi16(static_cast<int16_t>(run.direction));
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
  __m128i da = _mm_set1_epi16(static_cast<int16_t>(ra.direction));
  __m128i db = _mm_set1_epi16(static_cast<int16_t>(rb.direction));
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
    case 16:
      return InvertOne<16, Magnitude>(run, values, count);
    case 32:
      return InvertOne<32, Magnitude>(run, values, count);
    case 64:
      return InvertOne<64, Magnitude>(run, values, count);
    case 256:
      return InvertOne<256, Magnitude>(run, values, count);
    case 1280:
      return InvertOne<1280, Magnitude>(run, values, count);
    default:
      return InvertFilterScalar(run, values, count);
  }
}

template <bool Magnitude>
void InvertTwoFor(FilterRun& a, int32_t* va, FilterRun& b, int32_t* vb, int32_t count) {
  switch (a.order) {
    case 16:
      return InvertTwo<16, Magnitude>(a, va, b, vb, count);
    case 32:
      return InvertTwo<32, Magnitude>(a, va, b, vb, count);
    case 64:
      return InvertTwo<64, Magnitude>(a, va, b, vb, count);
    case 256:
      return InvertTwo<256, Magnitude>(a, va, b, vb, count);
    case 1280:
      return InvertTwo<1280, Magnitude>(a, va, b, vb, count);
    default:
      return InvertFilterPairScalar(a, va, b, vb, count);
  }
}

}  // namespace

void InvertFilterSse2(FilterRun& run, int32_t* values, int32_t count) {
  if (run.magnitudeSteps) return InvertOneFor<true>(run, values, count);
  return InvertOneFor<false>(run, values, count);
}

void InvertFilterPairSse2(FilterRun& a, int32_t* valuesA, FilterRun& b, int32_t* valuesB,
                          int32_t count) {
  if (a.order != b.order || a.shift != b.shift || a.magnitudeSteps != b.magnitudeSteps) {
    InvertFilterSse2(a, valuesA, count);
    InvertFilterSse2(b, valuesB, count);
    return;
  }
  if (a.magnitudeSteps) return InvertTwoFor<true>(a, valuesA, b, valuesB, count);
  return InvertTwoFor<false>(a, valuesA, b, valuesB, count);
}

}  // namespace ape::enc::kernels
