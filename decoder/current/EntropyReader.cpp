// Shared bodies of the entropy readers: buffer set-up, bulk refill,
// repositioning and raw bit reads.
#include "decoder/current/EntropyReader.h"

#include <cstring>
#include <new>

namespace ape {

EntropyReader::~EntropyReader() = default;

ErrorCode EntropyReader::Attach(StreamIo* io, int32_t bufferBytes, int32_t version) {
  if (io == nullptr || bufferBytes <= 0) return ErrorCode::BadSetup;
  bufferWords_ = bufferBytes / 4;
  bufferBytes_ = bufferWords_ * 4;
  bufferBits_ = static_cast<uint32_t>(bufferBytes_) * 8u;
  version_ = version;
  io_ = io;
  bitIndex_ = 0;
  bufferStart_ = -1;
  damaged_ = false;
  buffer_.reset(new (std::nothrow) uint32_t[static_cast<size_t>(bufferWords_)]);
  if (!buffer_) {
    bufferWords_ = bufferBytes_ = 0;
    bufferBits_ = 0;
    return ErrorCode::OutOfMemory;
  }
  // Not cleared: Reposition, the first thing a reader is given, fills it.
  return ErrorCode::Ok;
}

namespace {
// The buffer holds the stream's bytes as read; viewing them as little-endian
// words is what gives the 3, 2, 1, 0 byte order inside each group.
inline void LittleEndianWords(uint32_t* words, size_t count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (size_t i = 0; i < count; ++i) words[i] = __builtin_bswap32(words[i]);
#else
  (void)words;
  (void)count;
#endif
}
}  // namespace

ErrorCode EntropyReader::Refill() {
  if (!buffer_ || io_ == nullptr) return ErrorCode::BadSetup;
  uint32_t w = bitIndex_ >> 5;
  const auto words = static_cast<uint32_t>(bufferWords_);
  if (w > words) {
    // The decoder ran past everything buffered: the bits in between are lost.
    damaged_ = true;
    w = words;
    bitIndex_ = w << 5;
  }
  const size_t keep = words - w;
  std::memmove(buffer_.get(), buffer_.get() + w, keep * 4);
  uint8_t* tail = reinterpret_cast<uint8_t*>(buffer_.get() + keep);
  const auto want = static_cast<int32_t>(w * 4);
  int32_t got = 0;
  const ErrorCode rc = want > 0 ? io_->Read(tail, want, &got) : ErrorCode::Ok;
  if (got < 0 || got > want) got = 0;
  // Past the end of the stream the tail reads as zeros.
  std::memset(tail + got, 0, static_cast<size_t>(want - got));
  LittleEndianWords(buffer_.get() + keep, w);
  bitIndex_ &= 31u;
  if (bufferStart_ >= 0) bufferStart_ += int64_t{w} * 4;
  return rc == ErrorCode::Ok ? ErrorCode::Ok : ErrorCode::ReadFailed;
}

ErrorCode EntropyReader::Reposition(int64_t filePosition, uint32_t bitIndex) {
  bitIndex_ = bitIndex;
  bufferStart_ = -1;
  if (!buffer_ || io_ == nullptr) return ErrorCode::BadSetup;
  if (filePosition != -1 && io_->Seek(filePosition, SeekOrigin::Begin) != ErrorCode::Ok) {
    // Zeros rather than whatever the buffer held: a caller that reads on
    // regardless gets the same bits every time.
    std::memset(buffer_.get(), 0, static_cast<size_t>(bufferBytes_));
    return ErrorCode::ReadFailed;
  }
  int32_t got = 0;
  const ErrorCode rc = io_->Read(buffer_.get(), bufferBytes_, &got);
  if (got < 0 || got > bufferBytes_) got = 0;
  std::memset(reinterpret_cast<uint8_t*>(buffer_.get()) + got, 0,
              static_cast<size_t>(bufferBytes_ - got));
  LittleEndianWords(buffer_.get(), static_cast<size_t>(bufferWords_));
  if (rc != ErrorCode::Ok) return ErrorCode::ReadFailed;
  bufferStart_ = filePosition;
  return ErrorCode::Ok;
}

void EntropyReader::DecodeArray(int32_t*, int32_t, int32_t) {}

uint32_t EntropyReader::DecodeRaw(int32_t, int32_t) { return 0; }

void EntropyReader::AlignToByte() {
  if ((bitIndex_ & 7u) != 0) bitIndex_ = (bitIndex_ & ~7u) + 8u;
}

int32_t EntropyReader::DecodeResidual(ResidualState&) { return 0; }

void EntropyReader::ResetResidualState(ResidualState&) {}

void EntropyReader::BeginFrame() {}

void EntropyReader::EndFrame() {}

uint32_t EntropyReader::ReadBits(int32_t count) {
  if (count <= 0) {
    if (count < 0) damaged_ = true;
    return 0;
  }
  if (count > 32) {
    damaged_ = true;
    return 0;
  }
  const auto n = static_cast<uint32_t>(count);
  if (static_cast<uint64_t>(bitIndex_) + n >= bufferBits_) (void)Refill();
  if (!buffer_ || static_cast<uint64_t>(bitIndex_) + n > bufferBits_) {
    damaged_ = true;
    bitIndex_ += n;
    return 0;
  }
  const uint32_t word = bitIndex_ >> 5;
  const uint32_t offset = bitIndex_ & 31u;
  uint64_t pair = static_cast<uint64_t>(buffer_[word]) << 32;
  if (offset + n > 32) pair |= buffer_[word + 1];
  bitIndex_ += n;
  return static_cast<uint32_t>((pair << offset) >> (64 - n));
}

}  // namespace ape
