// The decoder library's byte stream on top of a byte stream the framework
// opened: reads (buffered, or straight from the URL handle), seeks and sizes
// go to the framework; the stream itself stays the framework's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/container/StreamIo.h"
#include "framework/Framework.h"

namespace ape::plugin {

class HostStreamIo : public StreamIo {
 public:
  // Borrows stream and puts it back at its first byte. directMode nonzero:
  // reads bypass the stream's buffer.
  HostStreamIo(hostfw::ByteIOContext* stream, int32_t directMode);
  ~HostStreamIo() override;
  HostStreamIo(const HostStreamIo&) = delete;
  HostStreamIo& operator=(const HostStreamIo&) = delete;

  ErrorCode Open(const char16_t* name) override;
  ErrorCode Close() override;
  ErrorCode Read(void* buffer, int32_t count, int32_t* bytesRead) override;
  ErrorCode Write(const void* buffer, int32_t count, int32_t* bytesWritten) override;
  ErrorCode Seek(int64_t distance, SeekOrigin origin) override;
  ErrorCode Create(const char16_t* name) override;
  ErrorCode Delete() override;
  ErrorCode Truncate() override;
  // -1 when the position or size does not fit 31 bits (or is not known).
  int64_t Tell() override;
  int64_t Size() override;
  ErrorCode GetName(char16_t* buffer, size_t capacity) override;

 private:
  hostfw::ByteIOContext* stream_;
  int32_t directMode_;
};

}  // namespace ape::plugin
