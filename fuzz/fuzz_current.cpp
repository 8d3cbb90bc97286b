// Arbitrary frame data through the current decoder. The first bytes of the
// input choose the stream's parameters and a valid header is built from them
// (FrameStreams.h gives the layout), so every input gets past the header
// analysis into the frame loop; then a script of reads and seeks runs, and
// the stream is read to its end.
//
// Script bytes (9-16, the first two in the long shape): bit 7 set: Seek to (op & 0x7F) / 128 of the
// stream; otherwise GetData of (op + 1) * 37 blocks.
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

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i + 1 < *argc; ++i) {
    if (std::strcmp((*argv)[i], "-seeds") == 0) {
      fuzz::WriteSeedFiles((*argv)[i + 1], fuzz::CurrentSeeds());
      std::exit(0);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CurrentStream stream;
  if (!fuzz::BuildCurrentStream(data, size, &stream)) return 0;
  ape::SetCpuLevelLimit(stream.cpu);
  ape::test::MemoryStreamIo io(std::move(stream.bytes));
  ape::ErrorCode error = ape::ErrorCode::Ok;
  auto* source = new ape::ApeSource(&error, &io);
  if (error != ape::ErrorCode::Ok) {
    delete source;
    return 0;
  }
  std::unique_ptr<ape::BlockDecoder> decoder = ape::CreateBlockDecoder(source, -1, -1, &error);
  if (!decoder) return 0;
  if (stream.helpers > 0) decoder->SetHelperThreads(stream.helpers);
  const auto total = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::TotalBlocks));
  const auto align = static_cast<size_t>(decoder->GetInfo(ape::InfoKey::BlockAlign));
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < stream.opCount; ++i) {
    const uint8_t op = stream.ops[i];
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
