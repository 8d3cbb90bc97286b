// The decoder library's byte stream. Every byte of an APE stream is read
// through this interface; positions and sizes are signed 64-bit (streams of
// 2 GiB and more are read like any other), counts of one call 32-bit. Names
// are UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/container/Conventions.h"

namespace ape {

class StreamIo {
 public:
  virtual ~StreamIo() = default;
  virtual ErrorCode Open(const char16_t* name) = 0;
  virtual ErrorCode Close() = 0;
  // Stores the number of bytes delivered; fewer than count only at the end.
  virtual ErrorCode Read(void* buffer, int32_t count, int32_t* bytesRead) = 0;
  virtual ErrorCode Write(const void* buffer, int32_t count, int32_t* bytesWritten) = 0;
  virtual ErrorCode Seek(int64_t distance, SeekOrigin origin) = 0;
  virtual ErrorCode Create(const char16_t* name) = 0;
  virtual ErrorCode Delete() = 0;
  virtual ErrorCode Truncate() = 0;
  // -1 when unknown.
  virtual int64_t Tell() = 0;
  virtual int64_t Size() = 0;
  // Copies the name with its terminator; capacity counts UTF-16 units.
  // Fails (and writes only a terminator, when there is room) if it does not fit.
  virtual ErrorCode GetName(char16_t* buffer, size_t capacity) = 0;
};

}  // namespace ape
