// AVX2 forms of the encoder's kernels. Filters: sixteen taps per register
// (eight for the short filters, whose sums then need no step down from 256
// bits), the coefficients of the short filters kept in registers for a run,
// the deferred update applied with a sign operation (no branch on the
// direction, which is as good as random), and each input worked out in the
// vector registers, where the next update needs it. Short predictor: the
// eight vector taps in one register, the ninth beside it, the residual
// likewise kept in the vector registers. The passes before the chains: eight
// or sixteen values per step. Compiled with -mavx2; reached only through the
// dispatch table.
#include <immintrin.h>

#include <type_traits>

#include "compressor/core/EncoderKernels.h"
#include "decoder/container/WrapMath.h"

namespace ape::enc::kernels {

namespace {

inline int32_t Sign(int32_t v) { return (v > 0) - (v < 0); }

// The newest sixteen steps of a window, each halved as often as its
// distance says: (step x 2^(max - halvings)) >> max. Lanes run from the
// oldest (distance 16) to the newest (distance 1).
template <bool Magnitude>
inline __m256i RecentScale() {
  if constexpr (Magnitude) {
    return _mm256_setr_epi16(1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 4, 8);
  } else {
    return _mm256_setr_epi16(1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4);
  }
}

inline __m256i Load(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// One filter's state for a run. Up to four registers (64 taps) hold their
// coefficients in registers; longer ones work on the coefficient array.
template <int32_t Order, bool Magnitude>
struct Filter {
  static constexpr int32_t kVectors = Order / 16;
  static constexpr bool kInRegisters = kVectors <= 4;
  static constexpr int kMax = MaxStepHalvings(Magnitude);

  FilterRun& run;
  __m256i c[kInRegisters ? kVectors : 1];
  __m256i scale;

  explicit Filter(FilterRun& r) : run(r), scale(RecentScale<Magnitude>()) {
    if constexpr (kInRegisters) {
      for (int v = 0; v < kVectors; ++v) c[v] = Load(r.coefficients + 16 * v);
    }
  }
  void Finish() {
    if constexpr (kInRegisters) {
      for (int v = 0; v < kVectors; ++v) Store(run.coefficients + 16 * v, c[v]);
    }
  }

  // The update owed by the previous sample, then the product for sample n;
  // the sum of its lanes is the dot product. `previous`: the previous
  // input, saturated to 16 bits, in every lane (the update is the steps
  // times minus its sign).
  [[gnu::always_inline]] __m128i Product(int32_t n, __m128i previous) {
    const __m256i d = _mm256_broadcastsi128_si256(previous);
    // The pointers in locals: a vector store may alias anything, run's
    // fields included, and would have them read again after each one.
    const int16_t* const x = run.inputs + n - Order;
    const int16_t* const steps = run.steps + n - 1 - Order;
    __m256i sum0 = _mm256_setzero_si256();
    __m256i sum1 = _mm256_setzero_si256();
    constexpr int32_t kLast = kVectors - 1;
    if constexpr (kInRegisters) {
#pragma GCC unroll 4
      for (int v = 0; v < kLast; ++v) {
        const __m256i w = _mm256_srai_epi16(Load(steps + 16 * v), kMax);
        c[v] = _mm256_sub_epi16(c[v], _mm256_sign_epi16(w, d));
        const __m256i p = _mm256_madd_epi16(c[v], Load(x + 16 * v));
        if (v % 2 == 0) {
          sum0 = _mm256_add_epi32(sum0, p);
        } else {
          sum1 = _mm256_add_epi32(sum1, p);
        }
      }
    } else {
      const int16_t* const aged = run.aged + n - 1 - Order;
      int16_t* const cp = run.coefficients;
      const auto tap = [&](int32_t v) {
        const __m256i cv =
            _mm256_sub_epi16(Load(cp + 16 * v), _mm256_sign_epi16(Load(aged + 16 * v), d));
        Store(cp + 16 * v, cv);
        return _mm256_madd_epi16(cv, Load(x + 16 * v));
      };
      // Four blocks a turn, each with its own accumulator: no choice of one
      // at run time.
      __m256i sum2 = _mm256_setzero_si256();
      __m256i sum3 = _mm256_setzero_si256();
      int32_t v = 0;
      for (; v + 4 <= kLast; v += 4) {
        sum0 = _mm256_add_epi32(sum0, tap(v));
        sum1 = _mm256_add_epi32(sum1, tap(v + 1));
        sum2 = _mm256_add_epi32(sum2, tap(v + 2));
        sum3 = _mm256_add_epi32(sum3, tap(v + 3));
      }
      for (; v < kLast; ++v) sum2 = _mm256_add_epi32(sum2, tap(v));
      sum0 = _mm256_add_epi32(sum0, sum2);
      sum1 = _mm256_add_epi32(sum1, sum3);
    }
    // The newest sixteen taps, halved lane by lane.
    const __m256i w = _mm256_srai_epi16(_mm256_mullo_epi16(Load(steps + 16 * kLast), scale), kMax);
    __m256i cv;
    if constexpr (kInRegisters) {
      cv = c[kLast] = _mm256_sub_epi16(c[kLast], _mm256_sign_epi16(w, d));
    } else {
      int16_t* const cp = run.coefficients + 16 * kLast;
      cv = _mm256_sub_epi16(Load(cp), _mm256_sign_epi16(w, d));
      Store(cp, cv);
    }
    // vpmaddwd wraps only for (-32768)^2 * 2, which is right modulo 2^32.
    sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(cv, Load(x + 16 * kLast)));
    const __m256i sum = _mm256_add_epi32(sum0, sum1);
    return _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  }
};

// Short filters in 128-bit registers: the sum then needs no step down from
// 256 bits, which the chain from sample to sample would carry.
template <int32_t Order, bool Magnitude>
struct NarrowFilter {
  static constexpr int32_t kVectors = Order / 8;
  static constexpr int kMax = MaxStepHalvings(Magnitude);
  FilterRun& run;
  __m128i c[kVectors];
  __m128i scale;

  explicit NarrowFilter(FilterRun& r)
      : run(r), scale(_mm256_extracti128_si256(RecentScale<Magnitude>(), 1)) {
    for (int v = 0; v < kVectors; ++v) {
      c[v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.coefficients + 8 * v));
    }
  }
  void Finish() {
    for (int v = 0; v < kVectors; ++v) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(run.coefficients + 8 * v), c[v]);
    }
  }
  [[gnu::always_inline]] __m128i Product(int32_t n, __m128i previous) {
    const __m128i d = previous;
    const int16_t* x = run.inputs + n - Order;
    const int16_t* s = run.steps + n - 1 - Order;
    __m128i sum0 = _mm_setzero_si128(), sum1 = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v) {
      __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8 * v));
      // The newest eight taps halved lane by lane, the others in full.
      if (v == kVectors - 1) w = _mm_mullo_epi16(w, scale);
      c[v] = _mm_sub_epi16(c[v], _mm_sign_epi16(_mm_srai_epi16(w, kMax), d));
      const __m128i p =
          _mm_madd_epi16(c[v], _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 8 * v)));
      if (v % 2 == 0) {
        sum0 = _mm_add_epi32(sum0, p);
      } else {
        sum1 = _mm_add_epi32(sum1, p);
      }
    }
    return _mm_add_epi32(sum0, sum1);
  }
};

// Sample n's input in every lane, from the lanes of its product and its
// output: out - ((dot + round) >> shift). Kept in the vector registers, where
// the next update needs it.
[[gnu::always_inline]] inline __m128i InputOf(__m128i sum, int32_t out, __m128i round,
                                              __m128i shift) {
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_sub_epi32(_mm_set1_epi32(out), _mm_sra_epi32(_mm_add_epi32(sum, round), shift));
}

template <int32_t Order, bool Magnitude>
using FilterOf =
    std::conditional_t<Order <= 32, NarrowFilter<Order, Magnitude>, Filter<Order, Magnitude>>;

template <int32_t Order, bool Magnitude>
void InvertOne(FilterRun& run, int32_t* values, int32_t count) {
  if (count <= 0) return;
  FilterOf<Order, Magnitude> f(run);
  const __m128i round = _mm_set1_epi32(1 << (run.shift - 1));
  const __m128i shift = _mm_cvtsi32_si128(run.shift);
  __m128i previous = _mm_set1_epi16(static_cast<int16_t>(-run.direction));
  for (int32_t n = 0; n < count; ++n) {
    const __m128i in = InputOf(f.Product(n, previous), values[n], round, shift);
    values[n] = _mm_cvtsi128_si32(in);
    previous = _mm_packs_epi32(in, in);
  }
  run.direction = -Sign(values[count - 1]);
  f.Finish();
}

template <int32_t Order, bool Magnitude>
void InvertTwo(FilterRun& ra, int32_t* va, FilterRun& rb, int32_t* vb, int32_t count) {
  if (count <= 0) return;
  FilterOf<Order, Magnitude> fa(ra), fb(rb);
  const __m128i round = _mm_set1_epi32(1 << (ra.shift - 1));
  const __m128i shift = _mm_cvtsi32_si128(ra.shift);
  __m128i pa = _mm_set1_epi16(static_cast<int16_t>(-ra.direction));
  __m128i pb = _mm_set1_epi16(static_cast<int16_t>(-rb.direction));
  for (int32_t n = 0; n < count; ++n) {
    const __m128i ia = InputOf(fa.Product(n, pa), va[n], round, shift);
    const __m128i ib = InputOf(fb.Product(n, pb), vb[n], round, shift);
    va[n] = _mm_cvtsi128_si32(ia);
    vb[n] = _mm_cvtsi128_si32(ib);
    pa = _mm_packs_epi32(ia, ia);
    pb = _mm_packs_epi32(ib, ib);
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

inline __m256i Load32(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store32(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Sixteen 32-bit lanes (two registers) to sixteen 16-bit lanes, in order,
// saturating as Saturate16 does.
inline __m256i Pack(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
}

// trunc(x / 3) for each signed lane: the high half of x * 0x55555556, plus
// one for a negative x.
inline __m256i DivideBy3(__m256i x) {
  const __m256i magic = _mm256_set1_epi32(0x55555556);
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(x, magic), 32);
  const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), magic);
  const __m256i high = _mm256_blend_epi32(even, odd, 0xAA);
  return _mm256_sub_epi32(high, _mm256_srai_epi32(x, 31));
}

// Eight steps as FilterStep makes them.
template <bool Magnitude>
inline __m256i Steps(__m256i out, __m256i average) {
  if constexpr (!Magnitude) {
    return _mm256_sign_epi32(_mm256_set1_epi32(-4), out);
  } else {
    const __m256i m = _mm256_abs_epi32(out);  // wraps for INT32_MIN, as Magnitude does
    const __m256i fourThirds = DivideBy3(_mm256_slli_epi32(average, 2));
    const __m256i three = _mm256_add_epi32(_mm256_slli_epi32(average, 1), average);
    const __m256i eight = _mm256_set1_epi32(8);
    __m256i step = _mm256_and_si256(_mm256_cmpgt_epi32(m, _mm256_setzero_si256()), eight);
    step = _mm256_add_epi32(step, _mm256_and_si256(_mm256_cmpgt_epi32(m, fourThirds), eight));
    step = _mm256_add_epi32(step,
                            _mm256_and_si256(_mm256_cmpgt_epi32(m, three), _mm256_set1_epi32(16)));
    // Negated unless the output is negative.
    const __m256i negate = _mm256_cmpgt_epi32(out, _mm256_set1_epi32(-1));
    return _mm256_sub_epi32(_mm256_xor_si256(step, negate), negate);
  }
}

template <bool Magnitude>
void FilterInputsFor(const int32_t* values, const int32_t* averages, int16_t* inputs,
                     int16_t* steps, int16_t* aged, int32_t count) {
  constexpr int kMax = MaxStepHalvings(Magnitude);
  int32_t n = 0;
  for (; n + 16 <= count; n += 16) {
    const __m256i lo = Load32(values + n);
    const __m256i hi = Load32(values + n + 8);
    Store(inputs + n, Pack(lo, hi));
    __m256i s;
    if constexpr (Magnitude) {
      s = Pack(Steps<true>(lo, Load32(averages + n)), Steps<true>(hi, Load32(averages + n + 8)));
    } else {
      s = Pack(Steps<false>(lo, lo), Steps<false>(hi, hi));
    }
    Store(steps + n, s);
    Store(aged + n, _mm256_srai_epi16(s, kMax));
  }
  FilterInputsScalar(values + n, averages == nullptr ? nullptr : averages + n, Magnitude,
                     inputs + n, steps + n, aged + n, count - n);
}

}  // namespace

void EmphasiseAvx2(const int32_t* values, int32_t last, int32_t* e, int32_t* d, int32_t count) {
  if (count <= 0) return;
  EmphasiseScalar(values, last, e, d, 1);
  int32_t n = 1;
  for (; n + 8 <= count; n += 8) {
    const __m256i previous = Load32(values + n - 1);
    // 31 x previous, wrapping, as (previous << 5) - previous.
    const __m256i term =
        _mm256_srai_epi32(_mm256_sub_epi32(_mm256_slli_epi32(previous, 5), previous), 5);
    Store32(e + n, _mm256_sub_epi32(Load32(values + n), term));
  }
  for (; n < count; ++n) {
    e[n] = SubWrap(values[n], Sar(MulWrap(values[n - 1], 31), 5));
  }
  n = 1;
  for (; n + 8 <= count; n += 8) {
    Store32(d + n, _mm256_sub_epi32(Load32(e + n), Load32(e + n - 1)));
  }
  for (; n < count; ++n) d[n] = SubWrap(e[n], e[n - 1]);
}

void FilterInputsAvx2(const int32_t* values, const int32_t* averages, bool magnitudeSteps,
                      int16_t* inputs, int16_t* steps, int16_t* aged, int32_t count) {
  if (magnitudeSteps) return FilterInputsFor<true>(values, averages, inputs, steps, aged, count);
  return FilterInputsFor<false>(values, averages, inputs, steps, aged, count);
}

void InvertFilterAvx2(FilterRun& run, int32_t* values, int32_t count) {
  if (run.magnitudeSteps) return InvertOneFor<true>(run, values, count);
  return InvertOneFor<false>(run, values, count);
}

void InvertFilterPairAvx2(FilterRun& a, int32_t* valuesA, FilterRun& b, int32_t* valuesB,
                          int32_t count) {
  if (a.order != b.order || a.shift != b.shift || a.magnitudeSteps != b.magnitudeSteps) {
    InvertFilterAvx2(a, valuesA, count);
    InvertFilterAvx2(b, valuesB, count);
    return;
  }
  if (a.magnitudeSteps) return InvertTwoFor<true>(a, valuesA, b, valuesB, count);
  return InvertTwoFor<false>(a, valuesA, b, valuesB, count);
}

namespace {

// The short predictor with a cross input: lanes [a3 a2 a1 a0 | b4 b3 b2 b1]
// against [d(n-3) d(n-2) d(n-1) e(n-1) | dt(n-3) dt(n-2) dt(n-1) dt(n)], and
// the ninth tap b0 x t(n) in lane 4 of a second pair of registers. The
// residual is worked out in the vector registers too: its way back to the
// coefficients then takes no moves to and from the general registers,
// which sit on the chain from sample to sample.
struct CrossStage {
  StageRun& run;
  __m256i c;
  __m256i c9;  // b0 in lane 4, zeros elsewhere

  explicit CrossStage(StageRun& r)
      : run(r),
        c(_mm256_setr_epi32(r.a[3], r.a[2], r.a[1], r.a[0], r.b[4], r.b[3], r.b[2], r.b[1])),
        c9(_mm256_setr_epi32(0, 0, 0, 0, r.b[0], 0, 0, 0)) {}
  void Finish() {
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), c);
    for (int i = 0; i < 4; ++i) run.a[i] = lanes[3 - i];
    for (int i = 1; i < 5; ++i) run.b[i] = lanes[8 - i];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), c9);
    run.b[0] = lanes[4];
  }
  [[gnu::always_inline]] __m256i Inputs(int32_t n) const {
    const __m128i own =
        _mm_blend_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(run.d + n - 3)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.e + n - 4)), 0x8);
    const __m128i cross = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.dt + n - 3));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(own), cross, 1);
  }
  [[gnu::always_inline]] __m256i Ninth(int32_t n) const {
    return _mm256_inserti128_si256(_mm256_setzero_si256(), _mm_cvtsi32_si128(run.t[n]), 1);
  }
  // r(n) in every lane: e(n) - ((A + (B >> 1)) >> 10), A and B the sums of
  // the two halves of the products.
  [[gnu::always_inline]] __m128i Residual(int32_t n, __m256i v, __m256i v9) const {
    const __m256i p = _mm256_add_epi32(_mm256_mullo_epi32(c, v), _mm256_mullo_epi32(c9, v9));
    __m128i a = _mm256_castsi256_si128(p);
    __m128i b = _mm256_extracti128_si256(p, 1);
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0x4E));
    b = _mm_add_epi32(b, _mm_shuffle_epi32(b, 0x4E));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 0xB1));
    b = _mm_add_epi32(b, _mm_shuffle_epi32(b, 0xB1));
    const __m128i prediction = _mm_srai_epi32(_mm_add_epi32(a, _mm_srai_epi32(b, 1)), 10);
    return _mm_sub_epi32(_mm_set1_epi32(run.e[n]), prediction);
  }
  // Each coefficient one step toward sign(r) x sign(its input).
  [[gnu::always_inline]] void Adapt(__m256i v, __m256i v9, __m128i r) {
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i rr = _mm256_broadcastd_epi32(r);
    c = _mm256_add_epi32(c, _mm256_sign_epi32(_mm256_sign_epi32(one, v), rr));
    c9 = _mm256_add_epi32(c9, _mm256_sign_epi32(_mm256_sign_epi32(one, v9), rr));
  }
};

// Without a cross input: the four a taps in one register, one sample ahead
// of its own updates. The products for sample n are taken with the
// coefficients before the update that sample n - 1 owes, and that update's
// share is added as sign(r(n - 1)) times the products of its directions
// (the signs of n - 1's inputs) with n's inputs: the products no longer wait
// for r(n - 1), only a multiply and a few adds do. Exact, as the arithmetic
// wraps modulo 2^32. (Two channels side by side keep the processor busy
// enough without this; there it would only add work.)
struct PlainStage {
  StageRun& run;
  __m128i c;
  __m128i signs = _mm_setzero_si128();
  int32_t last = 0;

  explicit PlainStage(StageRun& r) : run(r), c(_mm_setr_epi32(r.a[3], r.a[2], r.a[1], r.a[0])) {}
  void Finish() {
    c = _mm_add_epi32(c, _mm_sign_epi32(signs, _mm_set1_epi32(last)));
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), c);
    for (int i = 0; i < 4; ++i) run.a[i] = lanes[3 - i];
  }
  [[gnu::always_inline]] int32_t Step(int32_t n) {
    const __m128i v =
        _mm_blend_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(run.d + n - 3)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.e + n - 4)), 0x8);
    __m128i sums = _mm_hadd_epi32(_mm_mullo_epi32(c, v), _mm_mullo_epi32(signs, v));
    sums = _mm_hadd_epi32(sums, sums);  // p, q, p, q
    const int32_t pred =
        AddWrap(_mm_cvtsi128_si32(sums), MulWrap(Sign(last), _mm_extract_epi32(sums, 1)));
    const int32_t r = SubWrap(run.e[n], Sar(pred, 10));
    c = _mm_add_epi32(c, _mm_sign_epi32(signs, _mm_set1_epi32(last)));
    signs = _mm_sign_epi32(_mm_set1_epi32(1), v);
    last = r;
    return r;
  }
};

}  // namespace

void Stage3950Avx2(StageRun& run, int32_t count) {
  if (run.t != nullptr) {
    CrossStage s(run);
    for (int32_t n = 0; n < count; ++n) {
      const __m256i v = s.Inputs(n);
      const __m256i v9 = s.Ninth(n);
      const __m128i r = s.Residual(n, v, v9);
      run.residuals[n] = _mm_cvtsi128_si32(r);
      s.Adapt(v, v9, r);
    }
    s.Finish();
    return;
  }
  PlainStage s(run);
  for (int32_t n = 0; n < count; ++n) run.residuals[n] = s.Step(n);
  s.Finish();
}

void Stage3950PairAvx2(StageRun& a, StageRun& b, int32_t count) {
  if (a.t == nullptr || b.t == nullptr) {
    Stage3950Avx2(a, count);
    Stage3950Avx2(b, count);
    return;
  }
  CrossStage sa(a), sb(b);
  for (int32_t n = 0; n < count; ++n) {
    const __m256i va = sa.Inputs(n), va9 = sa.Ninth(n);
    const __m256i vb = sb.Inputs(n), vb9 = sb.Ninth(n);
    const __m128i ra = sa.Residual(n, va, va9);
    const __m128i rb = sb.Residual(n, vb, vb9);
    a.residuals[n] = _mm_cvtsi128_si32(ra);
    b.residuals[n] = _mm_cvtsi128_si32(rb);
    sa.Adapt(va, va9, ra);
    sb.Adapt(vb, vb9, rb);
  }
  sa.Finish();
  sb.Finish();
}

}  // namespace ape::enc::kernels
