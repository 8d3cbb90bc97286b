// Unary-prefix codes of the oldest streams: the array code with its sliding
// window of 64 values and the running code with its optional escape.
#include "decoder/legacy/LegacyBitReader.h"

#include <algorithm>

namespace ape {

namespace {

constexpr int32_t BitLength(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

// Array-code window bounds: lowK[k] = 0 for k = 0, else 2^(k+6); highK[k] =
// 2^(k+7). The stored tables end at k = 25 and 24; their formulas continue
// to 2^32 at k = 25, which a 32-bit sum never reaches, so k stays in 0..25.
constexpr uint64_t LowK(int32_t k) { return k == 0 ? 0 : uint64_t{1} << (k + 6); }
constexpr uint64_t HighK(int32_t k) { return uint64_t{1} << (k + 7); }

// Running-code thresholds (the range decoder's KThresholds, 2^(k+4) from
// k = 1); beyond the stored 28 entries the formula exceeds any 32-bit sum.
constexpr uint64_t Threshold(int32_t k) { return k == 0 ? 0 : uint64_t{1} << std::min(k + 4, 40); }

// Odd values are positive, even ones zero or negative.
constexpr int32_t FoldSigned(uint32_t v) {
  const int32_t s = static_cast<int32_t>(v);
  return (v & 1u) ? (s >> 1) + 1 : -(s >> 1);
}
constexpr int32_t FoldUnsigned(uint32_t v) {
  return static_cast<int32_t>((v & 1u) ? (v >> 1) + 1u : 0u - (v >> 1));
}

constexpr int64_t kMaxBufferBytes = int64_t{1} << 26;

}  // namespace

int32_t LegacyBitReader::BufferBytesFor(int32_t version, int64_t blocksPerFrame) {
  if (version > 3890) return 262144;
  if (version > 3880) return 65536;
  if (blocksPerFrame < 0) return 0;
  const int64_t need = blocksPerFrame * 50 / 8;
  int64_t size = 262144;
  while (size < need && size <= kMaxBufferBytes) size <<= 1;
  return size > kMaxBufferBytes ? 0 : static_cast<int32_t>(size);
}

LegacyBitReader::LegacyBitReader(InfoProvider* infoSource, int32_t version, ErrorCode* errorOut) {
  ErrorCode rc = ErrorCode::BadSetup;
  if (infoSource != nullptr) {
    // -1 is the answer of a provider that has no stream.
    const intptr_t stream = infoSource->GetInfo(InfoKey::IoSource);
    auto* io = stream == -1 ? nullptr : reinterpret_cast<StreamIo*>(stream);
    const int64_t bpf = version <= 3880 ? infoSource->GetInfo(InfoKey::BlocksPerFrame) : 0;
    int32_t bytes = BufferBytesFor(version, bpf);
    // A stream shorter than the buffer needs no more than itself and the
    // running code's margin: every frame's bits are in the buffer at once.
    const int64_t streamBytes = io != nullptr ? io->Size() : -1;
    if (version <= 3880 && streamBytes >= 0 && streamBytes < bytes) {
      int32_t fits = 65536;
      while (fits < bytes && fits < streamBytes + 16384 + 4) fits <<= 1;
      bytes = fits;
    }
    rc = bytes > 0 ? Attach(io, bytes, version) : ErrorCode::BadSetup;
    if (rc == ErrorCode::Ok) {
      const uint32_t margin = version <= 3880 ? 131072u : 512u;
      refillLimit_ = bufferBits_ - margin;
    }
  }
  if (errorOut) *errorOut = rc;
}

LegacyBitReader::~LegacyBitReader() = default;

uint32_t LegacyBitReader::UnaryPrefix() {
  if (damaged_) return 0;
  uint32_t q = 0;
  bool refilled = false;
  for (;;) {
    if (bitIndex_ >= bufferBits_) {
      // A prefix may straddle the end of what is buffered once; a prefix
      // longer than a whole buffer is damage.
      if (refilled || !buffer_ || bitIndex_ > bufferBits_) {
        damaged_ = true;
        return q;
      }
      // Past the end of the stream nothing new arrives and the prefix cannot end.
      const int64_t before = io_->Tell();
      (void)Refill();
      refilled = true;
      if (io_->Tell() == before) {
        damaged_ = true;
        return q;
      }
      continue;
    }
    const uint32_t w = Peek32(bitIndex_);
    if (w != 0) {
      // Bits past the buffer read as zero, so this 1 bit lies inside it.
      const auto zeros = static_cast<uint32_t>(__builtin_clz(w));
      q += zeros;
      bitIndex_ += zeros + 1;
      return q;
    }
    // Zeros up to the next word boundary, then whole zero words at once.
    uint32_t word = (bitIndex_ >> 5) + 1;
    const auto words = static_cast<uint32_t>(bufferWords_);
    while (word < words && buffer_[word] == 0) ++word;
    const uint32_t next = std::min(word << 5, bufferBits_);
    q += next - bitIndex_;
    bitIndex_ = next;
  }
}

uint32_t LegacyBitReader::TakeBits(uint32_t count) {
  if (damaged_) return 0;
  if (bitIndex_ + count > bufferBits_) {
    if (bitIndex_ <= bufferBits_) (void)Refill();
    if (bitIndex_ + count > bufferBits_) {
      damaged_ = true;
      return 0;
    }
  }
  const uint32_t v = Peek32(bitIndex_) >> (32 - count);
  bitIndex_ += count;
  return v;
}

uint32_t LegacyBitReader::DecodeRaw(int32_t mode, int32_t param) {
  switch (mode) {
    case 0:
      return ReadBits(32);
    case 1: {
      if (param < 0 || param > 31) {
        damaged_ = true;
        return 0;
      }
      const uint32_t q = UnaryPrefix();
      if (param == 0) return q;
      return (q << param) | ReadBits(param);
    }
    case 2:
      return ReadBits(param);
    default:
      return 0;
  }
}

void LegacyBitReader::DecodeArray(int32_t* values, int32_t count, int32_t frameBytes) {
  if (values == nullptr || count <= 0 || !buffer_) return;
  if (version_ < 3860) {
    DecodeArrayCode(values, count, frameBytes);
  } else if (version_ <= 3890) {
    DecodeRunningCode(values, count, version_ > 3880);
  } else {
    // No code of these versions: the frame is damaged, and its arrays are
    // left defined for the checks that follow.
    std::fill(values, values + count, 0);
    damaged_ = true;
  }
}

void LegacyBitReader::DecodeArrayCode(int32_t* values, int32_t count, int32_t frameBytes) {
  auto* v = reinterpret_cast<uint32_t*>(values);
  const int64_t needed = frameBytes > 0 ? int64_t{frameBytes} * 8 + 32 : int64_t{count} * 50;
  if (needed > int64_t{bufferWords_} * 32 - int64_t{bitIndex_}) (void)Refill();

  // One value: unary prefix, then k raw bits.
  auto read = [this](int32_t k) -> uint32_t {
    const auto kk = static_cast<uint32_t>(k);
    uint32_t q = 0, bits = 0, used = 0;
    if (PeekCode(kk, &q, &bits, &used)) {
      bitIndex_ += used;
      return kk == 0 ? q : (q << kk) | bits;
    }
    q = UnaryPrefix();
    return kk == 0 ? q : (q << kk) | TakeBits(kk);
  };
  const int32_t first = std::min(count, 5);
  for (int32_t i = 0; i < first; ++i) v[i] = read(10);
  if (count > 5) {
    uint32_t sum = v[0] + v[1] + v[2] + v[3] + v[4];
    int32_t k = BitLength(sum / 10);
    const int32_t head = std::min(count, 64);
    for (int32_t i = 5; i < head; ++i) {
      v[i] = read(k);
      sum += v[i];
      k = BitLength((sum / static_cast<uint32_t>(i + 1)) >> 1);
    }
    if (count > 64) {
      k = BitLength(sum >> 7);
      for (int32_t p = 0; p + 64 < count; ++p) {
        const uint32_t raw = read(k);
        v[p + 64] = raw;
        sum = sum + raw - v[p];
        values[p] = FoldSigned(v[p]);
        if (sum < LowK(k)) {
          do --k;
          while (sum < LowK(k));
        } else if (sum >= HighK(k)) {
          do ++k;
          while (sum >= HighK(k));
        }
      }
      for (int32_t i = count - 64; i < count; ++i) values[i] = FoldSigned(v[i]);
      return;
    }
  }
  for (int32_t i = 0; i < count; ++i) values[i] = FoldSigned(v[i]);
}

void LegacyBitReader::DecodeRunningCode(int32_t* values, int32_t count, bool escape) {
  k_ = 10;
  runningSum_ = 16384;
  for (int32_t i = 0; i < count; ++i) {
    if (bitIndex_ > refillLimit_) (void)Refill();
    uint32_t v = 0;
    uint32_t q = 0, bits = 0, used = 0;
    if (k_ < 32 && PeekCode(static_cast<uint32_t>(k_), &q, &bits, &used) && !(escape && q >= 16)) {
      bitIndex_ += used;
      v = k_ == 0 ? q : (q << k_) | bits;
    } else {
      q = UnaryPrefix();
      if (escape && q >= 16) {
        // q can be anything in a damaged stream; k beyond 31 ends the array.
        const uint32_t raise = q >> 4;
        k_ = raise > 8 ? 32 : k_ + static_cast<int32_t>(4 * raise);
        q &= 15u;
      }
      if (k_ > 31) damaged_ = true;
      if (damaged_) {
        std::fill(values + i, values + count, 0);
        return;
      }
      v = k_ == 0 ? q : (q << k_) | TakeBits(static_cast<uint32_t>(k_));
    }
    runningSum_ = runningSum_ + v - ((runningSum_ + 8) >> 4);
    if (runningSum_ < Threshold(k_)) {
      --k_;
    } else if (runningSum_ >= Threshold(k_ + 1)) {
      ++k_;
    }
    values[i] = FoldUnsigned(v);
  }
}

}  // namespace ape
