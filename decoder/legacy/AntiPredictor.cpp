// The ten anti-predictor cascades. All arithmetic is 32-bit with wrap-around
// (through WrapMath), and every shift sits exactly where the stream format
// puts it: a product shifted on its own differs from a shifted sum.
#include "decoder/legacy/AntiPredictor.h"

#include <algorithm>
#include <new>
#include <utility>

#include "decoder/legacy/GainRules.h"

namespace ape {

using legacy::MulSar;
using legacy::RunningSum;
using legacy::StepE;
using legacy::StepN;
using legacy::StepP;
using legacy::StepX;

namespace {

// Copying nothing when both pointers are equal or n is zero or negative lets the short-frame paths
// below pass their arguments straight on, even for an empty frame.
void Copy(const int32_t* x, int32_t* y, int32_t n) {
  if (n > 0 && x != y) std::copy(x, x + n, y);
}

constexpr int32_t Twice(int32_t v) { return ShlWrap(v, 1); }

// Shared by the level-2000 and level-3000 variants of the oldest streams.
void Unpredict2000Pre3320(int32_t* x, int32_t* y, int32_t n) {
  // Frames under 32 values carry no prediction, so the residuals are the output. The limit is part
  // of the format: the loops below need just 8 values of history.
  if (n < 32) {
    Copy(x, y, n);
    return;
  }
  // Three passes run one after another, x to y, y to x, then x to y. The first 8 values have too
  // little history and pass through the first two unchanged.
  Copy(x, y, 8);
  int32_t g = 300;
  for (int32_t i = 8; i < n; ++i) {
    // Extends the last three outputs along a parabola: after 4, 9, 16 it gives 3 * (16 - 9) + 4 =
    // 25. With g at 300 out of 4096, 25 * 300 >> 12 adds 1.
    const int32_t p = AddWrap(MulWrap(3, SubWrap(y[i - 1], y[i - 2])), y[i - 3]);
    y[i] = AddWrap(x[i], MulSar(p, g, 12));
    g += StepN(x[i], p, 4);
  }
  // The buffers now swap roles: y holds the input and x is overwritten with the second pass's
  // output, which the third pass then reads.
  Copy(y, x, 8);
  g = 3000;
  for (int32_t i = 8; i < n; ++i) {
    const int32_t p = SubWrap(Twice(x[i - 1]), x[i - 2]);
    x[i] = AddWrap(y[i], MulSar(p, g, 12));
    g += StepN(y[i], p, 12);
  }
  // The last pass is a leaky sum. Its first 8 outputs are a full running sum, after which the
  // previous output is weighted by g, starting at 3900 / 4096.
  RunningSum(x, y, 8);
  g = 3900;
  for (int32_t i = 8; i < n; ++i) {
    y[i] = AddWrap(x[i], MulSar(y[i - 1], g, 12));
    g += StepN(x[i], y[i - 1], 1);
  }
}

// Runs the whole cascade sample by sample instead of in passes, so every stage keeps its own past
// outputs in locals and x is never written. The stages must stay in this order, since each takes
// the previous one's result as input.
void Unpredict2000From3320(int32_t* x, int32_t* y, int32_t n) {
  if (n < 8) {
    Copy(x, y, n);
    return;
  }
  RunningSum(x, y, 5);
  int32_t e1Prev = x[4], g1 = 0;
  // The histories start from the raw residuals x[0] to x[4], not from the running sum that was
  // just put in y.
  int32_t a1 = x[4], a2 = x[3], a3 = x[2], a4 = x[1], a5 = x[0], g2 = 64;
  int32_t b1 = x[4], b2 = x[3], b3 = x[2], g3 = 28;
  int32_t u1 = x[4], u2 = x[3], g4 = 370;
  int32_t g5 = 3900;
  for (int32_t i = 5; i < n; ++i) {
    const int32_t in = x[i];
    const int32_t e1 = AddWrap(in, MulSar(e1Prev, g1, 8));
    // The gain moves after its use and is driven by the stage's input, not its output. StepX goes
    // by the XOR: 5 and 3 give 6 and raise g1, while 5 and 5 give 0 and lower it.
    g1 += StepX(in, e1Prev, 1);
    e1Prev = e1;

    const int32_t pA =
        AddWrap(SubWrap(AddWrap(SubWrap(a1, MulWrap(8, a2)), MulWrap(8, a3)), a4), a5);
    const int32_t e2 = AddWrap(e1, MulSar(pA, g2, 11));
    g2 += StepX(e1, pA, 1);
    a5 = a4, a4 = a3, a3 = a2, a2 = a1, a1 = e2;

    const int32_t pB = AddWrap(MulWrap(3, SubWrap(b1, b2)), b3);
    const int32_t e3 = AddWrap(e2, MulSar(pB, g3, 9));
    g3 += StepX(e2, pB, 1);
    b3 = b2, b2 = b1, b1 = e3;

    const int32_t pC = SubWrap(Twice(u1), u2);
    const int32_t u = AddWrap(e3, MulSar(pC, g4, 9));
    g4 += StepX(e3, pC, 1);
    u2 = u1, u1 = u;

    y[i] = AddWrap(u, MulSar(y[i - 1], g5, 12));
    g5 += StepX(u, y[i - 1], 1);
  }
}

// Sign of v for the tap adaptation: a zero history value counts as negative
// at odd lags and as positive at even lags.
constexpr int32_t TapSign(int32_t v, int lag) {
  if (lag & 1) return v > 0 ? 1 : -1;
  return v >= 0 ? 1 : -1;
}

}  // namespace

void AntiPredictor::Unpredict(int32_t*, int32_t*, int32_t) {}

// One pass that extends a straight line through the last two outputs. After 10 and 12, p is 14 and
// 14 * 4000 >> 12 is 13, so a residual of 1 yields 14 and g rises to 4004.
void AntiPredictor1000Pre3320::Unpredict(int32_t* x, int32_t* y, int32_t n) {
  if (n < 32) {
    Copy(x, y, n);
    return;
  }
  RunningSum(x, y, 8);
  int32_t g = 4000;
  for (int32_t i = 8; i < n; ++i) {
    const int32_t p = SubWrap(Twice(y[i - 1]), y[i - 2]);
    y[i] = AddWrap(x[i], MulSar(p, g, 12));
    g += StepN(x[i], p, 4);
  }
}

void AntiPredictor1000From3320::Unpredict(int32_t* x, int32_t*, int32_t n) {
  // With fewer than three values there is no step to undo, and input already holds the result.
  if (n < 3) return;
  int32_t g = 375;
  // Overwriting x[i] is harmless because the filter's history lives in v1 and v2, apart from the
  // summed values stored in x. For 4, 6, 1: p is 8, 8 * 375 >> 9 is 5, v is 6, and x[2] becomes 6
  // + 6 = 12.
  int32_t v1 = x[1], v2 = x[0];
  int32_t total = x[1];
  for (int32_t i = 2; i < n; ++i) {
    const int32_t in = x[i];
    const int32_t p = SubWrap(Twice(v1), v2);
    const int32_t v = AddWrap(in, MulSar(p, g, 9));
    g += StepX(in, p, 1);
    v2 = v1, v1 = v;
    total = AddWrap(total, v);
    x[i] = total;
  }
}

void AntiPredictor2000Pre3320::Unpredict(int32_t* x, int32_t* y, int32_t n) {
  Unpredict2000Pre3320(x, y, n);
}

void AntiPredictor2000From3320::Unpredict(int32_t* x, int32_t* y, int32_t n) {
  Unpredict2000From3320(x, y, n);
}

void AntiPredictor2000From3800::Unpredict(int32_t* x, int32_t* y, int32_t n) {
  if (n < 8) {
    Copy(x, y, n);
    return;
  }
  RunningSum(x, y, 4);
  int32_t v1 = x[3], v2 = x[2], v3 = x[1];
  int32_t gA = 64, gB = 115, gC = 64;
  int32_t w1 = x[3], w2 = x[2];
  int32_t gD = 740, gE = 0;
  for (int32_t i = 4; i < n; ++i) {
    const int32_t in = x[i];
    const int32_t p2 = Twice(SubWrap(v1, v2));
    const int32_t p3 = AddWrap(v1, MulWrap(8, SubWrap(v3, v2)));
    // The three products are added before a single shift. Products of 1500 and 1500 give 3000 >>
    // 11 = 1 together, but 0 if shifted separately, so this cannot be split up.
    const int32_t sum = AddWrap(AddWrap(MulWrap(v1, gA), MulWrap(p2, gB)), MulWrap(p3, gC));
    const int32_t v = AddWrap(in, Sar(sum, 11));
    gA += StepP(in, v1, 4);
    gB += StepP(in, p2, 4);
    gC += StepP(in, p3, 1);
    v3 = v2, v2 = v1, v1 = v;

    const int32_t q = SubWrap(Twice(w1), w2);
    const int32_t w = AddWrap(v, Sar(SubWrap(MulWrap(q, gD), MulWrap(w1, gE)), 10));
    gD += StepP(v, q, 2);
    // gE is subtracted in the prediction, so its step is subtracted too: matching signs of v and
    // w1 push gE down and thereby increase the share of w1 that is added.
    gE -= StepP(v, w1, 1);
    w2 = w1, w1 = w;

    // A fixed leaky sum with no adaptation: 31/32 of the previous output is kept, so 100
    // contributes 3100 >> 5 = 96.
    y[i] = AddWrap(w, MulSar(y[i - 1], 31, 5));
  }
}

void AntiPredictor3000Pre3320::Unpredict(int32_t* x, int32_t* y, int32_t n) {
  if (n < 32) {
    Copy(x, y, n);
    return;
  }
  Copy(x, y, 8);
  // The gain starts at zero, so this pass adds nothing until the first steps have moved g.
  int32_t g = 0;
  for (int32_t i = 8; i < n; ++i) {
    int32_t p = SubWrap(MulWrap(5, y[i - 1]), MulWrap(10, y[i - 2]));
    p = AddWrap(p, MulWrap(12, y[i - 3]));
    p = SubWrap(p, MulWrap(7, y[i - 4]));
    p = AddWrap(p, y[i - 5]);
    y[i] = AddWrap(x[i], MulSar(p, g, 12));
    g += StepN(x[i], p, 1);
  }
  Copy(y, x, 8);
  g = 0;
  for (int32_t i = 8; i < n; ++i) {
    // Continues a cubic: after 1, 8, 27, 64 it gives 256 - 162 + 32 - 1 = 125.
    int32_t p = SubWrap(MulWrap(4, x[i - 1]), MulWrap(6, x[i - 2]));
    p = AddWrap(p, MulWrap(4, x[i - 3]));
    p = SubWrap(p, x[i - 4]);
    x[i] = AddWrap(y[i], MulSar(p, g, 12));
    g += StepN(y[i], p, 2);
  }
  // The second pass left its result in x, which is where the three remaining passes expect their
  // input.
  Unpredict2000Pre3320(x, y, n);
}

void AntiPredictor3000From3320::Unpredict(int32_t* x, int32_t* y, int32_t n) {
  if (n < 8) {
    Copy(x, y, n);
    return;
  }
  int32_t* src = x;
  int32_t* dst = y;
  // Each pass is a single-tap filter at lag d with a fresh gain, fed by the pass before it. The
  // first d values have no partner d places back and are copied. Changing the number of passes to
  // an odd one would leave the result in y instead of x.
  for (int32_t d = 2; d <= 7; ++d) {
    Copy(src, dst, d);
    int32_t g = 0;
    for (int32_t i = d; i < n; ++i) {
      dst[i] = AddWrap(src[i], MulSar(dst[i - d], g, 12));
      g += StepX(src[i], dst[i - d], 12);
    }
    std::swap(src, dst);
  }
  // Six passes end in x.
  Unpredict2000From3320(x, y, n);
}

void AntiPredictor3000From3600::Unpredict(int32_t* x, int32_t* y, int32_t n) {
  if (n < 16) {
    Copy(x, y, n);
    return;
  }
  // Fixed tap signs: minus at lags 1 and 3..9, plus at 2 and 10..13.
  static constexpr int32_t kSign[14] = {0, -1, 1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1};
  RunningSum(x, y, 13);
  int32_t c[14] = {};
  int32_t s1 = x[12], s2 = x[11], s3 = x[10];
  int32_t ga = 16, gP = 28, gO = 64;
  int32_t d1 = x[12], d2 = x[11];
  int32_t g4 = 370, g5 = 0;
  // The first stage's outputs replace the inputs in x, which is its history.
  for (int32_t i = 13; i < n; ++i) {
    // The offset of 1 comes off before filtering, so an input of 1 gives r = 0 and leaves the taps
    // unadapted.
    const int32_t r = SubWrap(x[i], 1);
    int32_t sum = r;
    for (int k = 1; k <= 13; ++k) {
      // Each product is shifted before its sign is applied, and shifting rounds down. Folding
      // kSign into c would therefore change results: -(-3 >> 8) is 1, but 3 >> 8 is 0.
      const int32_t term = MulSar(x[i - k], c[k], 8);
      sum = kSign[k] > 0 ? AddWrap(sum, term) : SubWrap(sum, term);
    }
    if (r != 0) {
      const int32_t sg = r > 0 ? 1 : -1;
      // The taps change after the sum has used them. Since kSign enters both here and in the sum,
      // the effective weight of a lag rises by 1 when r and that history value agree in sign and
      // falls by 1 otherwise.
      for (int k = 1; k <= 13; ++k) c[k] += kSign[k] * sg * TapSign(x[i - k], k);
    }
    const int32_t rv = sum;
    x[i] = rv;

    const int32_t p = Twice(SubWrap(s1, s2));
    const int32_t o = AddWrap(s1, MulWrap(8, SubWrap(s3, s2)));
    int32_t s = AddWrap(rv, MulSar(p, gP, 9));
    s = AddWrap(s, MulSar(s1, ga, 9));
    s = AddWrap(s, MulSar(o, gO, 11));
    ga += StepN(rv, s1, 1);
    gP += StepN(rv, p, 1);
    gO += StepN(rv, o, 1);
    s3 = s2, s2 = s1, s1 = s;

    const int32_t pc = SubWrap(Twice(d1), d2);
    // g5 is still 0 on the first step, so the product vanishes either way. The zero matters for
    // the StepE call below, which then goes by the sign of s alone.
    const int32_t dp = i == 13 ? 0 : d1;
    const int32_t dv = SubWrap(AddWrap(s, MulSar(pc, g4, 9)), MulSar(dp, g5, 10));
    g4 += StepE(s, pc, 1);
    g5 -= StepE(s, dp, 1);
    d2 = d1, d1 = dv;

    y[i] = AddWrap(dv, MulSar(y[i - 1], 31, 5));
  }
}

void AntiPredictor3000From3700::Unpredict(int32_t* x, int32_t* y, int32_t n) {
  if (n < 20) {
    Copy(x, y, n);
    return;
  }
  RunningSum(x, y, 16);
  int32_t c[17] = {};
  int32_t s1 = x[15], s2 = x[14], s3 = x[13];
  int32_t ga = 64, gJ = 115, gK = 64;
  int32_t t1 = x[15], t2 = x[14];
  int32_t g1 = 740, g2 = 0;
  for (int32_t i = 16; i < n; ++i) {
    const int32_t r = SubWrap(x[i], 1);
    int32_t dot = 0;
    // Here the 16 products are summed unshifted and dot is shifted once, unlike the 3600 variant,
    // which shifts every product.
    for (int k = 1; k <= 16; ++k) dot = AddWrap(dot, MulWrap(c[k], x[i - k]));
    if (r != 0) {
      const int32_t sg = r > 0 ? 1 : -1;
      // dot is subtracted from r, so a matching sign lowers the tap. The loop must follow the dot
      // product, which needs the taps from before this sample.
      for (int k = 1; k <= 16; ++k) c[k] -= sg * TapSign(x[i - k], k);
    }
    const int32_t rv = SubWrap(r, Sar(dot, 8));
    x[i] = rv;

    const int32_t j = Twice(SubWrap(s1, s2));
    const int32_t kk = AddWrap(s1, MulWrap(8, SubWrap(s3, s2)));
    const int32_t sum = AddWrap(AddWrap(MulWrap(s1, ga), MulWrap(j, gJ)), MulWrap(kk, gK));
    const int32_t s = AddWrap(rv, Sar(sum, 11));
    ga += StepN(rv, s1, 4);
    gJ += StepN(rv, j, 4);
    gK += StepN(rv, kk, 1);
    s3 = s2, s2 = s1, s1 = s;

    const int32_t iv = SubWrap(Twice(t1), t2);
    const int32_t t = AddWrap(s, Sar(SubWrap(MulWrap(iv, g1), MulWrap(t1, g2)), 10));
    g1 += StepE(s, iv, 2);
    g2 -= StepE(s, t1, 1);
    t2 = t1, t1 = t;

    y[i] = AddWrap(t, MulSar(y[i - 1], 31, 5));
  }
}

void AntiPredictor3000From3800::Unpredict(int32_t* x, int32_t* y, int32_t n) {
  if (n < 20) {
    Copy(x, y, n);
    return;
  }
  RunningSum(x, y, 16);
  int32_t c[17] = {};
  int32_t s1 = x[15], s2 = x[14], s3 = x[13];
  int32_t gJ = 115, ga = 64, gK = 64;
  int32_t t1 = x[15], t2 = x[14];
  int32_t g1 = 740, g2 = 0;
  for (int32_t i = 16; i < n; ++i) {
    const int32_t in = x[i];
    int32_t dot = 0;
    for (int k = 1; k <= 16; ++k) dot = AddWrap(dot, MulWrap(c[k], x[i - k]));
    // There is no offset of 1 in this variant, and a zero history value counts as positive at
    // every lag. A zero input leaves the taps alone.
    if (in > 0) {
      for (int k = 1; k <= 16; ++k) c[k] += x[i - k] < 0 ? 1 : -1;
    } else if (in < 0) {
      for (int k = 1; k <= 16; ++k) c[k] += x[i - k] < 0 ? -1 : 1;
    }
    const int32_t rv = SubWrap(in, Sar(dot, 9));
    x[i] = rv;

    const int32_t j = Twice(SubWrap(s1, s2));
    const int32_t kk = AddWrap(s1, MulWrap(8, SubWrap(s3, s2)));
    const int32_t sum = AddWrap(AddWrap(MulWrap(j, gJ), MulWrap(s1, ga)), MulWrap(kk, gK));
    const int32_t s = AddWrap(rv, Sar(sum, 11));
    gJ += StepP(rv, j, 4);
    ga += StepP(rv, s1, 4);
    gK += StepP(rv, kk, 1);
    s3 = s2, s2 = s1, s1 = s;

    const int32_t iv = SubWrap(Twice(t1), t2);
    const int32_t t = AddWrap(s, Sar(SubWrap(MulWrap(iv, g1), MulWrap(t1, g2)), 10));
    g1 += StepP(s, iv, 2);
    g2 -= StepP(s, t1, 1);
    t2 = t1, t1 = t;

    y[i] = AddWrap(t, MulSar(y[i - 1], 31, 5));
  }
}

// Version bounds are half-open: at level 3000, 3699 selects the 3600 class and 3700 the next. The
// nothrow allocations turn a lack of memory into a null result, so callers must test the pointer.
std::unique_ptr<AntiPredictor> CreateAntiPredictor(int32_t level, int32_t version) {
  AntiPredictor* made = nullptr;
  switch (level) {
    case 1000:
      if (version < 3320) {
        made = new (std::nothrow) AntiPredictor1000Pre3320;
      } else {
        made = new (std::nothrow) AntiPredictor1000From3320;
      }
      break;
    case 2000:
      if (version < 3320) {
        made = new (std::nothrow) AntiPredictor2000Pre3320;
      } else if (version < 3800) {
        made = new (std::nothrow) AntiPredictor2000From3320;
      } else {
        made = new (std::nothrow) AntiPredictor2000From3800;
      }
      break;
    case 3000:
      if (version < 3320) {
        made = new (std::nothrow) AntiPredictor3000Pre3320;
      } else if (version < 3600) {
        made = new (std::nothrow) AntiPredictor3000From3320;
      } else if (version < 3700) {
        made = new (std::nothrow) AntiPredictor3000From3600;
      } else if (version < 3800) {
        made = new (std::nothrow) AntiPredictor3000From3700;
      } else {
        made = new (std::nothrow) AntiPredictor3000From3800;
      }
      break;
    case 4000:
      made = new (std::nothrow) AntiPredictor;
      break;
    default:
      break;
  }
  return std::unique_ptr<AntiPredictor>(made);
}

}  // namespace ape
