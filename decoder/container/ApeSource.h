// One parsed APE stream: its byte stream (owned when opened by name), the
// facts of its header and its tag reader. Answers the stream-level info keys.
// Header analysis and tag reading belong to HeaderAnalyzer and TagReader.
//
// Frame indices are checked against the frame count and against the seek
// table, which may hold fewer entries: an index without an entry answers 0
// (SeekByte, SeekBit) or -1 (FrameBytes, SeekByte64). Values beyond 32 bits
// saturate in the 32-bit keys; SeekByte64 and ApeTotalBytes64 answer them
// in full. Keys answering an object
// (IoSource, Tag, FactsRecord) answer its address.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/container/Conventions.h"
#include "decoder/container/SourceFacts.h"
#include "decoder/container/StreamIo.h"

namespace ape {

class TagReader;

class ApeSource : public InfoProvider {
 public:
  // Borrows stream. errorOut receives Ok or InvalidInput. A given tag reader
  // is taken over on success only; on failure it stays the caller's.
  ApeSource(ErrorCode* errorOut, StreamIo* stream, TagReader* tag = nullptr);
  // Opens name through a LocalFileIo that the source owns. Names beginning
  // with "http://" or "m01p://" (any case) read their tags on first use.
  ApeSource(ErrorCode* errorOut, const char16_t* name, TagReader* tag = nullptr);
  ~ApeSource() override;
  ApeSource(const ApeSource&) = delete;
  ApeSource& operator=(const ApeSource&) = delete;

  intptr_t GetInfo(InfoKey key, intptr_t argument1 = 0, intptr_t argument2 = 0) override;

  // Direct access for callers inside the library and the host tools.
  const SourceFacts& Facts() const { return facts_; }
  StreamIo* Stream() const { return stream_; }
  TagReader* Tags() const { return tag_.get(); }

 private:
  void Construct(ErrorCode* errorOut, TagReader* tag, bool analyseTagsNow);
  void ReleaseAll();
  int32_t TagBytes() const;
  int32_t SeekByte(intptr_t frame) const;
  int64_t FrameOffset(intptr_t frame) const;
  int32_t FrameBytes(intptr_t frame) const;
  int32_t FrameBlocks(intptr_t frame) const;
  int32_t WavHeaderData(void* area, intptr_t capacity);
  int32_t WavTerminatingData(void* area, intptr_t capacity);

  int32_t analyzed_ = 0;
  StreamIo* stream_ = nullptr;
  std::unique_ptr<StreamIo> ownedStream_;
  std::unique_ptr<TagReader> tag_;
  SourceFacts facts_;
};

}  // namespace ape
