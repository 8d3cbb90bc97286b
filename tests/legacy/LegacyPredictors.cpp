// Forward cascades for the legacy round trips. Arithmetic: products in 64
// bits, wrapped to 32 bits where the stream format takes the low word, then
// shifted arithmetically; one vector per stage so histories are explicit.
#include "tests/legacy/LegacyPredictors.h"

#include <cstddef>

namespace ape::test {

namespace {

using I64 = int64_t;

// Keeps the low 32 bits by going through unsigned types, so 2^31 comes back as -2^31. Sums must
// already be 64-bit when they arrive, hence the I64 operands at the callers; an int32_t sum would
// overflow before it got here.
int32_t W(I64 v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// The product is wrapped before the shift, so large products lose their top bits first. The shift
// rounds down, not towards zero: p = -1000, g = 1, s = 8 gives -4.
int32_t Term(int32_t p, int32_t g, int s) { return W(I64{p} * g) >> s; }
int32_t Sgn(int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Gain steps, spelled out per rule.
int32_t RuleN(int32_t a, int32_t p, int32_t step) {
  if (a == 0) return 0;
  // A zero p falls on the negative side: a = 1000 gives -step and a = -1000 gives +step.
  const bool up = (a > 0) == (p > 0);
  return up ? step : -step;
}
// Differs from RuleN at p == 0 alone, where p now sides with the positive values: a = 1000 gives
// +step.
int32_t RuleP(int32_t a, int32_t p, int32_t step) {
  if (a == 0) return 0;
  const bool up = (a > 0) == (p >= 0);
  return up ? step : -step;
}
// The xor is positive when the signs agree and the values differ. There is no exemption for a ==
// 0, so the gain moves at every step; a == p, including two zeros, gives -step.
int32_t RuleX(int32_t a, int32_t p, int32_t step) { return W(I64{a ^ p}) > 0 ? step : -step; }
// Same as RuleX except that a == p gives +step.
int32_t RuleE(int32_t a, int32_t p, int32_t step) { return W(I64{a ^ p}) >= 0 ? step : -step; }

// Inverse of a running sum over the first m values.
void Differences(const Values& y, Values& x, int m) {
  // Needs m <= y.size(), which the length checks of the callers ensure.
  for (int k = 0; k < m; ++k) x[k] = k == 0 ? y[0] : W(I64{y[k]} - y[k - 1]);
}

// The prediction extends the line through the last two samples of y, not of x, because the decoder
// has those samples when it reaches index i. The gain moves after x[i] is known, so both
// directions use the same gain for the same index.
Values Fwd1000Pre3320(const Values& y) {
  const int n = static_cast<int>(y.size());
  if (n < 32) return y;
  Values x(y.size());
  Differences(y, x, 8);
  int32_t g = 4000;
  for (int i = 8; i < n; ++i) {
    const int32_t p = W(2 * I64{y[i - 1]} - y[i - 2]);
    x[i] = W(I64{y[i]} - Term(p, g, 12));
    g += RuleN(x[i], p, 4);
  }
  return x;
}

// Differences first, then extrapolates the differences. For {10, 20, 46}: v[2] = 26, p = 2 * 20 -
// 10 = 30, the term is 30 * 375 >> 9 = 21, and x[2] = 5.
Values Fwd1000From3320(const Values& out) {
  const int n = static_cast<int>(out.size());
  if (n < 3) return out;
  Values v(out.size()), x(out.size());
  v[0] = x[0] = out[0];
  // The second value is stored raw in v as well, not as a difference from the first; the
  // extrapolation at index 2 depends on that.
  v[1] = x[1] = out[1];
  int32_t g = 375;
  for (int i = 2; i < n; ++i) {
    v[i] = W(I64{out[i]} - out[i - 1]);
    const int32_t p = W(2 * I64{v[i - 1]} - v[i - 2]);
    x[i] = W(I64{v[i]} - Term(p, g, 9));
    g += RuleX(x[i], p, 1);
  }
  return x;
}

// Three full passes, each reading the output of the one before, with its own gain and step. The
// decoder must undo them from the last to the first.
Values Fwd2000Pre3320(const Values& y) {
  const int n = static_cast<int>(y.size());
  if (n < 32) return y;
  Values u2(y.size()), u1(y.size()), x(y.size());
  Differences(y, u2, 8);
  int32_t g = 3900;
  for (int i = 8; i < n; ++i) {
    u2[i] = W(I64{y[i]} - Term(y[i - 1], g, 12));
    g += RuleN(u2[i], y[i - 1], 1);
  }
  // The first 8 values go through the later stages unchanged, so they stay plain differences and
  // also serve as the stages' history.
  for (int i = 0; i < 8; ++i) u1[i] = u2[i];
  g = 3000;
  for (int i = 8; i < n; ++i) {
    const int32_t p = W(2 * I64{u2[i - 1]} - u2[i - 2]);
    u1[i] = W(I64{u2[i]} - Term(p, g, 12));
    g += RuleN(u1[i], p, 12);
  }
  for (int i = 0; i < 8; ++i) x[i] = u1[i];
  g = 300;
  for (int i = 8; i < n; ++i) {
    // Quadratic extrapolation: a history of 1, 4, 9 gives 3 * (9 - 4) + 1 = 16.
    const int32_t p = W(3 * (I64{u1[i - 1]} - u1[i - 2]) + u1[i - 3]);
    x[i] = W(I64{u1[i]} - Term(p, g, 12));
    g += RuleN(x[i], p, 4);
  }
  return x;
}

// Five stages run side by side in one loop, from y through u, e3, e2 and e1 to x. Each predicts
// from the earlier values of its own input, so every intermediate signal keeps its own vector.
Values Fwd2000From3320(const Values& y) {
  const int n = static_cast<int>(y.size());
  if (n < 8) return y;
  Values x(y.size()), e1(y.size()), e2(y.size()), e3(y.size()), u(y.size());
  Differences(y, x, 5);
  // All histories start from the same five values, the differences, while the first stage predicts
  // from y itself.
  for (int k = 0; k < 5; ++k) e1[k] = e2[k] = e3[k] = u[k] = x[k];
  // The numbering follows the decoder's direction: here g5 is applied first and g1 last. With g1 =
  // 0 the last stage predicts nothing until its gain has moved.
  int32_t g1 = 0, g2 = 64, g3 = 28, g4 = 370, g5 = 3900;
  for (int i = 5; i < n; ++i) {
    u[i] = W(I64{y[i]} - Term(y[i - 1], g5, 12));
    g5 += RuleX(u[i], y[i - 1], 1);
    const int32_t pC = W(2 * I64{u[i - 1]} - u[i - 2]);
    e3[i] = W(I64{u[i]} - Term(pC, g4, 9));
    g4 += RuleX(e3[i], pC, 1);
    const int32_t pB = W(3 * (I64{e3[i - 1]} - e3[i - 2]) + e3[i - 3]);
    e2[i] = W(I64{e3[i]} - Term(pB, g3, 9));
    g3 += RuleX(e2[i], pB, 1);
    // This term reaches five values back, which is why the loop starts at 5.
    const int32_t pA =
        W(I64{e2[i - 1]} - 8 * I64{e2[i - 2]} + 8 * I64{e2[i - 3]} - e2[i - 4] + e2[i - 5]);
    e1[i] = W(I64{e2[i]} - Term(pA, g2, 11));
    g2 += RuleX(e1[i], pA, 1);
    x[i] = W(I64{e1[i]} - Term(e1[i - 1], g1, 8));
    g1 += RuleX(x[i], e1[i - 1], 1);
  }
  return x;
}

// Worked from the decoder's side: with zeros before it, x[4] = 1000 makes y[4] = 1000 and moves
// the gains to 68, 119, 65, 742 and -1. A zero x[5] then gives v = 371000 >> 11 = 181, w = 181 +
// (1485000 >> 10) = 1631 and y[5] = 1631 + 968 = 2599.
Values Fwd2000From3800(const Values& y) {
  const int n = static_cast<int>(y.size());
  if (n < 8) return y;
  Values x(y.size()), v(y.size()), w(y.size());
  Differences(y, x, 4);
  for (int k = 0; k < 4; ++k) v[k] = w[k] = x[k];
  int32_t gA = 64, gB = 115, gC = 64, gD = 740, gE = 0;
  for (int i = 4; i < n; ++i) {
    w[i] = W(I64{y[i]} - Term(y[i - 1], 31, 5));
    const int32_t q = W(2 * I64{w[i - 1]} - w[i - 2]);
    // The two products are combined before the one shift. Shifting each by itself would round
    // twice and could differ by one.
    v[i] = W(I64{w[i]} - (W(I64{W(I64{q} * gD)} - W(I64{w[i - 1]} * gE)) >> 10));
    gD += RuleP(v[i], q, 2);
    // gE enters the prediction with a minus sign, so its step is subtracted too.
    gE -= RuleP(v[i], w[i - 1], 1);
    const int32_t p2 = W(2 * (I64{v[i - 1]} - v[i - 2]));
    const int32_t p3 = W(I64{v[i - 1]} + 8 * (I64{v[i - 3]} - v[i - 2]));
    const int32_t sum = W(I64{W(I64{v[i - 1]} * gA)} + W(I64{p2} * gB) + W(I64{p3} * gC));
    x[i] = W(I64{v[i]} - (sum >> 11));
    gA += RuleP(x[i], v[i - 1], 4);
    gB += RuleP(x[i], p2, 4);
    gC += RuleP(x[i], p3, 1);
  }
  return x;
}

// Runs the whole level 2000 cascade first and then adds two stages, whose gains start at 0 and so
// predict nothing at first.
Values Fwd3000Pre3320(const Values& y) {
  const int n = static_cast<int>(y.size());
  if (n < 32) return y;
  const Values u2 = Fwd2000Pre3320(y);
  Values u1(y.size()), x(y.size());
  for (int i = 0; i < 8; ++i) u1[i] = u2[i];
  int32_t g = 0;
  for (int i = 8; i < n; ++i) {
    const int32_t p = W(4 * I64{u2[i - 1]} - 6 * I64{u2[i - 2]} + 4 * I64{u2[i - 3]} - u2[i - 4]);
    u1[i] = W(I64{u2[i]} - Term(p, g, 12));
    g += RuleN(u1[i], p, 2);
  }
  for (int i = 0; i < 8; ++i) x[i] = u1[i];
  g = 0;
  for (int i = 8; i < n; ++i) {
    // The weights sum to 1, but 12 and -7 are not the 10 and -5 of a fourth-order extrapolation.
    // Do not tidy them: the decoder has to use the same numbers.
    const int32_t p = W(5 * I64{u1[i - 1]} - 10 * I64{u1[i - 2]} + 12 * I64{u1[i - 3]} -
                        7 * I64{u1[i - 4]} + u1[i - 5]);
    x[i] = W(I64{u1[i]} - Term(p, g, 12));
    g += RuleN(x[i], p, 1);
  }
  return x;
}

// Adds six single-lag stages, lags 7 down to 2, on top of the level 2000 cascade. Each leaves its
// first d values alone and predicts from its input z, so w must stay separate until the pass is
// done. The length check at 8 keeps lag 7 in range.
Values Fwd3000From3320(const Values& y) {
  const int n = static_cast<int>(y.size());
  if (n < 8) return y;
  Values z = Fwd2000From3320(y);
  for (int d = 7; d >= 2; --d) {
    Values w(z.size());
    for (int i = 0; i < d; ++i) w[i] = z[i];
    int32_t g = 0;
    for (int i = d; i < n; ++i) {
      w[i] = W(I64{z[i]} - Term(z[i - d], g, 12));
      g += RuleX(w[i], z[i - d], 12);
    }
    z = w;
  }
  return z;
}

// Sign of a history value, where zero counts as -1 at odd lags and +1 at even lags.
int32_t Tap(int32_t v, int lag) { return (lag % 2 == 1) ? (v > 0 ? 1 : -1) : (v >= 0 ? 1 : -1); }

Values Fwd3000From3600(const Values& y) {
  const int n = static_cast<int>(y.size());
  if (n < 16) return y;
  Values x(y.size()), R(y.size()), S(y.size()), D(y.size());
  Differences(y, x, 13);
  for (int k = 0; k < 13; ++k) R[k] = S[k] = D[k] = x[k];
  // Indexed by lag, with entry 0 unused. The same sign appears in the sum and in the tap update,
  // so it cancels except for rounding: R = 1000 with c = -1 and sign -1 gives -(-1000 >> 8) = 4,
  // while c = 1 and sign 1 would give 3.
  const int sign[14] = {0, -1, 1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1};
  int32_t c[14] = {};
  int32_t ga = 16, gP = 28, gO = 64, g4 = 370, g5 = 0;
  for (int i = 13; i < n; ++i) {
    D[i] = W(I64{y[i]} - Term(y[i - 1], 31, 5));
    const int32_t pC = W(2 * I64{D[i - 1]} - D[i - 2]);
    // At the first step the lag-one value is taken as 0, not D[12]. Its product is then 0, but
    // RuleE still moves g5: S[13] = 1000 leaves g5 at -1.
    const int32_t dp = i == 13 ? 0 : D[i - 1];
    S[i] = W(I64{D[i]} - Term(pC, g4, 9) + Term(dp, g5, 10));
    g4 += RuleE(S[i], pC, 1);
    g5 -= RuleE(S[i], dp, 1);
    const int32_t P = W(2 * (I64{S[i - 1]} - S[i - 2]));
    const int32_t O = W(I64{S[i - 1]} + 8 * (I64{S[i - 3]} - S[i - 2]));
    R[i] = W(I64{S[i]} - Term(P, gP, 9) - Term(S[i - 1], ga, 9) - Term(O, gO, 11));
    ga += RuleN(R[i], S[i - 1], 1);
    gP += RuleN(R[i], P, 1);
    gO += RuleN(R[i], O, 1);
    I64 acc = 0;
    // Each tap's product is shifted on its own, unlike the later variants, which shift the total
    // once.
    for (int k = 1; k <= 13; ++k) acc += sign[k] * I64{Term(R[i - k], c[k], 8)};
    const int32_t r = W(I64{R[i]} - acc);
    // The stored value is one above the residual r. The taps adapt on r, so a stored 1 means r = 0
    // and leaves them alone.
    x[i] = W(I64{r} + 1);
    for (int k = 1; k <= 13; ++k) c[k] += sign[k] * Sgn(r) * Tap(R[i - k], k);
  }
  return x;
}

// Like the 3600 variant in its +1 offset and Tap parity, but with 16 taps, combined products under
// one shift, and no special first step.
Values Fwd3000From3700(const Values& y) {
  const int n = static_cast<int>(y.size());
  if (n < 20) return y;
  Values x(y.size()), R(y.size()), S(y.size()), T(y.size());
  Differences(y, x, 16);
  for (int k = 0; k < 16; ++k) R[k] = S[k] = T[k] = x[k];
  int32_t c[17] = {};
  int32_t ga = 64, gJ = 115, gK = 64, g1 = 740, g2 = 0;
  for (int i = 16; i < n; ++i) {
    T[i] = W(I64{y[i]} - Term(y[i - 1], 31, 5));
    const int32_t I = W(2 * I64{T[i - 1]} - T[i - 2]);
    S[i] = W(I64{T[i]} - (W(I64{W(I64{I} * g1)} - W(I64{T[i - 1]} * g2)) >> 10));
    g1 += RuleE(S[i], I, 2);
    g2 -= RuleE(S[i], T[i - 1], 1);
    const int32_t J = W(2 * (I64{S[i - 1]} - S[i - 2]));
    const int32_t K = W(I64{S[i - 1]} + 8 * (I64{S[i - 3]} - S[i - 2]));
    const int32_t sum = W(I64{W(I64{S[i - 1]} * ga)} + W(I64{J} * gJ) + W(I64{K} * gK));
    R[i] = W(I64{S[i]} - (sum >> 11));
    ga += RuleN(R[i], S[i - 1], 4);
    gJ += RuleN(R[i], J, 4);
    gK += RuleN(R[i], K, 1);
    I64 acc = 0;
    for (int k = 1; k <= 16; ++k) acc += W(I64{c[k]} * R[i - k]);
    // The tap sum is added here, so the taps below move against the sign agreement to shrink the
    // residual.
    const int32_t r = W(I64{R[i]} + (W(acc) >> 8));
    x[i] = W(I64{r} + 1);
    for (int k = 1; k <= 16; ++k) c[k] -= Sgn(r) * Tap(R[i - k], k);
  }
  return x;
}

// Same stages and starting gains as the 3700 variant, but the gains follow RuleP, the tap sum is
// shifted by 9, and there is no +1 offset.
Values Fwd3000From3800(const Values& y) {
  const int n = static_cast<int>(y.size());
  if (n < 20) return y;
  Values x(y.size()), R(y.size()), S(y.size()), T(y.size());
  Differences(y, x, 16);
  for (int k = 0; k < 16; ++k) R[k] = S[k] = T[k] = x[k];
  int32_t c[17] = {};
  int32_t gJ = 115, ga = 64, gK = 64, g1 = 740, g2 = 0;
  for (int i = 16; i < n; ++i) {
    T[i] = W(I64{y[i]} - Term(y[i - 1], 31, 5));
    const int32_t I = W(2 * I64{T[i - 1]} - T[i - 2]);
    S[i] = W(I64{T[i]} - (W(I64{W(I64{I} * g1)} - W(I64{T[i - 1]} * g2)) >> 10));
    g1 += RuleP(S[i], I, 2);
    g2 -= RuleP(S[i], T[i - 1], 1);
    const int32_t J = W(2 * (I64{S[i - 1]} - S[i - 2]));
    const int32_t K = W(I64{S[i - 1]} + 8 * (I64{S[i - 3]} - S[i - 2]));
    const int32_t sum = W(I64{W(I64{J} * gJ)} + W(I64{S[i - 1]} * ga) + W(I64{K} * gK));
    R[i] = W(I64{S[i]} - (sum >> 11));
    gJ += RuleP(R[i], J, 4);
    ga += RuleP(R[i], S[i - 1], 4);
    gK += RuleP(R[i], K, 1);
    I64 acc = 0;
    for (int k = 1; k <= 16; ++k) acc += W(I64{c[k]} * R[i - k]);
    x[i] = W(I64{R[i]} + (W(acc) >> 9));
    for (int k = 1; k <= 16; ++k) {
      // The taps adapt on x[i] itself, and a zero history value counts as positive at every lag.
      // After x[16] = 1000 over zeros, c[1] is -1, and its product with 1000 shifts to -2.
      if (x[i] > 0) c[k] += R[i - k] < 0 ? 1 : -1;
      if (x[i] < 0) c[k] += R[i - k] < 0 ? -1 : 1;
    }
  }
  return x;
}

// The window's dot product: 16 x 16-bit products summed modulo 2^32.
int32_t WindowDot(const int16_t* h, const int16_t* c, int w) {
  // Unsigned accumulation makes the wrap well defined; a signed sum could overflow. One 16 x
  // 16-bit product always fits in 32 bits.
  uint32_t sum = 0;
  for (int k = 0; k < w; ++k) sum += static_cast<uint32_t>(int32_t{h[k]} * c[k]);
  return static_cast<int32_t>(sum);
}

// The window's sign-sign update: coefficients move by the history signs,
// in the direction of the stage's input.
void AdaptWindow(int16_t* __restrict c, const int16_t* __restrict e, int w, int32_t y) {
  // e holds 1 for a negative history value and -1 otherwise, the reverse of the usual sign,
  // because the forward pass adds the dot product. A zero y changes nothing, and c and e must not
  // overlap.
  if (y > 0) {
    for (int k = 0; k < w; ++k) c[k] = static_cast<int16_t>(c[k] + e[k]);
  } else if (y < 0) {
    for (int k = 0; k < w; ++k) c[k] = static_cast<int16_t>(c[k] - e[k]);
  }
}

// Delay filters, inverted: given what the decoder's filter wrote (dst),
// recover what it read (src).
enum class Delay { Fixed, Adaptive };

// The history comes from dst, which is complete here, so no step depends on an earlier result
// except through g. A delay of 0 switches the filter off; others must not exceed start, or dst[i -
// d] would fall before the array.
Values InvDelay(Delay kind, const Values& dst, int d, bool adding, int start) {
  const int n = static_cast<int>(dst.size());
  if (d == 0 || n <= start) return dst;
  Values src(dst.size());
  for (int i = 0; i < start; ++i) src[i] = dst[i];
  // 512 / 4096 is 1/8, so the adaptive kind begins with the weight that the fixed kind keeps.
  int32_t g = 512;
  for (int i = start; i < n; ++i) {
    const int32_t h = dst[i - d];
    if (kind == Delay::Fixed) {
      src[i] = adding ? W(I64{dst[i]} - (h >> 3)) : W(I64{dst[i]} + (h >> 3));
    } else if (adding) {
      src[i] = W(I64{dst[i]} - Term(h, g, 12));
      // Equal values xor to 0 and take the second branch, so silence also moves the gain.
      g += (h ^ src[i]) > 0 ? 8 : -8;
    } else {
      src[i] = W(I64{dst[i]} + Term(h, g, 12));
      g -= (src[i] ^ h) > 0 ? 8 : -8;
    }
  }
  return src;
}

// Applies both delays in one step, adding one term and subtracting the other. If either delay is 0
// the whole filter is skipped, and neither may exceed the 64 values that are copied.
Values InvTwoDelay(const Values& dst, int d1, int d2) {
  const int n = static_cast<int>(dst.size());
  if (d1 == 0 || d2 == 0 || n <= 64) return dst;
  Values src(dst.size());
  for (int i = 0; i < 64; ++i) src[i] = dst[i];
  int32_t g1 = 64, g2 = 64;
  for (int i = 64; i < n; ++i) {
    src[i] = W(I64{dst[i]} - Term(dst[i - d1], g1, 9) + Term(dst[i - d2], g2, 9));
    g1 += (dst[i - d1] ^ src[i]) > 0 ? 1 : -1;
    g2 -= (dst[i - d2] ^ src[i]) > 0 ? 1 : -1;
  }
  return src;
}

// Runs each sample through the fixed 31/32 filter, two gain-adapted stages, the long window and,
// from 3830 on, an eight-tap stage. The first w values are stored as differences and seed all
// histories but q, which starts at zero.
Values Fwd4000From3800(int32_t version, const Values& out) {
  const int n = static_cast<int>(out.size());
  const int w = version >= 3830 ? 256 : 128;
  const int s1 = version >= 3830 ? 12 : 11;
  const int s2 = version >= 3830 ? 11 : 10;
  if (n < w + 6) return out;
  Values t(out.size());
  Differences(out, t, w);
  // h and e are indexed by sample position, so the window for sample i is the slice from i - w to
  // i - 1 and nothing has to be rolled. C[w - 1] belongs to the newest value.
  std::vector<int16_t> h(out.size()), e(out.size()), C(static_cast<size_t>(w), 0);
  for (int k = 0; k < w; ++k) {
    h[k] = static_cast<int16_t>(t[k]);
    e[k] = t[k] < 0 ? 1 : -1;
  }
  int32_t a1 = t[w - 1], a2 = t[w - 2];
  int32_t J = W(2 * (I64{t[w - 1]} - t[w - 2]));
  int32_t K = W(I64{t[w - 1]} + 8 * (I64{t[w - 3]} - t[w - 2]));
  int32_t gJ = 115, ga = 64, gK = 64;
  int32_t T1 = t[w - 1], I = W(2 * I64{t[w - 1]} - t[w - 2]), g1 = 740, g2 = 0;
  int32_t q[9] = {}, f[9] = {};
  for (int i = w; i < n; ++i) {
    const int32_t T = W(I64{out[i]} - Term(out[i - 1], 31, 5));
    const int32_t S = W(I64{T} - (W(I64{W(I64{I} * g1)} - W(I64{T1} * g2)) >> s2));
    if (S > 0) g1 += I < 0 ? -2 : 2, g2 += T1 < 0 ? 1 : -1;
    if (S < 0) g1 -= I < 0 ? -2 : 2, g2 -= T1 < 0 ? 1 : -1;
    I = W(2 * I64{T} - T1);
    T1 = T;
    const int32_t z = W(I64{S} - (W(I64{W(I64{J} * gJ)} + W(I64{a1} * ga) + W(I64{K} * gK)) >> 11));
    if (z > 0) gK += K < 0 ? -1 : 1, gJ += J < 0 ? -4 : 4, ga += a1 < 0 ? -4 : 4;
    if (z < 0) gK -= K < 0 ? -1 : 1, gJ -= J < 0 ? -4 : 4, ga -= a1 < 0 ? -4 : 4;
    // K and J need the old a1 and a2, so they are computed before the history shifts.
    K = W(I64{S} + 8 * (I64{a2} - a1));
    J = W(2 * (I64{S} - a1));
    a2 = a1;
    a1 = S;
    // The window, as a plain loop.
    const int32_t dot = WindowDot(&h[static_cast<size_t>(i - w)], C.data(), w);
    int32_t y = W(I64{z} + (dot >> s1));
    // Adapts after the dot product is taken and on y before the eight-tap stage, the value the
    // decoder holds once it has undone that stage.
    AdaptWindow(C.data(), &e[static_cast<size_t>(i - w)], w, y);
    // The history keeps the low 16 bits of z, while e takes its sign from the full value.
    h[i] = static_cast<int16_t>(z);
    e[i] = z < 0 ? 1 : -1;
    if (version >= 3830) {
      I64 sum = 0;
      for (int k = 1; k <= 8; ++k) sum += I64{q[k]} * f[k];
      const int32_t ti = W(I64{y} + (W(sum) >> 9));
      for (int k = 1; k <= 8; ++k) {
        if (ti > 0) f[k] += q[k] < 0 ? 1 : -1;
        if (ti < 0) f[k] += q[k] < 0 ? -1 : 1;
      }
      // Runs from the oldest entry down so that no value is overwritten before it is copied.
      for (int k = 8; k > 1; --k) q[k] = q[k - 1];
      q[1] = ti;
      y = ti;
    }
    t[i] = y;
  }
  return t;
}

}  // namespace

Values PredictLevel(int32_t level, int32_t version, const Values& y) {
  switch (level) {
    case 1000:
      return version < 3320 ? Fwd1000Pre3320(y) : Fwd1000From3320(y);
    case 2000:
      if (version < 3320) return Fwd2000Pre3320(y);
      return version < 3800 ? Fwd2000From3320(y) : Fwd2000From3800(y);
    case 3000:
      if (version < 3320) return Fwd3000Pre3320(y);
      if (version < 3600) return Fwd3000From3320(y);
      if (version < 3700) return Fwd3000From3600(y);
      return version < 3800 ? Fwd3000From3700(y) : Fwd3000From3800(y);
    // Other levels come back unchanged. Level 4000 needs delay parameters and goes through
    // Predict4000.
    default:
      return y;
  }
}

Values Predict4000(int32_t version, const Values& y, const DelayParams& params) {
  // From 3800 on the delay parameters are not used.
  if (version >= 3800) return Fwd4000From3800(version, y);
  if (version < 3600) {
    // The 3320 boundary changes the delay filters here but not the cascade, unlike in
    // PredictLevel.
    Values cur = Fwd3000Pre3320(y);
    const Delay kind = version < 3320 ? Delay::Fixed : Delay::Adaptive;
    const int start = version < 3320 ? 64 : 32;
    // The bound is inclusive: a count of 0 still applies entry 0, so both arrays need count + 1
    // entries.
    for (int k = 0; k <= params.count; ++k) {
      cur = InvDelay(kind, cur, params.a[k], true, start);
      cur = InvDelay(kind, cur, params.b[k], false, start);
    }
    return cur;
  }
  Values cur = version < 3700 ? Fwd3000From3600(y) : Fwd3000From3700(y);
  for (int k = 0; k <= params.count; ++k) cur = InvTwoDelay(cur, params.a[k], params.b[k]);
  return cur;
}

// Undoes Fwd4000From3800 sample by sample with the stages in reverse order. Each stage must use
// the same history and adapt on the same value as its forward twin, so a change to one function
// needs the matching change in the other.
Values Unpredict4000From3800Reference(int32_t version, const Values& t) {
  const int n = static_cast<int>(t.size());
  const int w = version >= 3830 ? 256 : 128;
  const int s1 = version >= 3830 ? 12 : 11;
  const int s2 = version >= 3830 ? 11 : 10;
  if (n < w + 6) return t;
  Values out(t.size());
  out[0] = t[0];
  for (int k = 1; k < w; ++k) out[k] = W(I64{out[k - 1]} + t[k]);
  std::vector<int16_t> h(t.size()), e(t.size()), C(static_cast<size_t>(w), 0);
  for (int k = 0; k < w; ++k) {
    h[k] = static_cast<int16_t>(t[k]);
    e[k] = t[k] < 0 ? 1 : -1;
  }
  int32_t a1 = t[w - 1], a2 = t[w - 2];
  int32_t J = W(2 * (I64{t[w - 1]} - t[w - 2]));
  int32_t K = W(I64{t[w - 1]} + 8 * (I64{t[w - 3]} - t[w - 2]));
  int32_t gJ = 115, ga = 64, gK = 64;
  int32_t T1 = t[w - 1], I = W(2 * I64{t[w - 1]} - t[w - 2]), g1 = 740, g2 = 0;
  int32_t q[9] = {}, f[9] = {};
  for (int i = w; i < n; ++i) {
    int32_t y = t[i];
    if (version >= 3830) {
      I64 sum = 0;
      for (int k = 1; k <= 8; ++k) sum += I64{q[k]} * f[k];
      // The taps may move before y is formed because sum already holds the prediction made with
      // the old ones.
      for (int k = 1; k <= 8; ++k) {
        if (t[i] > 0) f[k] += q[k] < 0 ? 1 : -1;
        if (t[i] < 0) f[k] += q[k] < 0 ? -1 : 1;
      }
      y = W(I64{t[i]} - (W(sum) >> 9));
      for (int k = 8; k > 1; --k) q[k] = q[k - 1];
      q[1] = t[i];
    }
    const int32_t dot = WindowDot(&h[static_cast<size_t>(i - w)], C.data(), w);
    // y is known before z here, so the coefficients can adapt at once; dot was taken with the old
    // ones.
    AdaptWindow(C.data(), &e[static_cast<size_t>(i - w)], w, y);
    const int32_t z = W(I64{y} - (dot >> s1));
    h[i] = static_cast<int16_t>(z);
    e[i] = z < 0 ? 1 : -1;
    const int32_t S = W(I64{z} + (W(I64{W(I64{J} * gJ)} + W(I64{a1} * ga) + W(I64{K} * gK)) >> 11));
    if (z > 0) gK += K < 0 ? -1 : 1, gJ += J < 0 ? -4 : 4, ga += a1 < 0 ? -4 : 4;
    if (z < 0) gK -= K < 0 ? -1 : 1, gJ -= J < 0 ? -4 : 4, ga -= a1 < 0 ? -4 : 4;
    K = W(I64{S} + 8 * (I64{a2} - a1));
    J = W(2 * (I64{S} - a1));
    a2 = a1;
    a1 = S;
    const int32_t T = W(I64{S} + (W(I64{W(I64{I} * g1)} - W(I64{T1} * g2)) >> s2));
    if (S > 0) g1 += I < 0 ? -2 : 2, g2 += T1 < 0 ? 1 : -1;
    if (S < 0) g1 -= I < 0 ? -2 : 2, g2 -= T1 < 0 ? 1 : -1;
    I = W(2 * I64{T} - T1);
    T1 = T;
    out[i] = W(I64{T} + Term(out[i - 1], 31, 5));
  }
  return out;
}

}  // namespace ape::test
