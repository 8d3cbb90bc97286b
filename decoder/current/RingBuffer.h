// The decoder's byte ring: blocks are decoded straight to its write position
// and copied out from its read position. A reserve after the end lets a whole
// block be written at the write position without a wrap check; the wrap
// happens at commit time. The caller keeps writes within FreeBytes().
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

namespace ape {

class RingBuffer {
 public:
  RingBuffer() = default;
  virtual ~RingBuffer() = default;
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // capacity + reserve + 1 bytes; false (and no buffer) when memory runs out
  // or the size does not fit in 32 bits.
  [[nodiscard]] bool Allocate(int32_t capacity, int32_t reserve);
  void Empty() {
    head_ = tail_ = 0;
    end_ = size_;
  }
  int32_t FreeBytes() const {
    // Wrapped, the write position must also stay below the reserve: reaching
    // it would wrap again over the unread bytes at the end.
    return tail_ < head_ ? std::min(head_, size_ - reserve_) - tail_ - 1
                         : size_ - reserve_ + head_ - tail_ - 1;
  }
  int32_t UsedBytes() const { return tail_ < head_ ? tail_ + end_ - head_ : tail_ - head_; }
  // Up to reserve bytes may be written here before the next CommitWrite.
  uint8_t* WritePosition() { return bytes_.get() + tail_; }
  void CommitWrite(int32_t n) {
    tail_ += n;
    if (tail_ >= size_ - reserve_) {
      end_ = tail_;
      tail_ = 0;
    }
  }
  // Bytes the write position may advance before a commit wraps it (the
  // last block written may reach into the reserve).
  int32_t BytesBeforeWrap() const { return size_ - reserve_ - tail_; }
  void RemoveHead(int32_t n);
  void RemoveTail(int32_t n);
  // Overwrites the last n bytes written (at most UsedBytes()) with value,
  // where they are.
  void FillTail(int32_t n, uint8_t value);
  // Copies n bytes (at most UsedBytes()) from the read position, then
  // removes them; destination null only removes them.
  void Take(uint8_t* destination, int32_t n);

  int32_t Size() const { return size_; }

 private:
  int32_t size_ = 0;
  int32_t reserve_ = 0;
  int32_t end_ = 0;
  int32_t head_ = 0;
  int32_t tail_ = 0;
  std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace ape
