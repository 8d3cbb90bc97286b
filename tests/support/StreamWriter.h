// Test-side writers for APE streams built byte by byte: a little-endian byte
// writer and builders for every record before the first frame (current
// descriptor and header, legacy header with its optional fields and tables),
// the ID3v2 prefix and the tags at the end (APE tag, ID3v1). Frames
// themselves come from our encoder; these builders are for header-level
// cases and for damaging streams on purpose.
//
// Every builder appends to a ByteWriter and writes exactly what its spec
// says, including inconsistent values: lengths that can be overridden are
// written as given, so tests can state a length the data does not have.
//
// Example: a current-layout stream of one frame behind a 100-byte ID3v2 tag:
//   ByteWriter w;
//   WriteId3v2(w, {.bodyBytes = 100});
//   CurrentHeaderLayout spec;
//   spec.totalFrames = 1;
//   spec.finalFrameBlocks = 1000;
//   spec.seekTable = {0};
//   WriteCurrentHeader(w, spec);
//   w.Zeros(64);  // frame bytes
//   MemoryStreamIo io(w.Take());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ape::test {

class ByteWriter {
 public:
  ByteWriter& U8(uint32_t v);
  ByteWriter& U16(uint32_t v);
  ByteWriter& U32(uint32_t v);
  ByteWriter& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  ByteWriter& Bytes(const void* data, size_t count);
  ByteWriter& Bytes(const std::vector<uint8_t>& data) { return Bytes(data.data(), data.size()); }
  // The characters of text without a terminator.
  ByteWriter& Text(const std::string& text) { return Bytes(text.data(), text.size()); }
  // text padded with zero bytes (or cut) to exactly width bytes.
  ByteWriter& FixedText(const std::string& text, size_t width);
  ByteWriter& Fill(uint8_t byte, size_t count);
  ByteWriter& Zeros(size_t count) { return Fill(0, count); }

  // Overwrite bytes already written (offset + width must be within Size()).
  void Patch8(size_t offset, uint32_t v);
  void Patch16(size_t offset, uint32_t v);
  void Patch32(size_t offset, uint32_t v);

  size_t Size() const { return bytes_.size(); }
  const std::vector<uint8_t>& View() const { return bytes_; }
  std::vector<uint8_t>& Data() { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Current layout (version 3980 on): descriptor, header, seek table, WAV
// header. Offsets written into the seek table count from the magic.
struct CurrentHeaderLayout {
  uint16_t version = 3990;
  // Stored lengths; bytes beyond the 52 (24) read ones are written as zeros.
  // Smaller values are stored as given, with the full record still written.
  uint32_t descriptorBytes = 52;
  uint32_t headerBytes = 24;
  uint16_t compressionLevel = 2000;
  uint16_t formatFlags = 0;
  uint32_t blocksPerFrame = 73728;
  uint32_t finalFrameBlocks = 0;
  uint32_t totalFrames = 0;
  uint16_t bitsPerSample = 16;
  uint16_t channels = 2;
  uint32_t sampleRate = 44100;
  std::vector<uint32_t> seekTable{};
  std::optional<uint32_t> seekTableBytes{};  // default: 4 * seekTable.size()
  // Written after the seek table (unless empty); its stored length defaults
  // to its size. Set formatFlags 0x20 for streams that store none.
  std::vector<uint8_t> wavHeader{};
  std::optional<uint32_t> wavHeaderBytes{};
  uint32_t wavTerminatingBytes = 0;
  uint32_t frameDataBytes = 0;
};

// Writes descriptor + header + seek table + WAV header; answers the offset of
// the magic within w.
size_t WriteCurrentHeader(ByteWriter& w, const CurrentHeaderLayout& spec);

// Legacy layout (before 3980): 32-byte header, then the optional fields in
// stream order, each written when its flag says so.
struct LegacyHeaderLayout {
  uint16_t version = 3900;
  uint16_t compressionLevel = 2000;
  uint16_t formatFlags = 0;  // 0x4 peak level, 0x10 seek element count, 0x20 no WAV header
  uint16_t channels = 2;
  uint32_t sampleRate = 44100;
  uint32_t totalFrames = 1;
  uint32_t finalFrameBlocks = 0;
  uint32_t wavTerminatingBytes = 0;
  uint32_t peakLevel = 0;                    // written with flag 0x4
  std::optional<uint32_t> seekElements{};    // written with flag 0x10; default seekByteTable.size()
  std::vector<uint8_t> wavHeader{};          // written unless flag 0x20
  std::optional<uint32_t> wavHeaderBytes{};  // stored length; default wavHeader.size()
  std::vector<uint32_t> seekByteTable{};     // written as given
  std::vector<uint8_t> seekBitTable{};       // written as given (versions up to 3800 read it)
};

size_t WriteLegacyHeader(ByteWriter& w, const LegacyHeaderLayout& spec);

// ID3v2 tag at the start of a stream: 10-byte header with the syncsafe size,
// bodyBytes filler bytes, the 10-byte footer when footer is set, then
// zeroPadding zero bytes.
struct Id3v2Spec {
  uint32_t bodyBytes = 0;
  bool footer = false;
  size_t zeroPadding = 0;
  uint8_t filler = 0x55;
};

void WriteId3v2(ByteWriter& w, const Id3v2Spec& spec);

// APE tag at the end of a stream: optional 32-byte header, the fields, the
// 32-byte footer. Sizes, count and flags follow the fields unless overridden.
struct ApeTagItem {
  std::string name{};  // written as bytes, then a zero byte
  std::vector<uint8_t> value{};
  uint32_t flags = 0;
  // Stored value length; default value.size().
  std::optional<uint32_t> valueBytes{};
};

struct ApeTagLayout {
  std::vector<ApeTagItem> items{};
  bool header = false;
  int32_t version = 2000;
  std::optional<int32_t> tagSize{};       // default: field bytes + 32
  std::optional<int32_t> fieldCount{};    // default: items.size()
  std::optional<uint32_t> footerFlags{};  // default: 0x80000000 when header
};

// Bytes of the fields alone.
std::vector<uint8_t> ApeTagFieldBytes(const std::vector<ApeTagItem>& items);
void WriteApeTag(ByteWriter& w, const ApeTagLayout& spec);
// Text value helper for ApeTagItem.
std::vector<uint8_t> TextBytes(const std::string& text);

// ID3v1 tag: exactly 128 bytes. Texts are zero-padded (pad with spaces in
// the text itself to test trimming).
struct Id3v1Spec {
  std::string title{};
  std::string artist{};
  std::string album{};
  std::string year{};
  std::string comment{};
  uint8_t track = 0;
  uint8_t genre = 0;
};

void WriteId3v1(ByteWriter& w, const Id3v1Spec& spec);

}  // namespace ape::test
