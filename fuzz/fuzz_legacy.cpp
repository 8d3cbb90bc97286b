// Fuzzed frame data through the legacy decoder. The first bytes choose a
// valid small legacy header (FrameStreams.h gives the layout) and the CPU
// level; the rest is the frame data, cut into frames at evenly spaced seek
// offsets. Every frame is decoded through GetData, then the decoder seeks to
// a few blocks.
//
// Run with the argument "-seeds DIR" it writes its seeds into DIR and exits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "fuzz/FrameSeeds.h"
#include "fuzz/FrameStreams.h"
#include "tests/support/MemoryStreamIo.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i + 1 < *argc; ++i) {
    if (std::strcmp((*argv)[i], "-seeds") == 0) {
      fuzz::WriteSeedFiles((*argv)[i + 1], fuzz::LegacySeeds());
      std::exit(0);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::LegacyStream stream;
  if (!fuzz::BuildLegacyStream(data, size, &stream)) return 0;
  ape::SetCpuLevelLimit(stream.cpu);
  ape::test::MemoryStreamIo io(std::move(stream.bytes));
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
  (void)decoder->Seek(stream.seekToEnd ? total - 1 : total / 2);
  (void)decoder->GetData(buffer.data(), 1000, &got);
  (void)decoder->TakeCorruptFrames();
  return 0;
}
