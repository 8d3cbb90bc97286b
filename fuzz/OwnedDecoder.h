// A decoder over a copy of a stream, which it owns, and the same in the
// decoder interface for the thread pool's factory (each worker reads a stream
// of its own).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "tests/support/MemoryStreamIo.h"

namespace fuzz {

class OwnedDecoder {
 public:
  OwnedDecoder(const std::vector<uint8_t>& bytes, int32_t start, int32_t finish)
      : io_(std::make_unique<ape::test::MemoryStreamIo>(bytes)) {
    auto* source = new ape::ApeSource(&error_, io_.get());
    if (error_ != ape::ErrorCode::Ok) {
      delete source;
      return;
    }
    decoder_ = ape::CreateBlockDecoder(source, start, finish, &error_);
  }
  ape::BlockDecoder* get() const { return decoder_.get(); }
  ape::ErrorCode error() const { return error_; }

 private:
  std::unique_ptr<ape::test::MemoryStreamIo> io_;
  ape::ErrorCode error_ = ape::ErrorCode::Ok;
  std::unique_ptr<ape::BlockDecoder> decoder_;
};

class PoolDecoder final : public ape::BlockDecoder {
 public:
  explicit PoolDecoder(std::unique_ptr<OwnedDecoder> owned) : owned_(std::move(owned)) {}
  ape::ErrorCode GetData(void* buffer, int32_t blocks, int32_t* got) override {
    return owned_->get()->GetData(buffer, blocks, got);
  }
  ape::ErrorCode Seek(int32_t block) override { return owned_->get()->Seek(block); }
  intptr_t GetInfo(ape::InfoKey key, intptr_t a, intptr_t b) override {
    return owned_->get()->GetInfo(key, a, b);
  }
  std::vector<int32_t> TakeCorruptFrames() override { return owned_->get()->TakeCorruptFrames(); }
  void SetHelperThreads(int count) override { owned_->get()->SetHelperThreads(count); }

 private:
  std::unique_ptr<OwnedDecoder> owned_;
};

// The thread pool's factory over bytes (borrowed: they must outlive the pool).
inline auto PoolFactory(const std::vector<uint8_t>& bytes) {
  return [&bytes](int32_t start, int32_t finish,
                  ape::ErrorCode* error) -> std::unique_ptr<ape::BlockDecoder> {
    auto owned = std::make_unique<OwnedDecoder>(bytes, start, finish);
    if (!owned->get()) {
      *error = owned->error();
      return nullptr;
    }
    return std::make_unique<PoolDecoder>(std::move(owned));
  };
}

}  // namespace fuzz
