// Seeds for the frame targets, in their input layouts (FrameStreams.h): small
// streams of every family made by our own encoder (or the legacy test
// writer), so that mutations start from frames that decode. One seed of each
// target takes the long shape with helper threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "fuzz/FrameStreams.h"
#include "tests/legacy/LegacyWriter.h"
#include "tests/legacy/Signals.h"
#include "tests/support/MemoryStreamIo.h"

namespace fuzz {

// Builds starting inputs by working back from finished streams: PCM is synthesised and encoded,
// everything before the first frame is cut off, and the fields that the stream builders read are
// put in front. CurrentSeeds and LegacySeeds pass each input through the matching builder and
// decode the result, and they keep it only when the PCM comes back identical. A seed that cannot
// be made or checked ends the process with status 1. The writing functions at the end store each
// seed in a file of its own.
struct NamedSeed {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Appends one sample as 8-bit unsigned with an offset of 128, or as little-endian two's complement
// for wider samples. At 8 bits -100 becomes 28; at 16 bits -2 becomes the bytes FE FF. Going
// through uint32_t keeps the shifts well defined for negative values.
inline void PutPcm(std::vector<uint8_t>& out, int32_t bits, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  if (bits == 8) {
    out.push_back(static_cast<uint8_t>(u + 128u));
    return;
  }
  for (int32_t i = 0; i < bits / 8; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// First byte of each frame, from the stream's own seek table.
inline std::vector<int64_t> FrameStarts(const std::vector<uint8_t>& stream) {
  // The offsets count from the start of the stream bytes. A refused header gives an empty list,
  // which both seed makers treat as fatal.
  ape::test::MemoryStreamIo io(stream);
  ape::ErrorCode rc = ape::ErrorCode::Ok;
  ape::ApeSource source(&rc, &io);
  std::vector<int64_t> starts;
  if (rc != ape::ErrorCode::Ok) return starts;
  const auto frames = static_cast<int32_t>(source.GetInfo(ape::InfoKey::TotalFrames));
  for (int32_t f = 0; f < frames; ++f)
    starts.push_back(source.GetInfo(ape::InfoKey::SeekByte64, f));
  return starts;
}

// The whole stream decoded; false when a frame failed or the PCM differs.
inline bool DecodesTo(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& pcm) {
  ape::test::MemoryStreamIo io(stream);
  ape::ErrorCode rc = ape::ErrorCode::Ok;
  // The source is deleted here only when its own construction fails. After that it belongs to
  // CreateBlockDecoder, so the null decoder path must not delete it. io is declared first and
  // therefore outlives the decoder that reads through it.
  auto* source = new ape::ApeSource(&rc, &io);
  if (rc != ape::ErrorCode::Ok) {
    delete source;
    return false;
  }
  std::unique_ptr<ape::BlockDecoder> decoder = ape::CreateBlockDecoder(source, -1, -1, &rc);
  if (!decoder) return false;
  // The 64 spare bytes let a stream that decodes too long show itself. For 2000 bytes of 16-bit
  // stereo the request is 2064 / 4 = 516 blocks, and got must still be exactly 500.
  std::vector<uint8_t> out(pcm.size() + 64);
  const auto align = static_cast<size_t>(decoder->GetInfo(ape::InfoKey::BlockAlign));
  int32_t got = 0;
  rc = decoder->GetData(out.data(), static_cast<int32_t>(out.size() / align), &got);
  return rc == ape::ErrorCode::Ok && static_cast<size_t>(got) * align == pcm.size() &&
         std::equal(pcm.begin(), pcm.end(), out.begin()) && decoder->TakeCorruptFrames().empty();
}

// One row of the table below. The two index fields pick from kCurrentVersions and kCurrentLevels
// for the encoder, and the same four small numbers are written unchanged at the front of the seed,
// so both sides describe one stream.
struct CurrentSeedLayout {
  const char* name;
  uint8_t cpu, versionIndex, levelIndex, format;  // format: byte 3 of the layout
  uint32_t blocksPerFrame;                        // 0: the version's own
  uint32_t blocks;
};

inline std::vector<NamedSeed> CurrentSeeds() {
  // clang-format off
  const CurrentSeedLayout specs[] = {
      {"v3930-level3000-stereo", 1, 0, 2, 0x05, 0, 500},
      {"v3950-level5000-mono", 3, 2, 4, 0x01, 0, 120},
      {"v3951-level1000-8bit", 2, 3, 0, 0x00, 0, 400},
      {"v3980-level4000-8bit-stereo", 5, 5, 3, 0x04, 64, 250},
      {"v3990-level2000-stereo", 3, 7, 1, 0x05, 150, 450},
      {"v3990-level3000-scalar", 0, 7, 2, 0x05, 64, 250},
      {"v3990-level5000-24bit", 7, 7, 4, 0x02, 32, 120},
      {"v3985-level1000-tiny-frames", 1, 6, 0, 0x05, 7, 50},
      {"v3990-level2000-24bit-stereo", 3, 7, 1, 0x06, 128, 500},
      // Frames long enough to be spread over three helper threads.
      {"v3990-long-helpers", 3, 7, 1, 0xFD, 4500, 4500},
  };
  // clang-format on
  const uint8_t ops[kCurrentOps] = {0x02, 0x90, 0x04, 0xC0, 0x01, 0x81, 0x10, 0x00};
  std::vector<NamedSeed> seeds;
  for (const CurrentSeedLayout& s : specs) {
    const int32_t bits = WidthChoice(s.format);
    const int32_t channels = ChannelChoice(s.format);
    const ape::test::Values c0 = ape::test::MusicLike(s.blocks, bits == 8 ? 100 : 20000, 3);
    const ape::test::Values c1 = ape::test::MusicLike(s.blocks, bits == 8 ? 100 : 20000, 9);
    std::vector<uint8_t> pcm;
    for (uint32_t i = 0; i < s.blocks; ++i) {
      // Samples are interleaved block by block. The factor 64 widens the 16-bit range for 24-bit
      // streams: 20000 becomes 1280000, which still fits in 24 signed bits.
      PutPcm(pcm, bits, bits == 24 ? c0[i] * 64 : c0[i]);
      if (channels == 2) PutPcm(pcm, bits, bits == 24 ? c1[i] * 64 : c1[i]);
    }
    ape::enc::PcmFormat format;
    format.bitsPerSample = bits;
    format.channels = channels;
    ape::enc::EncodeOptions options;
    options.version = kCurrentVersions[s.versionIndex];
    options.level = kCurrentLevels[s.levelIndex];
    options.blocksPerFrame = static_cast<int32_t>(s.blocksPerFrame);
    options.threads = 1;
    std::vector<uint8_t> stream;
    if (ape::enc::EncodeToMemory(format, pcm.data(), pcm.size(), options, &stream) !=
        ape::ErrorCode::Ok) {
      std::fprintf(stderr, "seed %s: our encoder refused it\n", s.name);
      std::exit(1);
    }
    const std::vector<int64_t> starts = FrameStarts(stream);
    if (starts.empty()) std::exit(1);
    const uint32_t frames = static_cast<uint32_t>(starts.size());
    // With 0 in the table the whole seed counts as a single frame, so blocks must not exceed the
    // version's own frame length.
    const uint32_t bpf = s.blocksPerFrame > 0 ? s.blocksPerFrame : s.blocks;
    // Blocks in the last frame, which may be short. 250 blocks at 64 per frame make 4 frames, and
    // 250 - 3 * 64 leaves 58; 50 blocks at 7 make 8 frames with 1 block in the last.
    const uint32_t final = s.blocks - (frames - 1) * bpf;
    ape::test::ByteWriter w;
    w.U8(s.cpu).U8(s.versionIndex).U8(s.levelIndex).U8(s.format);
    // Counts are stored less one, so a zero field means one. The fields limit a seed to 65536
    // blocks per frame and 256 frames.
    w.U16(bpf - 1).U8(frames - 1).U16(final - 1);
    // The same bytes go into each seed. They must leave the rebuilt stream decoding to the
    // original PCM, since DecodesTo checks that below.
    w.Bytes(ops, sizeof(ops));
    // Offsets are relative to the first frame because the payload that follows starts there.
    // Frames at bytes 100 and 180 would be stored as 0 and 80.
    for (int64_t at : starts) w.U32(static_cast<uint32_t>(at - starts[0]));
    w.Bytes(stream.data() + starts[0], stream.size() - static_cast<size_t>(starts[0]));
    std::vector<uint8_t> input = w.Take();
    CurrentStream built;
    if (!BuildCurrentStream(input.data(), input.size(), &built) || !DecodesTo(built.bytes, pcm)) {
      std::fprintf(stderr, "seed %s does not decode as made\n", s.name);
      std::exit(1);
    }
    seeds.push_back({s.name, std::move(input)});
  }
  return seeds;
}

// Unlike the current table, level holds the real value and only the version is an index. The level
// must be a multiple of 1000 from 1000 up, because it is stored as a small number.
struct LegacySeedLayout {
  const char* name;
  uint8_t versionIndex;
  int32_t level;
  bool stereo;
  int32_t bits;
  bool crc;
  uint8_t cpu;
  int32_t blocks;
};

inline std::vector<NamedSeed> LegacySeeds() {
  // clang-format off
  const LegacySeedLayout specs[] = {
      {"v3300-level3000-mono-crc", 0, 3000, false, 16, true, 1, 250},
      {"v3500-level4000-mono-sums", 2, 4000, false, 16, false, 3, 125},
      {"v3650-level4000-stereo-crc", 4, 4000, true, 16, true, 5, 125},
      {"v3800-level4000-stereo-sums", 7, 4000, true, 16, false, 2, 100},
      {"v3830-level4000-scalar", 10, 4000, false, 16, true, 0, 60},
      {"v3850-level2000-8bit-stereo", 12, 2000, true, 8, false, 7, 250},
      {"v3885-level1000-24bit", 16, 1000, false, 24, true, 1, 250},
      {"v3910-level3000-stereo", 19, 3000, true, 16, true, 3, 225},
      {"v3920-level2000-mono", 20, 2000, false, 16, true, 5, 200},
  };
  // clang-format on
  std::vector<NamedSeed> seeds;
  for (const LegacySeedLayout& s : specs) {
    ape::test::LegacyStreamLayout spec;
    spec.version = kLegacyVersions[s.versionIndex];
    spec.level = s.level;
    spec.channels = s.stereo ? 2 : 1;
    spec.bits = s.bits;
    spec.crc = s.crc;
    // Each amplitude stays inside its sample width; 2000000 is well below the 24-bit limit of
    // 8388607.
    const int32_t amplitude = s.bits == 8 ? 100 : (s.bits == 16 ? 20000 : 2000000);
    const ape::test::Values c0 = ape::test::MusicLike(static_cast<size_t>(s.blocks), amplitude, 5);
    ape::test::Values c1 = ape::test::MusicLike(static_cast<size_t>(s.blocks), amplitude, 6);
    // The writer also returns the PCM it stored, and that copy is the reference for the decode
    // check below.
    const ape::test::LegacyStream stream = ape::test::WriteLegacyStream(spec, c0, c1);
    const std::vector<int64_t> starts = FrameStarts(stream.bytes);
    if (starts.empty()) std::exit(1);
    ape::test::ByteWriter w;
    // Level 4000 is stored as 3 and level 1000 as 0.
    w.U8(s.versionIndex).U8(static_cast<uint32_t>(s.level / 1000 - 1));
    // Bit 0 is stereo, bits 1 and 2 hold the width (0, 2 or 4 for 8, 16 or 24 bits) and bit 3 is
    // the checksum choice. 16-bit stereo with crc gives 1 + 2 + 8 = 11.
    w.U8((s.stereo ? 1u : 0u) | (s.bits == 8 ? 0u : (s.bits == 16 ? 2u : 4u)) | (s.crc ? 8u : 0u));
    w.U8(s.cpu).U8(1).U16(static_cast<uint32_t>(s.blocks - 1)).U8(0);
    // Only the first frame's offset is used; no list of frame offsets goes into a legacy seed.
    w.Bytes(stream.bytes.data() + starts[0], stream.bytes.size() - static_cast<size_t>(starts[0]));
    std::vector<uint8_t> input = w.Take();
    LegacyStream built;
    if (!BuildLegacyStream(input.data(), input.size(), &built) ||
        !DecodesTo(built.bytes, stream.pcm)) {
      std::fprintf(stderr, "seed %s does not decode as made\n", s.name);
      std::exit(1);
    }
    seeds.push_back({s.name, std::move(input)});
  }
  return seeds;
}

inline void WriteSeedFiles(const char* dir, const std::vector<NamedSeed>& seeds,
                           const std::vector<uint8_t>& prefix = {}) {
  for (const NamedSeed& s : seeds) {
    const std::string path = std::string(dir) + "/" + s.name;
    // An existing file of that name is overwritten, and the directory must already exist because
    // fopen does not create it.
    FILE* f = std::fopen(path.c_str(), "wb");
    bool written = f != nullptr;
    if (f != nullptr) {
      written = std::fwrite(prefix.data(), 1, prefix.size(), f) == prefix.size() &&
                std::fwrite(s.bytes.data(), 1, s.bytes.size(), f) == s.bytes.size();
      // fclose stands first so the file is closed even after a failed write. Its result counts
      // too, since buffered bytes may reach the disk only now.
      written = std::fclose(f) == 0 && written;
    }
    if (!written) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      std::exit(1);
    }
  }
}

// When the arguments hold "-seeds DIR": every current and legacy seed written
// into DIR behind one control byte, taken in turn from controls with bit 0
// set for the legacy ones, and the process ends. Otherwise nothing.
inline void WriteControlledSeedsIfAsked(int argc, char** argv,
                                        const std::vector<uint8_t>& controls) {
  // Stopping one short guarantees that argv[i + 1] exists; a trailing "-seeds" without a directory
  // is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-seeds") != 0) continue;
    for (const bool legacy : {false, true}) {
      const std::vector<NamedSeed> seeds = legacy ? LegacySeeds() : CurrentSeeds();
      for (size_t s = 0; s < seeds.size(); ++s) {
        // controls must not be empty, because its size is the divisor. The index restarts for each
        // family: with controls 2, 4, 6 the fifth legacy seed takes 4 and gets 4 | 1 = 5. Bit 0 is
        // set here but not cleared, so the values passed in need it clear for the current seeds.
        const uint8_t control =
            static_cast<uint8_t>(controls[s % controls.size()] | (legacy ? 1 : 0));
        WriteSeedFiles(argv[i + 1], {seeds[s]}, {control});
      }
    }
    std::exit(0);
  }
}

}  // namespace fuzz
