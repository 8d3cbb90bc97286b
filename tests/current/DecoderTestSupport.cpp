// Synthetic audio, encoding and decoding helpers for the decoder tests.
#include "tests/current/DecoderTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/current/SampleAssembler.h"
#include "tests/support/StreamWriter.h"

namespace ape::test {

namespace {

// Eight-bit samples are stored unsigned around 128, wider ones as little-endian two's complement.
// Going through uint32_t keeps the wrap and the shifts well defined for negatives: -1 becomes 7F
// at 8 bits and FF FF at 16.
void PutSample(std::vector<uint8_t>& out, int32_t bits, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  if (bits == 8) {
    out.push_back(static_cast<uint8_t>(u + 128u));
  } else {
    for (int32_t i = 0; i < bits / 8; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
}

// Mixed is resolved here, block by block, so MakePcm's switch gets a concrete kind. With a stretch
// of 700, blocks 0 to 699 are Music, 700 to 1399 Silent, and block 4200 starts the cycle again.
// The stretch must not be zero.
Content KindAt(Content content, int32_t block, int32_t stretch) {
  if (content != Content::Mixed) return content;
  static const Content order[] = {Content::Music, Content::Silent,    Content::PseudoStereo,
                                  Content::Music, Content::AntiPhase, Content::Noise};
  return order[(block / stretch) % 6];
}

}  // namespace

std::vector<uint8_t> MakePcm(const enc::PcmFormat& format, int32_t blocks, Content content,
                             uint32_t seed, int32_t stretch) {
  std::mt19937 rng(seed);
  const int32_t bits = format.bitsPerSample;
  // The largest positive sample, 32767 at 16 bits. Scaling by it on both sides never yields
  // -32768, so negating a sample always stays in range.
  const double full = std::ldexp(1.0, bits - 1) - 1.0;
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(blocks) * format.channels * (bits / 8));
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int32_t b = 0; b < blocks; ++b) {
    const Content kind = KindAt(content, b, stretch);
    const double t = b / 44100.0;
    // Slow swells up to full scale, so the filters meet saturation too.
    const double envelope = 0.55 + 0.45 * std::sin(2 * M_PI * 0.7 * t);
    double left = 0, right = 0;
    switch (kind) {
      case Content::Music:
      case Content::PseudoStereo:
      case Content::AntiPhase:
        left = envelope * (0.5 * std::sin(2 * M_PI * 220 * t) + 0.3 * std::sin(2 * M_PI * 331 * t) +
                           0.1 * std::sin(2 * M_PI * 1750 * t)) +
               0.02 * noise(rng);
        right = envelope * (0.4 * std::sin(2 * M_PI * 220 * t + 0.5) +
                            0.35 * std::sin(2 * M_PI * 497 * t)) +
                0.02 * noise(rng);
        // Right is replaced only after both noise draws, so these kinds use up the generator
        // exactly as Music does.
        if (kind == Content::PseudoStereo) right = left;
        if (kind == Content::AntiPhase) right = -left;
        break;
      case Content::Noise:
        left = std::uniform_real_distribution<double>(-1, 1)(rng);
        right = std::uniform_real_distribution<double>(-1, 1)(rng);
        break;
      case Content::Silent:
      case Content::Mixed:
        break;
    }
    // The tones alone can reach 0.9 of full scale and the Gaussian noise has no bound, so the sum
    // must be clamped before it is scaled.
    auto quantise = [&](double v) {
      return static_cast<int32_t>(std::lround(std::clamp(v, -1.0, 1.0) * full));
    };
    const int32_t l = quantise(left);
    PutSample(out, bits, l);
    // Mono keeps only the left channel. For AntiPhase the quantised left is negated, so the two
    // samples sum to exactly zero.
    if (format.channels == 2)
      PutSample(out, bits, kind == Content::AntiPhase ? -l : quantise(right));
  }
  return out;
}

std::vector<uint8_t> Encode(const enc::PcmFormat& format, const std::vector<uint8_t>& pcm,
                            int32_t version, int32_t level, int32_t blocksPerFrame) {
  enc::EncodeOptions options;
  options.version = version;
  options.level = level;
  options.blocksPerFrame = blocksPerFrame;
  std::vector<uint8_t> out;
  const ErrorCode rc = enc::EncodeToMemory(format, pcm.data(), pcm.size(), options, &out);
  EXPECT_EQ(rc, ErrorCode::Ok) << Describe(format, version, level);
  return out;
}

// The source reads through a pointer to the io member, so the stream must outlive the decoder. A
// source that fails to open is deleted here; otherwise it is handed to the factory and not touched
// again.
OpenStream::OpenStream(std::vector<uint8_t> bytes, int32_t start, int32_t finish)
    : io(std::move(bytes)) {
  auto* source = new ApeSource(&error, &io);
  if (error != ErrorCode::Ok) {
    delete source;
    return;
  }
  decoder = CreateBlockDecoder(source, start, finish, &error);
}

// Request sizes are taken from chunks in rotation, so the list must not be empty. Only a call that
// delivers no blocks ends the loop: an error is noted and decoding goes on, which collects the
// silence of corrupt frames too.
Decoded DecodeAll(BlockDecoder& decoder, const std::vector<int32_t>& chunks) {
  Decoded d;
  const auto align = static_cast<size_t>(decoder.GetInfo(InfoKey::BlockAlign));
  std::vector<uint8_t> buffer;
  for (size_t call = 0;; ++call) {
    const int32_t want = chunks[call % chunks.size()];
    buffer.assign(static_cast<size_t>(want) * align, 0);
    // Stays negative if a call returns without setting the count, which ends the loop.
    int32_t got = -1;
    const ErrorCode rc = decoder.GetData(buffer.data(), want, &got);
    // Keeps the first failure; later codes do not replace it.
    if (rc != ErrorCode::Ok && d.worst == ErrorCode::Ok) d.worst = rc;
    if (got <= 0) break;
    d.pcm.insert(d.pcm.end(), buffer.begin(), buffer.begin() + static_cast<size_t>(got) * align);
  }
  return d;
}

// Mirrors each group of four bytes after padding with zeros: 1 2 3 4 5 becomes 4 3 2 1 0 0 0 5.
std::vector<uint8_t> StoredOrder(std::vector<uint8_t> reading) {
  while (reading.size() % 4 != 0) reading.push_back(0);
  std::vector<uint8_t> stored(reading.size());
  for (size_t i = 0; i < reading.size(); ++i) {
    stored[i] = reading[(i & ~size_t{3}) + 3 - (i & 3)];
  }
  return stored;
}

// Frames are joined in reading order and swapped once as a whole, because a frame of 13 bytes
// leaves the next one starting inside a word. Swapping or padding them singly would break that.
std::vector<uint8_t> BuildHandStream(const HandStream& spec) {
  CurrentHeaderLayout h;
  h.version = static_cast<uint16_t>(spec.version);
  h.compressionLevel = static_cast<uint16_t>(spec.level);
  h.formatFlags = 0x20;  // no stored WAV header
  h.blocksPerFrame = static_cast<uint32_t>(spec.blocksPerFrame);
  h.finalFrameBlocks = static_cast<uint32_t>(spec.finalFrameBlocks);
  h.totalFrames = static_cast<uint32_t>(spec.frames.size());
  h.bitsPerSample = static_cast<uint16_t>(spec.bits);
  h.channels = static_cast<uint16_t>(spec.channels);
  // Frame data follows 76 header bytes and four per seek entry, always a multiple of four, so the
  // swapped groups line up with the stream's words. Frames of 14, 13 and 13 bytes get offsets 88,
  // 102 and 115, counted in reading order.
  uint32_t offset = 52 + 24 + 4 * static_cast<uint32_t>(spec.frames.size());
  std::vector<uint8_t> reading;
  for (const auto& frame : spec.frames) {
    h.seekTable.push_back(offset);
    offset += static_cast<uint32_t>(frame.size());
    reading.insert(reading.end(), frame.begin(), frame.end());
  }
  ByteWriter w;
  WriteCurrentHeader(w, h);
  w.Bytes(StoredOrder(reading));
  w.Zeros(64);
  return w.Take();
}

// Most significant byte first, which is reading order; StoredOrder later turns it round.
void PutWord(std::vector<uint8_t>& v, uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<uint8_t>(word >> shift));
}

// The shift drops the lowest bit and leaves the top one clear, free for the flag a frame's first
// word carries there.
uint32_t StoredCrc(const std::vector<uint8_t>& pcm) {
  return (Crc32Update(0xFFFFFFFFu, pcm.data(), pcm.size()) ^ 0xFFFFFFFFu) >> 1;
}

std::string Describe(const enc::PcmFormat& format, int32_t version, int32_t level) {
  return "v" + std::to_string(version) + " level " + std::to_string(level) + " " +
         std::to_string(format.channels) + "ch " + std::to_string(format.bitsPerSample) + "-bit";
}

}  // namespace ape::test
