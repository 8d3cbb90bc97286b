// Arbitrary bytes as an APE stream: header analysis, the tag reader and
// every source info key with frame indices around the edges of the tables
// and areas of several capacities. Reads are split into small pieces for
// some inputs, as network streams deliver them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/TagReader.h"
#include "decoder/container/WaveFormat.h"
#include "tests/support/MemoryStreamIo.h"

namespace {

using ape::InfoKey;

// Being volatile, every store here counts as observable, so the compiler cannot drop the reads
// whose results are added to it.
volatile uint64_t gSink;

// The cast to unsigned makes the running sum wrap instead of overflowing, so negative results can
// be added as well.
void Consume(intptr_t value) { gSink = gSink + static_cast<uint64_t>(value); }

// Runs whatever error the constructor reported, so each query here must also hold for a source
// whose analysis failed.
void QueryAll(ape::ApeSource& source, const uint8_t* data, size_t size) {
  const ape::SourceFacts& facts = source.Facts();
  const int64_t frames = facts.totalFrames;
  int64_t fromInput = 0;
  // Fills half of a zeroed 64-bit value. On a little-endian machine the bytes FF FF FF FF give
  // 4294967295, not -1. Inputs under four bytes keep 0.
  if (size >= 4) std::memcpy(&fromInput, data + size - 4, 4);
  // Entries may coincide or go below zero: with no frames, frames - 2 is -2 and frames - 1 repeats
  // the leading -1.
  const int64_t indices[] = {-1,
                             0,
                             1,
                             frames - 2,
                             frames - 1,
                             frames,
                             frames + 1,
                             INT32_MAX,
                             INT32_MIN,
                             facts.seekTableElements,
                             facts.seekTableElements - 1,
                             fromInput};

  for (int key = 1000; key <= 1030; ++key) {
    const auto k = static_cast<InfoKey>(key);
    switch (k) {
      case InfoKey::FrameBitrate:
      case InfoKey::SeekBit:
      case InfoKey::SeekByte:
      case InfoKey::FrameBytes:
      case InfoKey::FrameBlocks:
        for (int64_t index : indices) Consume(source.GetInfo(k, static_cast<intptr_t>(index)));
        break;
      case InfoKey::WavHeaderData:
      case InfoKey::WavTerminatingData: {
        std::vector<uint8_t> area(256);
        for (intptr_t capacity : {0, 1, 43, 44, 256}) {
          Consume(source.GetInfo(k, reinterpret_cast<intptr_t>(area.data()), capacity));
        }
        // An area exactly as large as asked, within reason.
        const int32_t wanted =
            k == InfoKey::WavHeaderData ? facts.wavHeaderBytes : facts.wavTerminatingBytes;
        // The count can come from the input, so the bound stops a small file from causing a huge
        // allocation. Zero and negative counts are skipped, since -1 cast to size_t would be the
        // largest size there is.
        if (wanted > 0 && wanted <= (1 << 20)) {
          std::vector<uint8_t> exact(static_cast<size_t>(wanted));
          Consume(source.GetInfo(k, reinterpret_cast<intptr_t>(exact.data()), wanted));
        }
        break;
      }
      case InfoKey::WaveFormat: {
        ape::WAVEFORMATEX format;
        Consume(source.GetInfo(k, reinterpret_cast<intptr_t>(&format)));
        Consume(format.nAvgBytesPerSec);
        break;
      }
      default:
        Consume(source.GetInfo(k));
        break;
    }
  }
  Consume(source.GetInfo(InfoKey::FactsRecord));
  // One below the range of the loop, so a number before its first key is tried too.
  Consume(source.GetInfo(static_cast<InfoKey>(999)));
  Consume(source.GetInfo(InfoKey::CurrentBlock));
  // The tables are walked by their own length, not by seekTableElements, which the input may set
  // differently.
  for (uint32_t entry : facts.seekByteTable) Consume(entry);
  for (uint8_t entry : facts.seekBitTable) Consume(entry);
  for (uint8_t byte : facts.wavHeaderData) Consume(byte);

  ape::TagReader* tags = source.Tags();
  if (!tags) return;
  Consume(tags->GetTagBytes());
  for (int32_t i = 0; i < tags->FieldCount(); ++i) {
    const ape::TagField* field = tags->GetField(i);
    // Every value byte and both terminating zeros must be readable.
    for (int32_t b = 0; b < field->ValueBytes() + 2; ++b) Consume(field->Value()[b]);
    // Relies on the name ending in a zero unit; a missing one shows as a read past its end.
    for (const char16_t* c = field->Name(); *c; ++c) Consume(*c);
    Consume(tags->GetFieldIndex(field->Name()));
    Consume(field->Flags());
  }
}

}  // namespace

// The input's length picks the variant, leaving every byte to the stream. Size 10 gives chunks of
// 1 byte and the plain constructor; size 7 gives chunks of 3 and a reader made here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Declared before the source and the reader that point to it, so it outlives both.
  ape::test::MemoryStreamIo io(std::vector<uint8_t>(data, data + size));
  if (size % 3 == 1) io.SetMaxChunk(static_cast<int32_t>(1 + size % 5));
  ape::ErrorCode error = ape::ErrorCode::Ok;
  if (size % 2 == 0) {
    ape::ApeSource source(&error, &io);
    QueryAll(source, data, size);
  } else {
    // A deferred tag reader given by the caller.
    auto* tags = new ape::TagReader(&io, 0);
    ape::ApeSource source(&error, &io, tags);
    // Only a failed construction leaves the reader to be freed here; otherwise it is left to the
    // source. As QueryAll comes afterwards, a failed source must not return this pointer from
    // Tags().
    if (error != ape::ErrorCode::Ok) delete tags;
    QueryAll(source, data, size);
  }
  return 0;
}
