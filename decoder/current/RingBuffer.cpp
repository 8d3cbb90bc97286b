// Allocation and the read-side operations of the decoder's byte ring.
#include "decoder/current/RingBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ape {

bool RingBuffer::Allocate(int32_t capacity, int32_t reserve) {
  bytes_.reset();
  size_ = reserve_ = end_ = head_ = tail_ = 0;
  const int64_t size = static_cast<int64_t>(capacity) + reserve + 1;
  if (capacity < 0 || reserve < 0 || size > INT32_MAX) return false;
  bytes_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
  if (!bytes_) return false;
  size_ = static_cast<int32_t>(size);
  reserve_ = reserve;
  Empty();
  return true;
}

void RingBuffer::RemoveHead(int32_t n) {
  n = std::clamp(n, 0, UsedBytes());
  head_ += n;
  if (head_ >= end_) head_ -= end_;
}

void RingBuffer::RemoveTail(int32_t n) {
  n = std::clamp(n, 0, UsedBytes());
  tail_ -= n;
  if (tail_ < 0) tail_ += end_;
}

void RingBuffer::FillTail(int32_t n, uint8_t value) {
  n = std::clamp(n, 0, UsedBytes());
  // The bytes end at the write position, and wrapped from end to 0 when
  // there are more of them than lie before it.
  const int32_t near = std::min(n, tail_);
  std::memset(bytes_.get() + tail_ - near, value, static_cast<size_t>(near));
  std::memset(bytes_.get() + end_ - (n - near), value, static_cast<size_t>(n - near));
}

void RingBuffer::Take(uint8_t* destination, int32_t n) {
  n = std::clamp(n, 0, UsedBytes());
  if (destination != nullptr) {
    const int32_t first = std::min(end_ - head_, n);
    std::memcpy(destination, bytes_.get() + head_, static_cast<size_t>(first));
    std::memcpy(destination + first, bytes_.get(), static_cast<size_t>(n - first));
  }
  RemoveHead(n);
}

}  // namespace ape
