// Byte-level stream builders for tests; see the header for what each writes.
#include "tests/support/StreamWriter.h"

namespace ape::test {

ByteWriter& ByteWriter::U8(uint32_t v) {
  // The cast keeps the low 8 bits, which lets U16 and U32 pass shifted values on without masking
  // them.
  bytes_.push_back(static_cast<uint8_t>(v));
  return *this;
}

// Low byte first: 0x1234 is written as 34 12.
ByteWriter& ByteWriter::U16(uint32_t v) { return U8(v).U8(v >> 8); }

ByteWriter& ByteWriter::U32(uint32_t v) { return U16(v).U16(v >> 16); }

// data must not point into this writer's own bytes, since the insertion may move them.
ByteWriter& ByteWriter::Bytes(const void* data, size_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + count);
  return *this;
}

ByteWriter& ByteWriter::FixedText(const std::string& text, size_t width) {
  // Three characters at width 30 get 27 zeros; a text of 30 or more is cut and gets none, so width
  // - n cannot wrap.
  const size_t n = text.size() < width ? text.size() : width;
  Bytes(text.data(), n);
  return Zeros(width - n);
}

ByteWriter& ByteWriter::Fill(uint8_t byte, size_t count) {
  bytes_.insert(bytes_.end(), count, byte);
  return *this;
}

// at() throws when the offset is outside the written bytes. The wider patches go byte by byte from
// the low end, so one that straddles the end has already changed its first bytes by then.
void ByteWriter::Patch8(size_t offset, uint32_t v) { bytes_.at(offset) = static_cast<uint8_t>(v); }

void ByteWriter::Patch16(size_t offset, uint32_t v) {
  Patch8(offset, v);
  Patch8(offset + 1, v >> 8);
}

void ByteWriter::Patch32(size_t offset, uint32_t v) {
  Patch16(offset, v);
  Patch16(offset + 2, v >> 16);
}

size_t WriteCurrentHeader(ByteWriter& w, const CurrentHeaderLayout& spec) {
  const size_t start = w.Size();
  // Three entries give 12. An override changes only the stored length; the entries written below
  // stay the same.
  const uint32_t seekTableBytes =
      spec.seekTableBytes.value_or(static_cast<uint32_t>(4 * spec.seekTable.size()));
  const uint32_t wavHeaderBytes =
      spec.wavHeaderBytes.value_or(static_cast<uint32_t>(spec.wavHeader.size()));
  w.Text("MAC ").U16(spec.version).U16(0);
  w.U32(spec.descriptorBytes).U32(spec.headerBytes).U32(seekTableBytes).U32(wavHeaderBytes);
  w.U32(spec.frameDataBytes).U32(0).U32(spec.wavTerminatingBytes).Zeros(16);
  // The fields so far take 52 bytes. The comparison is needed because the subtraction is unsigned:
  // a length of 40 would wrap to a huge count.
  if (spec.descriptorBytes > 52) w.Zeros(spec.descriptorBytes - 52);
  w.U16(spec.compressionLevel).U16(spec.formatFlags).U32(spec.blocksPerFrame);
  w.U32(spec.finalFrameBlocks).U32(spec.totalFrames).U16(spec.bitsPerSample).U16(spec.channels);
  w.U32(spec.sampleRate);
  if (spec.headerBytes > 24) w.Zeros(spec.headerBytes - 24);
  for (uint32_t entry : spec.seekTable) w.U32(entry);
  w.Bytes(spec.wavHeader);
  return start;
}

size_t WriteLegacyHeader(ByteWriter& w, const LegacyHeaderLayout& spec) {
  const size_t start = w.Size();
  const uint32_t wavHeaderBytes =
      spec.wavHeaderBytes.value_or(static_cast<uint32_t>(spec.wavHeader.size()));
  w.Text("MAC ").U16(spec.version).U16(spec.compressionLevel).U16(spec.formatFlags);
  w.U16(spec.channels).U32(spec.sampleRate).U32(wavHeaderBytes).U32(spec.wavTerminatingBytes);
  w.U32(spec.totalFrames).U32(spec.finalFrameBlocks);
  if (spec.formatFlags & 0x4) w.U32(spec.peakLevel);
  // The flag governs only the stored count. The seek tables below are written either way, and the
  // WAV header length above is stored even when flag 0x20 leaves the header out.
  if (spec.formatFlags & 0x10) {
    w.U32(spec.seekElements.value_or(static_cast<uint32_t>(spec.seekByteTable.size())));
  }
  if (!(spec.formatFlags & 0x20)) w.Bytes(spec.wavHeader);
  for (uint32_t entry : spec.seekByteTable) w.U32(entry);
  w.Bytes(spec.seekBitTable);
  return start;
}

void WriteId3v2(ByteWriter& w, const Id3v2Spec& spec) {
  const uint32_t s = spec.bodyBytes;
  w.Text("ID3").U8(4).U8(0).U8(spec.footer ? 0x10 : 0);
  // The size is split into four groups of 7 bits, high group first: 300 = 2 * 128 + 44 is written
  // as 0, 0, 2, 44. It counts the body alone, without header, footer or zero padding, and bits
  // above the 28th are lost.
  w.U8((s >> 21) & 0x7F).U8((s >> 14) & 0x7F).U8((s >> 7) & 0x7F).U8(s & 0x7F);
  w.Fill(spec.filler, s);
  if (spec.footer) {
    w.Text("3DI").U8(4).U8(0).U8(0x10);
    w.U8((s >> 21) & 0x7F).U8((s >> 14) & 0x7F).U8((s >> 7) & 0x7F).U8(s & 0x7F);
  }
  w.Zeros(spec.zeroPadding);
}

std::vector<uint8_t> ApeTagFieldBytes(const std::vector<ApeTagItem>& items) {
  ByteWriter w;
  for (const ApeTagItem& item : items) {
    // One field is value length, flags, name, zero byte, value: a 5-letter name with a 3-byte
    // value takes 4 + 4 + 5 + 1 + 3 = 17 bytes.
    w.U32(item.valueBytes.value_or(static_cast<uint32_t>(item.value.size()))).U32(item.flags);
    w.Text(item.name).U8(0).Bytes(item.value);
  }
  return w.Take();
}

void WriteApeTag(ByteWriter& w, const ApeTagLayout& spec) {
  const std::vector<uint8_t> fields = ApeTagFieldBytes(spec.items);
  // The 32 stands for the footer; a header is not counted even when one is written. Fields of 17
  // bytes give 49.
  const int32_t tagSize = spec.tagSize.value_or(static_cast<int32_t>(fields.size()) + 32);
  const int32_t count = spec.fieldCount.value_or(static_cast<int32_t>(spec.items.size()));
  const uint32_t flags = spec.footerFlags.value_or(spec.header ? 0x80000000u : 0u);
  // Header and footer share this 32-byte block and differ only in bit 0x20000000, which marks the
  // header. Overridden footerFlags therefore reach the header too.
  auto block = [&](uint32_t blockFlags) {
    w.Text("APETAGEX").I32(spec.version).I32(tagSize).I32(count).U32(blockFlags).Zeros(8);
  };
  if (spec.header) block(flags | 0x20000000u);
  w.Bytes(fields);
  block(flags);
}

std::vector<uint8_t> TextBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

void WriteId3v1(ByteWriter& w, const Id3v1Spec& spec) {
  // The widths add up to 3 + 3 * 30 + 4 + 28 + 3 = 128. The zero byte after the comment is what
  // tells ID3v1.1 readers that a track number follows.
  w.Text("TAG").FixedText(spec.title, 30).FixedText(spec.artist, 30).FixedText(spec.album, 30);
  w.FixedText(spec.year, 4).FixedText(spec.comment, 28).U8(0).U8(spec.track).U8(spec.genre);
}

}  // namespace ape::test
