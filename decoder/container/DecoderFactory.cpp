// Version dispatch for decoders and entropy readers. Only this file sees both
// the current and the legacy decoders.
#include "decoder/container/DecoderFactory.h"

#include <new>

#include "decoder/current/CurrentBlockDecoder.h"
#include "decoder/current/EntropyReader.h"
#include "decoder/current/RangeReader.h"
#include "decoder/legacy/LegacyBitReader.h"
#include "decoder/legacy/LegacyBlockDecoder.h"

namespace ape {

namespace {

// Streams below version 3930. Null (with errorOut set) when no decoder could
// be made; the caller then destroys the source.
BlockDecoder* NewLegacyDecoder(ErrorCode* errorOut, ApeSource* source, int32_t start,
                               int32_t finish) {
  return new (std::nothrow) LegacyBlockDecoder(errorOut, source, start, finish);
}

// Streams below version 3900: the legacy bit reader.
EntropyReader* NewLegacyReader(InfoProvider* infoSource, int32_t version, ErrorCode* errorOut) {
  std::unique_ptr<LegacyBitReader> reader(new (std::nothrow)
                                              LegacyBitReader(infoSource, version, errorOut));
  if (!reader) *errorOut = ErrorCode::OutOfMemory;
  return *errorOut == ErrorCode::Ok ? reader.release() : nullptr;
}

}  // namespace

std::unique_ptr<EntropyReader> CreateEntropyReader(InfoProvider* infoSource, int32_t version,
                                                   ErrorCode* errorOut) {
  ErrorCode ignored;
  if (errorOut == nullptr) errorOut = &ignored;
  *errorOut = ErrorCode::Ok;
  if (infoSource == nullptr) {
    *errorOut = ErrorCode::BadSetup;
    return nullptr;
  }
  if (version < 3900)
    return std::unique_ptr<EntropyReader>(NewLegacyReader(infoSource, version, errorOut));
  auto* io = reinterpret_cast<StreamIo*>(infoSource->GetInfo(InfoKey::IoSource));
  std::unique_ptr<RangeReader> reader(new (std::nothrow) RangeReader());
  if (reader == nullptr) {
    *errorOut = ErrorCode::OutOfMemory;
    return nullptr;
  }
  *errorOut = reader->Attach(io, RangeReader::kBufferBytes, version);
  if (*errorOut != ErrorCode::Ok) return nullptr;
  return reader;
}

std::unique_ptr<BlockDecoder> CreateBlockDecoder(ApeSource* source, int32_t start, int32_t finish,
                                                 ErrorCode* errorOut) {
  ErrorCode ignored;
  if (errorOut == nullptr) errorOut = &ignored;
  *errorOut = ErrorCode::Ok;
  if (source == nullptr) return nullptr;
  const auto version = static_cast<int32_t>(source->GetInfo(InfoKey::FileVersion));
  BlockDecoder* decoder = nullptr;
  try {
    if (version < 3930) {
      decoder = NewLegacyDecoder(errorOut, source, start, finish);
    } else {
      decoder = new (std::nothrow) CurrentBlockDecoder(errorOut, source, start, finish);
    }
  } catch (...) {
    // The constructors own the source from their first step, so unwinding
    // has already destroyed it.
    *errorOut = ErrorCode::Failed;
    return nullptr;
  }
  if (decoder == nullptr) {
    delete source;
    return nullptr;
  }
  std::unique_ptr<BlockDecoder> owned(decoder);
  if (*errorOut != ErrorCode::Ok) return nullptr;
  return owned;
}

}  // namespace ape
