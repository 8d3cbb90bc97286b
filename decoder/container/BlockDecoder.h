// The decoder interface shared by the current and the legacy front ends.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/container/Conventions.h"

namespace ape {

class BlockDecoder : public InfoProvider {
 public:
  ~BlockDecoder() override = default;
  // Writes up to `blocks` blocks of interleaved little-endian PCM to buffer;
  // stores the count written through retrieved (which may be null).
  virtual ErrorCode GetData(void* buffer, int32_t blocks, int32_t* retrieved) = 0;
  // block counts from the start of the window.
  virtual ErrorCode Seek(int32_t block) = 0;
  intptr_t GetInfo(InfoKey key, intptr_t argument1 = 0, intptr_t argument2 = 0) override = 0;
  // Indices of the frames found damaged since the last call, oldest first, so
  // that hosts can name them; decoders that do not track them report none.
  virtual std::vector<int32_t> TakeCorruptFrames() { return {}; }
  // Up to `count` more threads may work on each frame from now on (0: none);
  // decoders that cannot spread a frame over threads ignore it.
  virtual void SetHelperThreads(int /*count*/) {}
};

}  // namespace ape
