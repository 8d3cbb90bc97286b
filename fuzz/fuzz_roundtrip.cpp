// Arbitrary PCM through our compressor and back through the decoder: the
// decoded PCM must be the input, and the stream must be the same bytes
// whether it was compressed on one thread or several, in one call or fed in
// pieces. A difference aborts naming the pair.
//
// Input layout:
//   0      bits 0-1 width (8, 16, 24); bit 2 stereo; bit 3 compare the scalar
//          encoder kernels with the vector ones; bits 4-6, 5 to 7: the
//          threaded run with b - 3 threads (when there are several frames;
//          each few frames are handed to threads of the thread cache);
//          bit 7 the long shape (more blocks)
//   1      version (one of kVersions; level 5000 needs 3950 or later)
//   2      level: 1000 * (1 + b mod 5)
//   3-4    blocks per frame - 1 (mod 512; current layout only)
//   5      the piece size of the streamed run: (b + 1) * 13 bytes
//   6...   the PCM, interleaved little-endian (8-bit unsigned); a partial
//          block at the end is dropped
//
// Run with the argument "-seeds DIR" it writes its seeds into DIR and exits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/CpuFeatures.h"
#include "fuzz/FrameSeeds.h"
#include "fuzz/FrameStreams.h"
#include "fuzz/OwnedDecoder.h"

namespace {

using ape::ErrorCode;

constexpr int32_t kVersions[] = {3990, 3930, 3950, 3960, 3980, 3990, 3970, 3990};
constexpr size_t kControl = 6;

constexpr char kTarget[] = "fuzz_roundtrip";

struct Encoded {
  ErrorCode rc = ErrorCode::Ok;
  std::vector<uint8_t> bytes;
};

Encoded Whole(const ape::enc::PcmFormat& format, const std::vector<uint8_t>& pcm,
              ape::enc::EncodeOptions options, int32_t threads) {
  options.threads = threads;
  Encoded e;
  e.rc = ape::enc::EncodeToMemory(format, pcm.data(), pcm.size(), options, &e.bytes);
  return e;
}

Encoded Streamed(const ape::enc::PcmFormat& format, const std::vector<uint8_t>& pcm,
                 ape::enc::EncodeOptions options, int32_t threads, size_t piece) {
  options.threads = threads;
  ape::enc::MemorySink sink;
  Encoded e;
  std::unique_ptr<ape::enc::StreamEncoder> encoder =
      ape::enc::StreamEncoder::Create(format, options, &sink, &e.rc);
  if (!encoder) return e;
  for (size_t at = 0; at < pcm.size() && e.rc == ErrorCode::Ok; at += piece) {
    e.rc = encoder->AddData(pcm.data() + at, std::min(piece, pcm.size() - at));
  }
  if (e.rc == ErrorCode::Ok) e.rc = encoder->Finish(nullptr, 0, 0);
  e.bytes.swap(sink.Bytes());
  return e;
}

void Same(const Encoded& a, const Encoded& b, const std::string& pair) {
  if (a.rc != b.rc)
    fuzz::Differ(kTarget, "%s: %s and %s", pair.c_str(), ape::ErrorText(a.rc),
                 ape::ErrorText(b.rc));
  if (a.bytes != b.bytes)
    fuzz::Differ(kTarget, "%s: streams differ from byte %zu (%zu and %zu bytes)", pair.c_str(),
                 fuzz::FirstDifference(a.bytes, b.bytes), a.bytes.size(), b.bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i + 1 < *argc; ++i) {
    if (std::strcmp((*argv)[i], "-seeds") == 0) {
      // Tones and noise of every width, a few frames each.
      std::vector<fuzz::NamedSeed> seeds;
      const struct {
        const char* name;
        uint8_t control, version, level;
        uint16_t frame;
        int32_t blocks;
      } specs[] = {
          {"16bit-stereo-level2000", 0x55, 0, 1, 299, 700},
          {"8bit-mono-level1000", 0x10, 4, 0, 99, 301},
          {"24bit-stereo-level3000", 0x2E, 5, 2, 127, 513},
          {"16bit-mono-level4000-scalar", 0x19, 6, 3, 255, 400},
          {"24bit-mono-level5000", 0x72, 2, 4, 0, 200},
          {"16bit-stereo-v3930-level3000", 0x45, 1, 2, 0, 333},
          {"8bit-stereo-level5000-v3970", 0x24, 6, 4, 63, 250},
      };
      for (const auto& s : specs) {
        ape::test::ByteWriter w;
        w.U8(s.control).U8(s.version).U8(s.level).U16(s.frame).U8(7);
        const int32_t bits = fuzz::WidthChoice(s.control);
        const int32_t channels = fuzz::ChannelChoice(s.control);
        const ape::test::Values tone = ape::test::MusicLike(static_cast<size_t>(s.blocks), 90, 4);
        uint32_t noise = 12345;
        for (int32_t b = 0; b < s.blocks; ++b) {
          for (int32_t c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const int32_t v = (bits == 8 ? tone[b] : tone[b] << (bits - 8)) +
                              static_cast<int32_t>(noise >> 29) - 4;
            fuzz::PutPcm(w.Data(), bits, v);
          }
        }
        seeds.push_back({s.name, w.Take()});
      }
      fuzz::WriteSeedFiles((*argv)[i + 1], seeds);
      std::exit(0);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControl) return 0;
  ape::enc::PcmFormat format;
  format.bitsPerSample = fuzz::WidthChoice(data[0]);
  format.channels = fuzz::ChannelChoice(data[0]);
  const bool scalarToo = data[0] & 8;
  const int32_t threads = static_cast<int32_t>((data[0] >> 4) & 7) - 3;
  const bool longShape = data[0] & 0x80;
  ape::enc::EncodeOptions options;
  options.version = kVersions[data[1] % std::size(kVersions)];
  options.level = 1000 * (1 + data[2] % 5);
  if (options.level == 5000 && options.version < 3950) options.level = 4000;
  if (options.version >= 3980)
    options.blocksPerFrame = 1 + static_cast<int32_t>(fuzz::Le16(data + 3) % 512);
  const size_t piece = (data[5] + 1u) * 13u;
  const auto align = static_cast<size_t>(format.channels * format.bitsPerSample / 8);
  // Blocks the input may hold: the long filters cost the most, through the
  // scalar kernels most of all.
  size_t most = longShape ? 16384 : 512;
  if (options.level >= 4000) most /= 4;
  if (scalarToo) most /= options.level >= 4000 ? 4 : 2;
  const size_t blocks = std::min((size - kControl) / align, most);
  const std::vector<uint8_t> pcm(data + kControl, data + kControl + blocks * align);

  ape::SetCpuLevelLimit(ape::DetectedCpuLevel());
  const Encoded one = Whole(format, pcm, options, 1);
  // The older header cannot describe a stream without frames.
  if (blocks == 0 && options.version < 3980 && one.rc != ErrorCode::Ok) return 0;
  if (one.rc != ErrorCode::Ok)
    fuzz::Differ(
        kTarget,
        "%d-bit, %d channels, version %d, level %d, %zu blocks: the encoder refused it (%s)",
        format.bitsPerSample, format.channels, options.version, options.level, blocks,
        ape::ErrorText(one.rc));
  // Threads only share out whole frames.
  const size_t frameBlocks =
      options.blocksPerFrame > 0 ? static_cast<size_t>(options.blocksPerFrame) : size_t{73728};
  if (threads >= 2 && blocks > frameBlocks) {
    Same(one, Whole(format, pcm, options, threads),
         "1 thread and " + std::to_string(threads) + " threads");
  }
  Same(one, Streamed(format, pcm, options, 1, piece),
       "one call and pieces of " + std::to_string(piece) + " bytes");
  if (scalarToo) {
    ape::SetCpuLevelLimit(ape::CpuLevel::Scalar);
    Same(one, Whole(format, pcm, options, 1), "vector and scalar encoder kernels");
    ape::SetCpuLevelLimit(ape::DetectedCpuLevel());
  }

  fuzz::OwnedDecoder decoded(one.bytes, -1, -1);
  if (!decoded.get())
    fuzz::Differ(kTarget, "the decoder refused our stream: %s", ape::ErrorText(decoded.error()));
  std::vector<uint8_t> out(pcm.size() + align);
  int32_t got = -1;
  const ErrorCode rc = decoded.get()->GetData(out.data(), static_cast<int32_t>(blocks + 1), &got);
  if (rc != ErrorCode::Ok || got != static_cast<int32_t>(blocks))
    fuzz::Differ(kTarget, "decoding our stream of %zu blocks gave %d (%s)", blocks, got,
                 ape::ErrorText(rc));
  out.resize(pcm.size());
  if (out != pcm) {
    const size_t at = fuzz::FirstDifference(out, pcm);
    fuzz::Differ(
        kTarget,
        "input and decoded PCM (%d-bit, %d channels, version %d, level %d): block %zu of %zu "
        "differs",
        format.bitsPerSample, format.channels, options.version, options.level, at / align, blocks);
  }
  return 0;
}
