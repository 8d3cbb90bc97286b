// Arbitrary frame data through the current decoder. The first bytes of the
// input choose the stream's parameters and a valid header is built from them,
// so every input gets past the header analysis into the frame loop; the rest
// is a script of reads and seeks, the seek table and the frame bytes.
//
// Input layout:
//   0       CPU level limit (mod 4)
//   1       version (one of kVersions)
//   2       compression level (one of kLevels, one of them refused)
//   3       bits 0-1: sample width; bit 2: stereo; bit 3: frames spread over
//           helper threads (bit 4: three of them, else one), and frames of
//           up to 16384 blocks so that the spreading starts
//   4-5     blocks per frame - 1, mod 2048 or 16384 (current layout; the older
//           one fixes it)
//   6       frames - 1 (mod 8)
//   7-8     blocks of the final frame - 1
//   9-16    eight operations: bit 7 set: Seek to (op & 0x7F) / 128 of the
//           stream; otherwise GetData of (op + 1) * 37 blocks
//   17...   one 32-bit little-endian offset per frame, counted from the
//           first frame, then the frame data
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/CpuFeatures.h"
#include "decoder/container/DecoderFactory.h"
#include "tests/support/MemoryStreamIo.h"

namespace {

constexpr int32_t kVersions[] = {3930, 3945, 3950, 3951, 3970, 3980, 3985, 3990, 3999};
constexpr int32_t kLevels[] = {1000, 2000, 3000, 4000, 5000, 1500};
constexpr size_t kFixedBytes = 17;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Writer {
  std::vector<uint8_t> bytes;
  void U16(uint32_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
  }
  void Text(const char* t) {
    for (; *t; ++t) bytes.push_back(static_cast<uint8_t>(*t));
  }
};

uint32_t Le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kFixedBytes) return 0;
  ape::SetCpuLevelLimit(static_cast<ape::CpuLevel>(data[0] % 4));
  const int32_t version = kVersions[data[1] % 9];
  const int32_t level = kLevels[data[2] % 6];
  const int32_t bits = 8 * (1 + (data[3] & 3) % 3);
  const int32_t channels = (data[3] & 4) ? 2 : 1;
  const uint32_t frames = 1 + data[6] % 8;
  const bool helped = (data[3] & 8) != 0;
  const uint32_t longest = helped ? 16384 : 2048;
  const bool currentLayout = version >= 3980;
  // The older layout fixes large frames; keep the one frame it gets short.
  const uint32_t blocksPerFrame = currentLayout ? 1 + Le16(data + 4) % longest : 0;
  const uint32_t finalBlocks = 1 + Le16(data + 7) % (currentLayout ? blocksPerFrame : longest);
  const uint32_t totalFrames = currentLayout ? frames : 1;
  const size_t tableBytes = 4 * static_cast<size_t>(totalFrames);
  if (size < kFixedBytes + tableBytes) return 0;

  const uint32_t headerBytes = (currentLayout ? 52 + 24 : 32) + static_cast<uint32_t>(tableBytes);
  Writer w;
  if (currentLayout) {
    w.Text("MAC ");
    w.U16(static_cast<uint32_t>(version));
    w.U16(0);
    w.U32(52);  // descriptor
    w.U32(24);  // header
    w.U32(static_cast<uint32_t>(tableBytes));
    w.U32(0);  // no stored WAV header
    w.U32(static_cast<uint32_t>(size));
    w.U32(0);
    w.U32(0);  // terminating bytes
    for (int i = 0; i < 16; ++i) w.bytes.push_back(0);
    w.U16(static_cast<uint32_t>(level));
    w.U16(0x20);  // the WAV header is built, not stored
    w.U32(blocksPerFrame);
    w.U32(finalBlocks);
    w.U32(totalFrames);
    w.U16(static_cast<uint32_t>(bits));
    w.U16(static_cast<uint32_t>(channels));
    w.U32(44100);
  } else {
    w.Text("MAC ");
    w.U16(static_cast<uint32_t>(version));
    w.U16(static_cast<uint32_t>(level));
    w.U16(0x20 | (bits == 8 ? 0x1 : 0) | (bits == 24 ? 0x8 : 0));
    w.U16(static_cast<uint32_t>(channels));
    w.U32(44100);
    w.U32(0);  // WAV header bytes
    w.U32(0);  // terminating bytes
    w.U32(totalFrames);
    w.U32(finalBlocks);
  }
  for (uint32_t f = 0; f < totalFrames; ++f) {
    w.U32(headerBytes + Le32(data + kFixedBytes + 4 * f));
  }
  const size_t body = kFixedBytes + tableBytes;
  w.bytes.insert(w.bytes.end(), data + body, data + size);

  ape::test::MemoryStreamIo io(std::move(w.bytes));
  ape::ErrorCode error = ape::ErrorCode::Ok;
  auto* source = new ape::ApeSource(&error, &io);
  if (error != ape::ErrorCode::Ok) {
    delete source;
    return 0;
  }
  std::unique_ptr<ape::BlockDecoder> decoder = ape::CreateBlockDecoder(source, -1, -1, &error);
  if (!decoder) return 0;
  if (helped) decoder->SetHelperThreads((data[3] & 16) ? 3 : 1);
  const auto total = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::TotalBlocks));
  const auto align = static_cast<size_t>(decoder->GetInfo(ape::InfoKey::BlockAlign));
  std::vector<uint8_t> buffer;
  for (size_t i = 9; i < kFixedBytes; ++i) {
    const uint8_t op = data[i];
    if (op & 0x80) {
      const auto block = static_cast<int32_t>(static_cast<int64_t>(total) * (op & 0x7F) / 128);
      (void)decoder->Seek(block);
      Check(decoder->GetInfo(ape::InfoKey::CurrentBlock) <= total);
    } else {
      const int32_t want = (op + 1) * 37;
      buffer.assign(static_cast<size_t>(want) * align, 0);
      int32_t got = -1;
      (void)decoder->GetData(buffer.data(), want, &got);
      Check(got >= 0 && got <= want);
    }
  }
  // Then to the end: every block comes out, damaged frames as silence.
  int32_t delivered = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::CurrentBlock));
  buffer.assign(4096 * align, 0);
  for (;;) {
    int32_t got = 0;
    (void)decoder->GetData(buffer.data(), 4096, &got);
    if (got <= 0) break;
    delivered += got;
  }
  Check(delivered == total);
  (void)decoder->TakeCorruptFrames();
  return 0;
}
