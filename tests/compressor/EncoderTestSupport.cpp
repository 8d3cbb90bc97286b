// PCM makers and the whole-stream decode used by the compressor tests.
#include "tests/compressor/EncoderTestSupport.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "tests/support/MemoryStreamIo.h"
#include "tests/support/Xorshift32.h"

namespace ape::enc::test {

namespace {

using Random = ape::test::Xorshift32;

// Bytes go out low first, and negative values keep their two's complement form: -2 at 16 bits
// becomes FE FF. At 8 bits the offset of 128 maps -128..127 to 0..255. Any width other than 8 or
// 16 is written as three bytes.
void Put(std::vector<uint8_t>& out, int32_t v, int32_t bits) {
  if (bits == 8) {
    out.push_back(static_cast<uint8_t>(v + 128));
  } else if (bits == 16) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  } else {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v >> 16));
  }
}

}  // namespace

std::string SignalName(Signal s) {
  switch (s) {
    case Signal::Mixed:
      return "Mixed";
    case Signal::Noise:
      return "Noise";
    case Signal::Silence:
      return "Silence";
    case Signal::SameChannels:
      return "SameChannels";
    case Signal::Square:
      return "Square";
    case Signal::Extremes:
      return "Extremes";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new signal has no name here.
  return "?";
}

std::vector<uint8_t> MakePcm(const PcmFormat& format, int32_t blocks, Signal signal,
                             uint32_t seed) {
  const int32_t bits = format.bitsPerSample;
  // At 16 bits this gives hi = 32767 and lo = -32768.
  const int32_t hi = (1 << (bits - 1)) - 1;
  const int32_t lo = -hi - 1;
  // The product wraps modulo 2^32. The added 1 lets seed 0 start from 1, since a xorshift state of
  // 0 would stay 0.
  Random rng{seed * 2654435761u + 1u};
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(blocks) * static_cast<size_t>(format.channels * bits / 8));
  for (int32_t i = 0; i < blocks; ++i) {
    // Two slots, so format.channels must not exceed 2.
    int32_t v[2] = {0, 0};
    for (int32_t c = 0; c < format.channels; ++c) {
      switch (signal) {
        case Signal::Noise:
          v[c] = rng.In(lo, hi);
          break;
        case Signal::Silence:
          v[c] = 0;
          break;
        case Signal::Square:
          // Half periods of 37 blocks on channel 0 and 48 on channel 1 let the edges drift apart.
          // Both channels start at lo.
          v[c] = ((i / (37 + 11 * c)) & 1) != 0 ? hi : lo;
          break;
        case Signal::Extremes: {
          const int32_t pick[4] = {lo, hi, lo + 1, 0};
          v[c] = pick[rng.Next() & 3];
          break;
        }
        case Signal::SameChannels:
        case Signal::Mixed: {
          // Tones in the first stretch, then noise, a silent run, a loud
          // square and tones with a noise floor; the channels differ unless
          // asked to be equal.
          const int32_t part = (i * 8) / (blocks > 0 ? blocks : 1);
          // The rate is fixed, so format.sampleRate has no influence on the samples.
          const double t = static_cast<double>(i) / 44100.0;
          const double tone = 0.6 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t) +
                              0.3 * std::sin(2 * M_PI * 3131.0 * t);
          int32_t x;
          if (part == 2) {
            x = rng.In(lo, hi);
          } else if (part == 4) {
            x = 0;
          } else if (part == 5) {
            x = ((i / 23) & 1) != 0 ? hi : lo;
          } else {
            x = static_cast<int32_t>(tone * hi) + rng.In(-3, 3);
          }
          v[c] = x < lo ? lo : (x > hi ? hi : x);
          // Channel 1 is computed in full before it is overwritten, so it draws the same random
          // numbers as in Mixed. For one seed, channel 0 is therefore identical in both signals.
          if (signal == Signal::SameChannels && c == 1) v[1] = v[0];
          break;
        }
      }
    }
    for (int32_t c = 0; c < format.channels; ++c) Put(out, v[c], bits);
  }
  return out;
}

Decoded DecodeAll(const std::vector<uint8_t>& stream) {
  Decoded d;
  // Declared before the decoder so that it is destroyed after it; the source reads through this
  // pointer.
  ape::test::MemoryStreamIo io(stream);
  ErrorCode rc = ErrorCode::Ok;
  // Deleted here only if construction reports an error. Later the pointer goes to
  // CreateBlockDecoder, and this function relies on that call to take it over, even when it
  // answers null.
  auto* source = new ApeSource(&rc, &io);
  if (rc != ErrorCode::Ok) {
    delete source;
    d.openError = rc;
    return d;
  }
  const SourceFacts& f = source->Facts();
  d.facts.fileVersion = f.fileVersion;
  d.facts.compressionLevel = f.compressionLevel;
  d.facts.formatFlags = f.formatFlags;
  d.facts.totalFrames = f.totalFrames;
  d.facts.blocksPerFrame = f.blocksPerFrame;
  d.facts.finalFrameBlocks = f.finalFrameBlocks;
  d.facts.channels = f.channels;
  d.facts.sampleRate = f.sampleRate;
  d.facts.bitsPerSample = f.bitsPerSample;
  d.facts.blockAlign = f.blockAlign;
  d.facts.totalBlocks = f.totalBlocks;
  d.facts.wavHeaderBytes = f.wavHeaderBytes;
  d.facts.wavTerminatingBytes = f.wavTerminatingBytes;
  d.facts.seekTableElements = f.seekTableElements;
  d.facts.seekByteTable = f.seekByteTable;
  d.facts.wavHeaderData = f.wavHeaderData;
  const int32_t blockAlign = f.blockAlign;
  // A negative length counts as 0; cast directly to size_t it would ask for a huge buffer.
  d.wavHeader.resize(static_cast<size_t>(f.wavHeaderBytes > 0 ? f.wavHeaderBytes : 0));
  if (source->GetInfo(InfoKey::WavHeaderData, reinterpret_cast<intptr_t>(d.wavHeader.data()),
                      static_cast<intptr_t>(d.wavHeader.size())) != 0) {
    // A refused request leaves the vector empty rather than full of zeros.
    d.wavHeader.clear();
  }
  d.wavTerminating.resize(
      static_cast<size_t>(f.wavTerminatingBytes > 0 ? f.wavTerminatingBytes : 0));
  if (source->GetInfo(InfoKey::WavTerminatingData,
                      reinterpret_cast<intptr_t>(d.wavTerminating.data()),
                      static_cast<intptr_t>(d.wavTerminating.size())) != 0) {
    d.wavTerminating.clear();
  }
  std::unique_ptr<BlockDecoder> decoder = CreateBlockDecoder(source, -1, -1, &rc);
  if (!decoder) {
    // A null decoder with rc still Ok becomes Failed, so openError is never Ok when there was no
    // decoder.
    d.openError = rc == ErrorCode::Ok ? ErrorCode::Failed : rc;
    return d;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(4096 * blockAlign));
  for (;;) {
    int32_t got = 0;
    rc = decoder->GetData(buffer.data(), 4096, &got);
    // An error does not end the loop; only a call that yields no blocks does. Blocks delivered
    // along with or after an error still reach pcm, and later errors do not replace the first.
    if (rc != ErrorCode::Ok && d.dataError == ErrorCode::Ok) d.dataError = rc;
    if (got <= 0) break;
    d.pcm.insert(d.pcm.end(), buffer.begin(), buffer.begin() + got * blockAlign);
  }
  return d;
}

int32_t FirstBadSeek(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& pcm,
                     const std::vector<int32_t>& blocks, int32_t run) {
  ape::test::MemoryStreamIo io(stream);
  ErrorCode rc = ErrorCode::Ok;
  auto* source = new ApeSource(&rc, &io);
  if (rc != ErrorCode::Ok) {
    delete source;
    // A stream that cannot be opened counts as a failure at the first listed block, or 0 for an
    // empty list, so -1 always means that the decoder was created.
    return blocks.empty() ? 0 : blocks[0];
  }
  const int32_t blockAlign = source->Facts().blockAlign;
  std::unique_ptr<BlockDecoder> decoder = CreateBlockDecoder(source, -1, -1, &rc);
  if (!decoder) return blocks.empty() ? 0 : blocks[0];
  std::vector<uint8_t> buffer(static_cast<size_t>(run * blockAlign));
  // One decoder serves the whole list, so each seek starts from where the previous read stopped,
  // and the order of blocks decides which jumps are tested.
  for (int32_t block : blocks) {
    int32_t got = 0;
    if (decoder->Seek(block) != ErrorCode::Ok ||
        decoder->GetData(buffer.data(), run, &got) != ErrorCode::Ok) {
      return block;
    }
    const auto offset = static_cast<size_t>(block) * static_cast<size_t>(blockAlign);
    const auto bytes = static_cast<size_t>(got) * static_cast<size_t>(blockAlign);
    // Near the end fewer than run blocks remain: with 1000 blocks of 4 bytes, block 900 and run
    // 200, 400 bytes are expected. A block must not lie past the end of pcm, or the unsigned
    // subtraction wraps.
    const size_t expected = std::min(pcm.size() - offset, static_cast<size_t>(run * blockAlign));
    // The length is compared first, so std::equal does not run past the end of pcm, and a short
    // read counts as a mismatch.
    if (bytes != expected || !std::equal(buffer.begin(), buffer.begin() + static_cast<long>(bytes),
                                         pcm.begin() + static_cast<long>(offset))) {
      return block;
    }
  }
  return -1;
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset) {
  // Answers 0 when fewer than four bytes remain, which a caller cannot tell from a stored 0.
  if (offset + 4 > bytes.size()) return 0;
  // Each byte is widened before its shift; as a promoted int, a top byte of 128 or more would run
  // into the sign bit.
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace ape::enc::test
