// An EncodedSink that writes a file by name. Frame bytes go straight into the
// file behind a reserved head region; at Complete the frames are moved to
// where the real head region ends (the seek table's size is known only then),
// the head is written in front and the trailing bytes behind, and the file
// is cut to its length. Outputs that cannot seek (a pipe) get the frames
// spooled to an unnamed temporary file and everything written in order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "compressor/core/ApeEncoder.h"

namespace ape::enc {

class FileSink final : public EncodedSink {
 public:
  // Creates or truncates path. reservedHead: the expected size of the head
  // region (a good guess saves moving the frames at the end). Null with
  // WriteFailed when the file cannot be created, OutOfMemory.
  static std::unique_ptr<FileSink> Create(const char* path, uint64_t reservedHead,
                                          ErrorCode* errorOut);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  ErrorCode WriteFrames(const uint8_t* data, size_t bytes) override;
  // Also closes the file; a failed close is a failed write.
  ErrorCode Complete(const uint8_t* head, size_t headBytes, const uint8_t* tail,
                     size_t tailBytes) override;

 private:
  FileSink() = default;
  ErrorCode MoveFrames(uint64_t to);
  ErrorCode CopySpool();

  int fd_ = -1;
  bool seekable_ = false;
  std::FILE* spool_ = nullptr;
  uint64_t reserved_ = 0;
  uint64_t written_ = 0;
};

}  // namespace ape::enc
