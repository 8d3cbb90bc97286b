// The byte stream over a local file (POSIX descriptor). Names are UTF-16 and
// turned into the platform's byte path with WideToAnsi; they may be as long
// as the system allows. Positions are 64-bit inside; a position or size that
// does not fit the 32-bit interface answers -1.
//
// Sharing between handles (also across processes) is kept with advisory
// open-file-description locks on two bytes far past any real data: a
// read-write handle holds a read lock on the "writers" byte, a read-only
// handle one on the "readers" byte, and each refuses to start while the other
// group is present; Create holds write locks on both, excluding everyone.
// Programs that take no locks are not held back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decoder/container/StreamIo.h"

namespace ape {

class LocalFileIo : public StreamIo {
 public:
  LocalFileIo() = default;
  ~LocalFileIo() override;
  LocalFileIo(const LocalFileIo&) = delete;
  LocalFileIo& operator=(const LocalFileIo&) = delete;

  // Read-write, sharing with other read-write handles; else read-only,
  // sharing with other read-only handles.
  ErrorCode Open(const char16_t* name) override;
  ErrorCode Close() override;
  ErrorCode Read(void* buffer, int32_t count, int32_t* bytesRead) override;
  ErrorCode Write(const void* buffer, int32_t count, int32_t* bytesWritten) override;
  // Fails, leaving the position, when the target would be negative.
  ErrorCode Seek(int64_t distance, SeekOrigin origin) override;
  // Replaces any existing file; refused while another handle has it open.
  ErrorCode Create(const char16_t* name) override;
  ErrorCode Delete() override;
  ErrorCode Truncate() override;
  int64_t Tell() override;
  int64_t Size() override;
  ErrorCode GetName(char16_t* buffer, size_t capacity) override;

  // The read-only half of Open alone, for callers that never write.
  ErrorCode OpenReadOnly(const char16_t* name);
  bool IsOpen() const { return fd_ >= 0; }
  const std::u16string& Name() const { return name_; }

 private:
  enum class Access { ReadWrite, ReadOnly };
  ErrorCode OpenAs(const char16_t* name, Access access);

  int fd_ = -1;
  std::u16string name_;
};

}  // namespace ape
