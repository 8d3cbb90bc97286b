/*
 * Serves reads, writes and seeks from one byte vector and one position, so a read or write goes on
 * where the previous call of either kind stopped. A seek may leave the position beyond the end:
 * reads then succeed with zero bytes, and a write first fills the gap with zeros. The failure
 * knobs are checked before the position moves, so a failed call leaves it unchanged.
 */
#include "tests/support/MemoryStreamIo.h"

#include <algorithm>
#include <cstring>

namespace ape::test {

ErrorCode MemoryStreamIo::Read(void* buffer, int32_t count, int32_t* bytesRead) {
  ++readCalls_;
  if (bytesRead) *bytesRead = 0;
  if (failReads_) return ErrorCode::ReadFailed;
  if (count <= 0) return ErrorCode::Ok;
  // With 10 bytes, position 8 and count 4 this gives 2. At position 12 it gives -2, which is
  // raised to 0 below.
  int64_t n = std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - position_);
  if (maxChunk_ > 0) n = std::min<int64_t>(n, maxChunk_);
  if (n < 0) n = 0;
  if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  if (bytesRead) *bytesRead = static_cast<int32_t>(n);
  return ErrorCode::Ok;
}

ErrorCode MemoryStreamIo::Write(const void* buffer, int32_t count, int32_t* bytesWritten) {
  if (bytesWritten) *bytesWritten = 0;
  if (count <= 0) return ErrorCode::Ok;
  const auto end = static_cast<size_t>(position_) + static_cast<size_t>(count);
  if (end > bytes_.size()) bytes_.resize(end);
  std::memcpy(bytes_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = static_cast<int64_t>(end);
  if (bytesWritten) *bytesWritten = count;
  return ErrorCode::Ok;
}

ErrorCode MemoryStreamIo::Seek(int64_t distance, SeekOrigin origin) {
  if (failSeeks_) return ErrorCode::Failed;
  int64_t base = 0;
  if (origin == SeekOrigin::Current) base = position_;
  if (origin == SeekOrigin::End) base = static_cast<int64_t>(bytes_.size());
  const int64_t target = base + distance;
  if (target < 0) return ErrorCode::Failed;  // like the system: the position stays
  position_ = target;
  return ErrorCode::Ok;
}

ErrorCode MemoryStreamIo::GetName(char16_t* buffer, size_t capacity) {
  if (capacity == 0) return ErrorCode::Failed;
  buffer[0] = 0;
  return ErrorCode::Ok;
}

}  // namespace ape::test
