// The one place that picks a decoder front end for a stream: the current
// decoder from version 3930 on, the legacy decoder below. (CreateEntropyReader,
// which picks the entropy reader by version, is declared with the readers in
// decoder/current/EntropyReader.h and defined beside this.)
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/container/ApeSource.h"
#include "decoder/container/BlockDecoder.h"
#include "decoder/container/Conventions.h"

namespace ape {

// A decoder for blocks start to finish - 1 of source's stream (negative:
// the stream's start and end), owning source from this call on; or null with
// the reason in errorOut (0 for a null source). The source is destroyed
// whenever no decoder is returned.
std::unique_ptr<BlockDecoder> CreateBlockDecoder(ApeSource* source, int32_t start, int32_t finish,
                                                 ErrorCode* errorOut);

}  // namespace ape
