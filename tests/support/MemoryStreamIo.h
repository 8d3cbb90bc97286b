// A StreamIo over bytes in memory, for tests: optional limits on how many
// bytes one Read delivers and knobs that make reads or seeks fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/container/StreamIo.h"

namespace ape::test {

class MemoryStreamIo : public StreamIo {
 public:
  MemoryStreamIo() = default;
  explicit MemoryStreamIo(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  ErrorCode Open(const char16_t*) override { return ErrorCode::Ok; }
  ErrorCode Close() override { return ErrorCode::Ok; }
  ErrorCode Read(void* buffer, int32_t count, int32_t* bytesRead) override;
  ErrorCode Write(const void* buffer, int32_t count, int32_t* bytesWritten) override;
  ErrorCode Seek(int64_t distance, SeekOrigin origin) override;
  ErrorCode Create(const char16_t*) override { return ErrorCode::Failed; }
  ErrorCode Delete() override { return ErrorCode::Failed; }
  ErrorCode Truncate() override { return ErrorCode::Failed; }
  int64_t Tell() override { return position_; }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  ErrorCode GetName(char16_t* buffer, size_t capacity) override;

  std::vector<uint8_t>& Bytes() { return bytes_; }
  // At most this many bytes per Read call (0: no limit).
  void SetMaxChunk(int32_t bytes) { maxChunk_ = bytes; }
  void SetFailReads(bool fail) { failReads_ = fail; }
  void SetFailSeeks(bool fail) { failSeeks_ = fail; }
  int64_t ReadCalls() const { return readCalls_; }

 private:
  std::vector<uint8_t> bytes_;
  int64_t position_ = 0;
  int32_t maxChunk_ = 0;
  bool failReads_ = false;
  bool failSeeks_ = false;
  int64_t readCalls_ = 0;
};

}  // namespace ape::test
