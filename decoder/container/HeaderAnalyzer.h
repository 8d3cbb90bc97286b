// Reads everything of an APE stream before its first frame (leading ID3v2
// tag and junk, descriptor and header or the legacy header, seek tables,
// stored WAV header) into a SourceFacts record. Frames and the tags at the
// end belong to the decoders and the tag reader.
//
// Every length in a header is untrusted: a seek table, stored WAV header or
// descriptor longer than the whole stream is refused rather than allocated,
// Streams of any size are read: the seek table's offsets are placed in 64
// bits. Reads that come up short leave zeros.
#pragma once

#include <cstdint>

#include "decoder/container/Conventions.h"
#include "decoder/container/SourceFacts.h"
#include "decoder/container/StreamIo.h"

namespace ape {

class HeaderAnalyzer {
 public:
  // Borrows stream; does no I/O.
  explicit HeaderAnalyzer(StreamIo* stream) : io_(stream) {}

  // Ok; InvalidParameter without a stream or record; Failed otherwise.
  ErrorCode Analyze(SourceFacts* facts);
  // Stream offset of the "MAC " magic (the stream is left there), or -1.
  int32_t FindStart();
  ErrorCode AnalyzeCurrent(SourceFacts* facts);
  ErrorCode AnalyzeLegacy(SourceFacts* facts);

  // The magic may begin at most this many bytes after the start candidate.
  static constexpr int32_t kMaxJunkBytes = 0x100000;

 private:
  // Reads count bytes into buffer, zeroing what the stream does not deliver;
  // answers the count delivered.
  int32_t ReadZeroFilled(void* buffer, int32_t count);
  void FillDerived(SourceFacts* facts);

  StreamIo* io_;
  int64_t streamSize_ = 0;
};

// The frames' 64-bit offsets from the stored table (see SourceFacts):
// limit is the end of the frame data, where no frame can start after a wrap.
std::vector<int64_t> PlaceFrames(const std::vector<uint32_t>& table, int32_t frames,
                                 int64_t prefixBytes, int64_t limit);

// Blocks per frame of a legacy stream, which does not store the value.
uint32_t LegacyBlocksPerFrame(uint32_t version, uint32_t compressionLevel);

}  // namespace ape
