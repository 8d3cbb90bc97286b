// The bytes of one stream, read by position, for the C interface's handles:
// a file, memory, or the caller's callbacks. Every decoder of a handle (one
// per worker when decoding on threads) reads through a cursor of its own
// (SourceCursor), so sources must allow reads from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "decoder/container/StreamIo.h"
#include "include/apedecode.h"

namespace ape::api {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to count bytes at position; fewer only at the end. False on failure.
  virtual bool ReadAt(int64_t position, void* buffer, int32_t count, int32_t* got) = 0;
  int64_t Size() const { return size_; }
  // Failed reads so far. The decoders take a failed read for damaged data
  // (silence); the handle compares this count to tell the caller instead.
  uint64_t Failures() const { return failures_.load(std::memory_order_relaxed); }

 protected:
  bool Fail() {
    failures_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  int64_t size_ = 0;

 private:
  std::atomic<uint64_t> failures_{0};
};

// Each returns null with a public code in *error.
std::shared_ptr<ByteSource> OpenFileSource(const char* path, int* error);
std::shared_ptr<ByteSource> OpenMemorySource(const void* data, size_t size, int* error);
std::shared_ptr<ByteSource> OpenCallbackSource(const ape_io* io, void* user, int* error);

// A read-only StreamIo at a position of its own over a shared source.
class SourceCursor : public StreamIo {
 public:
  explicit SourceCursor(std::shared_ptr<ByteSource> bytes) : bytes_(std::move(bytes)) {}

  ErrorCode Open(const char16_t*) override { return ErrorCode::Failed; }
  ErrorCode Close() override { return ErrorCode::Ok; }
  ErrorCode Read(void* buffer, int32_t count, int32_t* bytesRead) override;
  ErrorCode Write(const void*, int32_t, int32_t* bytesWritten) override;
  ErrorCode Seek(int64_t distance, SeekOrigin origin) override;
  ErrorCode Create(const char16_t*) override { return ErrorCode::Failed; }
  ErrorCode Delete() override { return ErrorCode::Failed; }
  ErrorCode Truncate() override { return ErrorCode::Failed; }
  int64_t Tell() override { return position_; }
  int64_t Size() override { return bytes_->Size(); }
  ErrorCode GetName(char16_t* buffer, size_t capacity) override;

 private:
  std::shared_ptr<ByteSource> bytes_;
  int64_t position_ = 0;
};

}  // namespace ape::api
