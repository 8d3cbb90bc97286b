// The legacy stream writer: bit codes and range coder run forwards, frame
// layout by version, headers and seek tables.
#include "tests/legacy/LegacyWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/support/BitwiseCrc32.h"
#include "tests/support/Lcg32.h"
#include "tests/support/StreamWriter.h"

namespace ape::test {

// ---- bit stream ----

void BitStream::Bits(uint32_t value, int count) {
  // bytes_ holds exactly the bytes that bits_ needs, with unused low bits zero, so new bits can be
  // ORed in.
  bytes_.resize(static_cast<size_t>((bits_ + static_cast<uint64_t>(count) + 7) >> 3), 0);
  while (count > 0) {
    const int room = 8 - static_cast<int>(bits_ & 7);
    const int take = std::min(room, count);
    // Bits go in highest first, and the mask drops whatever value holds above count, so callers
    // may pass a whole number. At bit position 6, the five bits 10110 put 10 at the end of one
    // byte and 110 at the top of the next.
    const uint32_t part = (value >> (count - take)) & ((1u << take) - 1u);
    bytes_[static_cast<size_t>(bits_ >> 3)] |= static_cast<uint8_t>(part << (room - take));
    bits_ += static_cast<uint64_t>(take);
    count -= take;
  }
}

void BitStream::Unary(uint64_t q) {
  // The q zeros are never written: moving bits_ on and letting resize fill with zero makes them,
  // then a single one ends the run.
  bits_ += q;
  bytes_.resize(static_cast<size_t>((bits_ + 7) >> 3), 0);
  Bits(1, 1);
}

void BitStream::AlignToByte() {
  bits_ = (bits_ + 7) & ~uint64_t{7};
  bytes_.resize(static_cast<size_t>(bits_ >> 3), 0);
}

void BitStream::Bytes(const std::vector<uint8_t>& bytes, size_t count) {
  // Appending whole bytes works only from a byte boundary; elsewhere the bytes would land after a
  // partly filled one and no longer match bits_.
  EXPECT_EQ(bits_ % 8, 0u);
  bytes_.resize(static_cast<size_t>(bits_ >> 3));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
  bits_ += uint64_t{count} * 8;
}

std::vector<uint8_t> BitStream::Stored() const {
  std::vector<uint8_t> out = bytes_;
  // The logical order has the highest bit first, while the stored form is little-endian 32-bit
  // words. Padding to whole words lets the swap reach the last bytes: 1 2 3 4 5 becomes 4 3 2 1 0
  // 0 0 5.
  out.resize((out.size() + 3) & ~size_t{3}, 0);
  for (size_t i = 0; i < out.size(); i += 4) {
    std::swap(out[i], out[i + 3]);
    std::swap(out[i + 1], out[i + 2]);
  }
  return out;
}

// ---- bit codes ----

uint32_t Unfold(int32_t v) {
  // Signs are folded into the lowest bit so that small magnitudes stay small: 0, 1, -1, 2, -2
  // become 0, 1, 2, 3, 4. The doubling is done in 64 bits because it can pass the int range.
  const int64_t s = v;
  return static_cast<uint32_t>(s > 0 ? 2 * s - 1 : -2 * s);
}

namespace {

int BitLen(uint64_t v) {
  int n = 0;
  while (v >> n) ++n;
  return n;
}

void ValueWithK(BitStream& out, uint32_t raw, int k) {
  // The part above the low k bits goes out in unary and the low k bits follow as they are; Bits
  // masks off the rest. 45 with k = 3 is five zeros, a one, then 101.
  out.Unary(raw >> k);
  if (k > 0) out.Bits(raw, k);
}

}  // namespace

void WriteUnaryValue(BitStream& out, uint32_t value, int param) { ValueWithK(out, value, param); }

// Codes an array with a k that follows the mean of the values already written, so a reader can
// derive the same k without it being stored. The first five use k = 10, values up to the 64th use
// the mean of all so far, and later ones the mean of the last 64.
void WriteArrayCode(BitStream& out, const Values& values) {
  const size_t n = values.size();
  std::vector<uint32_t> raw(n);
  for (size_t i = 0; i < n; ++i) raw[i] = Unfold(values[i]);
  for (size_t i = 0; i < std::min<size_t>(n, 5); ++i) ValueWithK(out, raw[i], 10);
  if (n <= 5) return;
  uint64_t sum = 0;
  for (size_t i = 0; i < 5; ++i) sum += raw[i];
  sum &= 0xFFFFFFFFu;
  // Dividing the sum of five values by 10 gives half their mean, and k is its bit length. Five
  // values of 100 sum to 500, which gives 50 and k = 6.
  int k = BitLen(sum / 10);
  for (size_t i = 5; i < std::min<size_t>(n, 64); ++i) {
    ValueWithK(out, raw[i], k);
    sum = (sum + raw[i]) & 0xFFFFFFFFu;
    k = BitLen((sum / (i + 1)) >> 1);
  }
  if (n <= 64) return;
  k = BitLen(sum >> 7);
  // These bounds give the same k as BitLen(sum >> 7) without computing it anew: k = 6 holds for
  // sums from 4096 to 8191. At k = 0 the lower bound is 0, so k cannot go negative.
  auto low = [](int kk) -> uint64_t { return kk == 0 ? 0 : uint64_t{1} << (kk + 6); };
  auto high = [](int kk) -> uint64_t { return uint64_t{1} << (kk + 7); };
  for (size_t p = 0; p + 64 < n; ++p) {
    ValueWithK(out, raw[p + 64], k);
    // The window slides after the value is coded, since a reader knows that value only then. One
    // large value entering or leaving can move k by several steps, hence the loops.
    sum = (sum + raw[p + 64] - raw[p]) & 0xFFFFFFFFu;
    while (sum < low(k)) --k;
    while (sum >= high(k)) ++k;
  }
}

// Codes values with a k steered by a decaying sum that settles near 16 times the mean. k moves at
// most one step after each value, apart from the jump an escape makes.
void WriteRunningCode(BitStream& out, const Values& values, bool escape) {
  int k = 10;
  uint32_t runningSum = 16384;
  auto threshold = [](int kk) -> uint64_t { return kk == 0 ? 0 : uint64_t{1} << (kk + 4); };
  for (int32_t value : values) {
    const uint32_t v = Unfold(value);
    uint64_t q = v >> k;
    if (escape && q >= 16) {
      // The escape raises k by 4 per 16 of the prefix until the rest fits in 4 bits.
      int m = 1;
      while ((v >> (k + 4 * m)) > 15) ++m;
      // With k = 10, v = 1000000 gives q = 976. The loop ends at m = 2, so k becomes 18 and the
      // prefix is 32 + 3 = 35 zeros. The raised k stays in force for the adaptation below, which
      // here lowers it to 17.
      k += 4 * m;
      q = 16u * static_cast<uint32_t>(m) + (v >> k);
      EXPECT_LE(k, 31);
    }
    out.Unary(q);
    if (k > 0) out.Bits(v, k);
    runningSum = runningSum + v - ((runningSum + 8) >> 4);
    // k belongs to sums from 2^(k+4) up to 2^(k+5); the start value 16384 is the lower edge for k
    // = 10. The zero threshold at k = 0 stops the descent.
    if (runningSum < threshold(k)) {
      --k;
    } else if (runningSum >= threshold(k + 1)) {
      ++k;
    }
  }
}

// ---- range coder ----

namespace {

const uint32_t* SymbolTable3900() {
  static uint32_t cf[65] = {0,     14824, 28224, 39348, 47855, 53994, 58171,
                            60926, 62682, 63786, 64463, 64878, 65126, 65276,
                            65365, 65419, 65450, 65469, 65480, 65487, 65491};
  // Entries are cumulative, so symbol s owns cf[s + 1] - cf[s] parts of 65536. The filled tail
  // gives symbols 21 to 63 one part each, and cf[64] is 65536, which matches the 16-bit shift in
  // Symbol.
  for (int i = 21; i <= 64; ++i) cf[i] = 65472u + static_cast<uint32_t>(i);
  return cf;
}

// Narrows an interval, from low_ and range_ wide, inside a 31-bit window. Normalize moves settled
// top bytes to out_, Add corrects them when a later sum carries, and Finish must come last because
// it fixes the closing bytes.
class RangeEncoder {
 public:
  RangeEncoder() : out_{0} {}  // the first byte is skipped by the reader

  void Symbol(int s) {
    const uint32_t* cf = SymbolTable3900();
    Normalize();
    const uint32_t r = range_ >> 16;
    Add(uint64_t{r} * cf[s]);
    range_ = r * (cf[s + 1] - cf[s]);
  }
  void Shifted(uint32_t value, int shift) {
    Normalize();
    const uint32_t r = range_ >> shift;
    // A zero r would leave range_ at 0, and Normalize would then loop forever. Normalize leaves
    // range_ above 2^23, so shifts up to 23 cannot cause this; wider ones can.
    if (r == 0 || (shift < 32 && (uint64_t{value} >> shift) != 0)) {
      ADD_FAILURE() << "value " << value << " does not fit a shift of " << shift;
      return;
    }
    Add(uint64_t{r} * value);
    range_ = r;
  }
  std::vector<uint8_t> Finish(uint16_t follow) {
    Normalize();
    // The final window's low 15 bits are what the reader meets next.
    const uint64_t target = follow >> 1;
    // Normalize has left range_ above 2^23, so adding up to 32767 stays inside the interval and
    // decodes the same. The last two bytes then equal follow: for 0x1234 the target is 0x091A and
    // the bytes are 0x12 and 0x34.
    Add((target - (low_ & 0x7FFF)) & 0x7FFF);
    const uint64_t c = low_;
    out_.push_back(static_cast<uint8_t>(c >> 23));
    out_.push_back(static_cast<uint8_t>(c >> 15));
    out_.push_back(static_cast<uint8_t>(c >> 7));
    out_.push_back(static_cast<uint8_t>(((c & 0x7F) << 1) | (follow & 1u)));
    return out_;
  }

 private:
  void Normalize() {
    while (range_ <= (1u << 23)) {
      out_.push_back(static_cast<uint8_t>(low_ >> 23));
      low_ = (low_ << 8) & 0x7FFFFFFFu;
      range_ <<= 8;
    }
  }
  void Add(uint64_t v) {
    low_ += v;
    if (low_ >= (uint64_t{1} << 31)) {
      low_ -= uint64_t{1} << 31;
      size_t i = out_.size();
      // The carry ripples back through bytes that were 0xFF and turn to 0, and stops at the first
      // that does not wrap.
      while (--i > 0 && ++out_[i] == 0) {
      }
      if (i == 0) ADD_FAILURE() << "carry into the skipped byte";
    }
  }

  std::vector<uint8_t> out_;
  uint64_t low_ = 0;
  uint32_t range_ = 1u << 31;
};

}  // namespace

// Codes one channel as a complete segment whose last two bytes repeat follow, the two bytes that
// come after it in the stream. The caller can therefore drop them when something does follow.
std::vector<uint8_t> RangeCodeArray(const Values& values, int32_t version, uint16_t follow) {
  RangeEncoder enc;
  int k = 10;
  uint32_t runningSum = 16384;
  auto threshold = [](int kk) -> uint32_t { return kk == 0 ? 0 : 1u << (kk + 4); };
  for (int32_t value : values) {
    const uint32_t v = Unfold(value);
    const int bits = k > 0 ? k - 1 : 0;
    // The part above the low k - 1 bits is sent as a table symbol. With k = 10, v = 1300 gives
    // symbol 2 and a base of 276 in 9 bits.
    const uint64_t overflow = uint64_t{v} >> bits;
    int baseBits = bits;
    uint32_t base = v;
    if (overflow < 63) {
      enc.Symbol(static_cast<int>(overflow));
      base = bits == 0 ? 0 : v & ((1u << bits) - 1u);
    } else {
      enc.Symbol(63);
      // Symbol 63 is the escape: the value's bit length follows in 5 bits, then the whole value. A
      // value of 32 bits does not fit that field and is reported by Shifted.
      baseBits = BitLen(v);
      enc.Shifted(static_cast<uint32_t>(baseBits), 5);
    }
    if (baseBits <= 16 || version < 3910) {
      enc.Shifted(base, baseBits);
    } else {
      // From 3910 a long base is sent in two parts, low half first: 100000 has 17 bits and goes
      // out as 34464 in 16 bits, then 1 in one bit.
      enc.Shifted(base & 0xFFFFu, 16);
      enc.Shifted(base >> 16, baseBits - 16);
    }
    const auto sv = static_cast<int32_t>(v);
    runningSum = runningSum + static_cast<uint32_t>((sv + 1) / 2) - ((runningSum + 16) >> 5);
    if (runningSum < threshold(k)) {
      // The limit of 27 on the way up keeps threshold from shifting a 32-bit one by 32.
      --k;
    } else if (k < 27 && runningSum >= threshold(k + 1)) {
      ++k;
    }
  }
  return enc.Finish(follow);
}

// ---- frames and streams ----

int32_t LegacyBlocksPerFrame(int32_t version, int32_t level) {
  // Level 4000 has the long frames already from 3800, the other levels from 3900: at 3850, level
  // 3000 uses 9216 and level 4000 uses 73728.
  if (version >= 3900) return 73728;
  if (version >= 3800 && level == 4000) return 73728;
  return 9216;
}

std::vector<uint8_t> ExpectedPcm(int32_t version, int32_t channels, int32_t bits, const Values& c0,
                                 const Values& c1, size_t from, size_t count) {
  std::vector<uint8_t> out;
  auto put = [&](int32_t v) {
    if (bits == 8) {
      // Up to 3830 the 8-bit value is stored without an offset, wrapped to a byte, so -1 is 255;
      // later versions add 128 and give 127.
      out.push_back(static_cast<uint8_t>(version <= 3830 ? v : v + 128));
    } else {
      for (int b = 0; b < bits / 8; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
  };
  for (size_t i = from; i < from + count; ++i) {
    put(c0[i]);
    if (channels == 2) put(c1[i]);
  }
  return out;
}

namespace {

uint32_t Magnitudes(const Values& c0, const Values& c1, int channels) {
  uint32_t sum = 0;
  for (size_t i = 0; i < c0.size(); ++i) {
    sum += static_cast<uint32_t>(c0[i] < 0 ? -int64_t{c0[i]} : c0[i]);
    if (channels == 2) sum += static_cast<uint32_t>(c1[i] < 0 ? -int64_t{c1[i]} : c1[i]);
  }
  return sum;
}

struct Rng {
  Lcg32 lcg;
  uint32_t Next() { return lcg.Next() >> 8; }
};

// One channel's residuals and, for level 4000 below 3800, its parameter block.
struct ChannelCode {
  Values residuals;
  DelayParams params;
  bool hasParams = false;
};

ChannelCode CodeChannel(const LegacyStreamLayout& spec, const Values& values, Rng& rng) {
  ChannelCode c;
  if (spec.level == 4000) {
    if (spec.version < 3800) {
      c.hasParams = true;
      // These widths must agree with WriteParams, which would otherwise cut off high bits. A 4-bit
      // count reaches 15, meaning 16 pairs, just what the arrays in DelayParams hold.
      const int countBits = spec.version < 3320 ? 4 : 3;
      const int delayBits = (spec.version >= 3320 && spec.version < 3600) ? 5 : 6;
      c.params.count = static_cast<int32_t>(rng.Next() % (1u << countBits));
      for (int k = 0; k <= c.params.count; ++k) {
        c.params.a[k] =
            rng.Next() % 8 == 0 ? 0 : static_cast<int32_t>(rng.Next() % (1u << delayBits));
        c.params.b[k] =
            rng.Next() % 8 == 0 ? 0 : static_cast<int32_t>(rng.Next() % (1u << delayBits));
      }
    }
    c.residuals = Predict4000(spec.version, values, c.params);
  } else {
    c.residuals = PredictLevel(spec.level, spec.version, values);
  }
  return c;
}

void WriteParams(BitStream& out, const LegacyStreamLayout& spec, const DelayParams& p) {
  const int countBits = spec.version < 3320 ? 4 : 3;
  const int delayBits = (spec.version >= 3320 && spec.version < 3600) ? 5 : 6;
  out.Bits(static_cast<uint32_t>(p.count), countBits);
  for (int k = 0; k <= p.count; ++k) {
    out.Bits(static_cast<uint32_t>(p.a[k]), delayBits);
    out.Bits(static_cast<uint32_t>(p.b[k]), delayBits);
  }
}

void BigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// A frame before entropy coding.
struct PlainFrame {
  uint32_t checkWord = 0;  // as stored in the leading word(s)
  uint32_t special = 0;
  bool writeSpecial = false;
  bool silent = false;  // no body at all
  std::vector<ChannelCode> channels;
};

}  // namespace

LegacyStream WriteLegacyStream(const LegacyStreamLayout& spec, const Values& c0In,
                               const Values& c1In) {
  // Works in three passes: every frame is turned into residuals and a check word, the bodies are
  // then laid out as the version demands, and the header comes last because its seek tables need
  // the body positions.
  LegacyStream s;
  const int32_t n = static_cast<int32_t>(c0In.size());
  const int32_t bpf = LegacyBlocksPerFrame(spec.version, spec.level);
  const int32_t frames = n == 0 ? 0 : (n + bpf - 1) / bpf;
  s.blocksPerFrame = bpf;
  s.totalFrames = frames;
  s.totalBlocks = n;
  s.blockAlign = spec.channels * spec.bits / 8;
  const bool stereo = spec.channels == 2;
  const bool specialWord = spec.crc && spec.version > 3820;
  Rng rng{{spec.seed}};

  std::vector<PlainFrame> plain(static_cast<size_t>(frames));
  for (int32_t f = 0; f < frames; ++f) {
    const auto from = static_cast<size_t>(f) * static_cast<size_t>(bpf);
    const size_t count = std::min<size_t>(static_cast<size_t>(bpf), c0In.size() - from);
    Values x(count), y(count, 0);
    for (size_t i = 0; i < count; ++i) {
      if (stereo) {
        // The second channel becomes a difference and the first a midpoint. The same truncating
        // division undoes it exactly: 10 and 5 give y = -5 and x = 8, and back 8 + 2 = 10, 10 - 5
        // = 5.
        y[i] = c1In[from + i] - c0In[from + i];
        x[i] = c0In[from + i] + y[i] / 2;
      } else {
        x[i] = c0In[from + i];
      }
    }
    PlainFrame& pf = plain[static_cast<size_t>(f)];
    const bool xZero = std::all_of(x.begin(), x.end(), [](int32_t v) { return v == 0; });
    const bool yZero = std::all_of(y.begin(), y.end(), [](int32_t v) { return v == 0; });
    // A forced code of 0 or more replaces the one derived from the samples, even when the channels
    // do not fit it; -1 means none.
    const int64_t forced =
        static_cast<size_t>(f) < spec.forcedSpecial.size() ? spec.forcedSpecial[f] : -1;
    if (specialWord && forced >= 0) {
      pf.special = static_cast<uint32_t>(forced);
    } else if (specialWord && spec.specialCodes) {
      if (stereo) {
        pf.special = xZero && yZero ? 0x3u : (yZero ? 0x4u : 0u);
      } else {
        pf.special = xZero ? 0x1u : 0u;
      }
    }
    pf.writeSpecial = pf.special != 0;
    // What the decoder will hold: special codes zero whole channels.
    bool decodeX = true, decodeY = stereo;
    if (stereo && (pf.special & 0x3u) == 0x3u) decodeX = decodeY = false;
    if (stereo && (pf.special & 0x4u)) decodeY = false;
    if (!stereo && (pf.special & 0x1u)) decodeX = false;
    // Zeroing comes before the PCM and the check word are made, so both describe what the code
    // yields, not the input. A forced 0x4 on 10 and 5 gives 8 in both channels.
    if (!decodeX) std::fill(x.begin(), x.end(), 0);
    if (!decodeY) std::fill(y.begin(), y.end(), 0);
    Values e0(count), e1(count);
    for (size_t i = 0; i < count; ++i) {
      e0[i] = x[i] - y[i] / 2;
      e1[i] = e0[i] + y[i];
    }
    const std::vector<uint8_t> pcm =
        ExpectedPcm(spec.version, spec.channels, spec.bits, e0, e1, 0, count);
    s.pcm.insert(s.pcm.end(), pcm.begin(), pcm.end());
    if (spec.crc) {
      const uint32_t crc = BitwiseCrc32(pcm);
      // Above 3820 the CRC loses its lowest bit to make room for a top bit that announces the
      // special word.
      pf.checkWord = spec.version > 3820 ? (crc >> 1) | (pf.writeSpecial ? 0x80000000u : 0u) : crc;
    } else {
      pf.checkWord = Magnitudes(e0, e1, spec.channels);
      // A zero check word makes a silent frame; nothing else is stored.
      pf.silent = pf.checkWord == 0;
    }
    if (pf.silent) continue;
    if (decodeX) pf.channels.push_back(CodeChannel(spec, x, rng));
    if (decodeY) pf.channels.push_back(CodeChannel(spec, y, rng));
  }

  // Frame bodies in the logical bit order, with their start positions.
  BitStream body;
  if (spec.version < 3900) {
    for (const PlainFrame& pf : plain) {
      // Frames up to 3800 follow each other without a gap and may start at any bit, which is why
      // those versions need the bit table below.
      if (spec.version > 3800) body.AlignToByte();
      s.frameBits.push_back(body.BitCount());
      if (spec.crc) {
        body.Bits(pf.checkWord, 32);
        if (pf.writeSpecial) body.Bits(pf.special, 32);
      } else {
        WriteUnaryValue(body, pf.checkWord, 30);
      }
      for (const ChannelCode& c : pf.channels) {
        if (c.hasParams) WriteParams(body, spec, c.params);
        if (spec.version < 3860) {
          WriteArrayCode(body, c.residuals);
        } else {
          WriteRunningCode(body, c.residuals, spec.version > 3880);
        }
      }
    }
  } else if (spec.crc) {
    // Range-coded segments overlap what follows them by two bytes, so the
    // frames are built from the last one back.
    std::vector<std::vector<uint8_t>> bytes(plain.size());
    uint16_t follow = 0;
    bool lastSegmentEnds = true;  // only the last frame's final segment keeps its tail
    for (size_t f = plain.size(); f-- > 0;) {
      const PlainFrame& pf = plain[f];
      std::vector<uint8_t> head;
      BigEndian32(head, pf.checkWord);
      if (pf.writeSpecial) BigEndian32(head, pf.special);
      std::vector<std::vector<uint8_t>> segments(pf.channels.size());
      for (size_t c = pf.channels.size(); c-- > 0;) {
        segments[c] = RangeCodeArray(pf.channels[c].residuals, spec.version, follow);
        // Going backwards, each segment needs the first two bytes of its successor: the next
        // channel's segment or, for the last channel, the head of the next frame.
        follow = static_cast<uint16_t>((segments[c][0] << 8) | segments[c][1]);
      }
      std::vector<uint8_t>& out = bytes[f];
      out = head;
      for (size_t c = 0; c < segments.size(); ++c) {
        const bool keepTail = lastSegmentEnds && c + 1 == segments.size();
        // Nothing is lost by dropping the tail, since the bytes appended next are the same two.
        out.insert(out.end(), segments[c].begin(), segments[c].end() - (keepTail ? 0 : 2));
      }
      lastSegmentEnds = false;
      follow = static_cast<uint16_t>((head[0] << 8) | head[1]);
    }
    for (const auto& b : bytes) {
      s.frameBits.push_back(body.BitCount());
      body.Bytes(b, b.size());
    }
  } else {
    // Without a CRC these versions read no bits at all: every frame is silent.
    for (int32_t f = 0; f < frames; ++f) s.frameBits.push_back(0);
    std::fill(s.pcm.begin(), s.pcm.end(), static_cast<uint8_t>(spec.bits == 8 ? 128 : 0));
  }

  // Header and tables.
  ByteWriter w;
  w.Fill(0xA5, spec.prefixBytes);
  LegacyHeaderLayout h;
  h.version = static_cast<uint16_t>(spec.version);
  h.compressionLevel = static_cast<uint16_t>(spec.level);
  uint16_t flags = 0;
  if (spec.bits == 8) flags |= 0x1;
  if (spec.bits == 24) flags |= 0x8;
  if (spec.crc) flags |= 0x2;
  if (spec.peakLevel) flags |= 0x4;
  if (spec.seekElements) flags |= 0x10;
  if (!spec.storeWavHeader) flags |= 0x20;
  h.formatFlags = flags;
  h.channels = static_cast<uint16_t>(spec.channels);
  h.sampleRate = static_cast<uint32_t>(spec.sampleRate);
  h.totalFrames = static_cast<uint32_t>(frames);
  h.finalFrameBlocks = static_cast<uint32_t>(frames == 0 ? 0 : n - (frames - 1) * bpf);
  h.peakLevel = 12345;
  if (spec.storeWavHeader) {
    h.wavHeader.assign(44, 0);
    std::memcpy(h.wavHeader.data(), "RIFF", 4);
  }
  const bool bitTable = spec.version <= 3800;
  // Seek entries count from the header's start, without the prefix but with the tables themselves,
  // so this size must be known before they are filled. A frame takes 4 bytes, plus 1 for its bit
  // entry.
  const size_t headerBytes = 32 + (spec.peakLevel ? 4 : 0) + (spec.seekElements ? 4 : 0) +
                             h.wavHeader.size() + static_cast<size_t>(frames) * (bitTable ? 5 : 4);
  for (uint64_t p : s.frameBits) {
    if (bitTable) {
      // Names the 32-bit word a frame starts in and the bit within it, counted from the word's
      // top: position 1000 is 124 bytes on, bit 8.
      h.seekByteTable.push_back(static_cast<uint32_t>(headerBytes + 4 * (p / 32)));
      h.seekBitTable.push_back(static_cast<uint8_t>(p % 32));
    } else {
      h.seekByteTable.push_back(static_cast<uint32_t>(headerBytes + p / 8));
    }
  }
  WriteLegacyHeader(w, h);
  EXPECT_EQ(w.Size(), spec.prefixBytes + headerBytes);
  s.firstFrameOffset = w.Size();
  w.Bytes(body.Stored());
  s.bytes = w.Take();
  return s;
}

}  // namespace ape::test
