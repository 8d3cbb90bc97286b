// Fuzzed frame data through the legacy decoder. The first bytes choose a
// valid small legacy header (version, level, format, CRC flag, frame count,
// final frame length, seek bits) and the CPU level; the rest is the frame
// data, cut into frames at evenly spaced seek offsets. Every frame is
// decoded through GetData, then the decoder seeks to a few blocks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/CpuFeatures.h"
#include "decoder/container/DecoderFactory.h"
#include "tests/support/MemoryStreamIo.h"
#include "tests/support/StreamWriter.h"

namespace {

constexpr uint16_t kVersions[] = {3300, 3320, 3500, 3600, 3650, 3700, 3750, 3800, 3810, 3820, 3830,
                                  3840, 3850, 3860, 3870, 3880, 3885, 3890, 3900, 3910, 3920};
constexpr size_t kControl = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControl) return 0;
  const uint16_t version = kVersions[data[0] % (sizeof(kVersions) / sizeof(kVersions[0]))];
  const uint16_t level = static_cast<uint16_t>(1000 * (1 + data[1] % 4));
  const bool stereo = data[2] & 1;
  const int bitsChoice = (data[2] >> 1) & 3;
  const bool crc = data[2] & 8;
  ape::SetCpuLevelLimit(static_cast<ape::CpuLevel>(data[3] % 4));
  const uint32_t frames = data[4] % 4 == 0 ? 2 : 1;
  // Short final frames keep runs fast; two frames bring in one of the
  // version's full length.
  const uint32_t finalBlocks = 1 + (data[5] | (data[6] << 8)) % 8192u;
  const uint8_t seekBit = data[7] % 32;
  const size_t body = size - kControl;

  ape::test::ByteWriter w;
  ape::test::LegacyHeaderSpec h;
  h.version = version;
  h.compressionLevel = level;
  h.formatFlags = static_cast<uint16_t>(0x20 | (crc ? 0x2 : 0) |
                                        (bitsChoice == 0 ? 0x1 : (bitsChoice == 2 ? 0x8 : 0)));
  h.channels = stereo ? 2 : 1;
  h.totalFrames = frames;
  h.finalFrameBlocks = finalBlocks;
  const bool bitTable = version <= 3800;
  const size_t headerBytes = 32 + frames * (bitTable ? 5 : 4);
  for (uint32_t f = 0; f < frames; ++f) {
    const size_t at = body * f / frames;
    h.seekByteTable.push_back(
        static_cast<uint32_t>(headerBytes + (bitTable ? at & ~size_t{3} : at)));
    if (bitTable) h.seekBitTable.push_back(f == 0 ? 0 : seekBit);
  }
  ape::test::WriteLegacyHeader(w, h);
  w.Bytes(data + kControl, body);

  ape::test::MemoryStreamIo io(w.Take());
  ape::ErrorCode rc = ape::ErrorCode::Failed;
  auto* source = new ape::ApeSource(&rc, &io);
  if (rc != ape::ErrorCode::Ok) {
    delete source;
    return 0;
  }
  std::unique_ptr<ape::BlockDecoder> decoder = ape::CreateBlockDecoder(source, -1, -1, &rc);
  if (!decoder) return 0;
  const auto align = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::BlockAlign));
  std::vector<uint8_t> buffer(static_cast<size_t>(16384) * static_cast<size_t>(align));
  int32_t got = 1;
  for (int calls = 0; got > 0 && calls < 64; ++calls) {
    (void)decoder->GetData(buffer.data(), 16384, &got);
  }
  const auto total = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::TotalBlocks));
  for (int32_t target : {total - 1, total / 2}) {
    (void)decoder->Seek(target);
    (void)decoder->GetData(buffer.data(), 1000, &got);
  }
  (void)decoder->TakeCorruptFrames();
  return 0;
}
