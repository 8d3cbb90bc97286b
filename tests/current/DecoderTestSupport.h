// Helpers for the whole-stream tests of the current decoder: synthetic audio
// (music-like, silent, pseudo-stereo and one-channel-silent stretches),
// streams from our own encoder, decoders on streams in memory, and hand-laid
// frame data for the cases an encoder would not write.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/BlockDecoder.h"
#include "tests/support/MemoryStreamIo.h"

namespace ape {
// Codes in test failures as their number and text.
inline void PrintTo(ErrorCode code, std::ostream* os) {
  *os << ToInt(code) << " (" << ErrorText(code) << ")";
}
}  // namespace ape

namespace ape::test {

enum class Content {
  Mixed,         // stretches of every kind below, in turn
  Music,         // sines and noise, near full scale at times
  Silent,        // all zeros
  PseudoStereo,  // both channels equal
  AntiPhase,     // second channel the negation of the first: first decoded channel zero
  Noise,         // full-scale noise
};

// Interleaved PCM as WAV stores it (8-bit unsigned, little-endian otherwise).
// Mixed switches kind every `stretch` blocks.
std::vector<uint8_t> MakePcm(const enc::PcmFormat& format, int32_t blocks, Content content,
                             uint32_t seed, int32_t stretch = 1000);

std::vector<uint8_t> Encode(const enc::PcmFormat& format, const std::vector<uint8_t>& pcm,
                            int32_t version, int32_t level, int32_t blocksPerFrame = 0);

// A decoder over bytes held by the object; null decoder (and the reason in
// error) when the source or the decoder refused.
struct OpenStream {
  OpenStream(std::vector<uint8_t> bytes, int32_t start = -1, int32_t finish = -1);
  MemoryStreamIo io;
  ErrorCode error = ErrorCode::Ok;
  std::unique_ptr<BlockDecoder> decoder;
};

// Everything the decoder delivers, in GetData calls of the given sizes in
// turn; worst is the first nonzero code met.
struct Decoded {
  std::vector<uint8_t> pcm;
  ErrorCode worst = ErrorCode::Ok;
};
Decoded DecodeAll(BlockDecoder& decoder, const std::vector<int32_t>& chunks = {4096});

// Frame data in reading order, written as the stream stores it (bytes 3, 2,
// 1, 0 of each group of four, counted from the first frame).
std::vector<uint8_t> StoredOrder(std::vector<uint8_t> reading);

// A current-layout stream (version 3980 and later) around hand-laid frames:
// frames[i] is frame i's data in reading order; the seek table follows the
// frame lengths.
struct HandStream {
  int32_t version = 3990;
  int32_t level = 2000;
  int32_t channels = 2;
  int32_t bits = 16;
  int32_t blocksPerFrame = 1;
  int32_t finalFrameBlocks = 1;
  std::vector<std::vector<uint8_t>> frames;
};
std::vector<uint8_t> BuildHandStream(const HandStream& spec);

// The reading-order bytes of a 32-bit raw word.
void PutWord(std::vector<uint8_t>& v, uint32_t word);
// The stored 31-bit CRC of the given PCM bytes.
uint32_t StoredCrc(const std::vector<uint8_t>& pcm);

std::string Describe(const enc::PcmFormat& format, int32_t version, int32_t level);

}  // namespace ape::test
