// One parsed APE stream: its byte stream (owned when opened by name), the
// facts of its header and its tag reader. Answers the stream-level info keys.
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
  // Borrows stream. errorOut receives Ok or InvalidInput.
  ApeSource(ErrorCode* errorOut, StreamIo* stream, TagReader* tag = nullptr);
  // Opens name through a LocalFileIo that the source owns.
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

  int32_t analyzed_ = 0;
  StreamIo* stream_ = nullptr;
  std::unique_ptr<StreamIo> ownedStream_;
  std::unique_ptr<TagReader> tag_;
  SourceFacts facts_;
};

}  // namespace ape
