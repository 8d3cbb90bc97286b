// File, memory and callback sources, and the cursor over them.
#include "api/ByteSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace ape::api {

namespace {

// The decoder's positions are signed 32-bit: a larger stream is refused here
// rather than misread later.
// Positions are 64-bit through the library; only what no offset can hold is refused.
constexpr int64_t kMaxStreamBytes = std::numeric_limits<int64_t>::max() / 2;

class FileSource : public ByteSource {
 public:
  FileSource(int fd, int64_t size) : fd_(fd) { size_ = size; }
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // pread keeps no shared position, so workers read side by side.
  bool ReadAt(int64_t position, void* buffer, int32_t count, int32_t* got) override {
    *got = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (*got < count) {
      // Reading starts behind what has already arrived, as pread may return fewer bytes than
      // asked. Zero bytes mean the end of the file, which leaves *got short but is no failure. An
      // interrupted call is simply repeated.
      const ssize_t n = ::pread(fd_, out + *got, static_cast<size_t>(count - *got),
                                static_cast<off_t>(position + *got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail();
      if (n == 0) break;
      *got += static_cast<int32_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

class MemorySource : public ByteSource {
 public:
  // Keeps the caller's pointer without copying. Reads change no member, so they need no lock.
  MemorySource(const void* data, int64_t size) : data_(static_cast<const uint8_t*>(data)) {
    size_ = size;
  }
  bool ReadAt(int64_t position, void* buffer, int32_t count, int32_t* got) override {
    *got = 0;
    if (position < 0) return false;
    if (position >= size_ || count <= 0) return true;
    // Cuts the read at the end: with 100 bytes, asking for 20 at position 90 gives 10. Starting at
    // or past the end gives 0 bytes and still succeeds.
    const int64_t n = std::min<int64_t>(count, size_ - position);
    std::memcpy(buffer, data_ + position, static_cast<size_t>(n));
    *got = static_cast<int32_t>(n);
    return true;
  }

 private:
  const uint8_t* data_;
};

// The caller's callbacks are not made for concurrent use: reads take turns,
// and the callbacks' position is only moved when it differs from the one
// wanted.
class CallbackSource : public ByteSource {
 public:
  // base is where the stream begins in the caller's terms. With a base of 128, position 0 here is
  // 128 for the callbacks, and a first read there needs no seek.
  CallbackSource(const ape_io& io, void* user, int64_t base, int64_t size)
      : io_(io), user_(user), base_(base), at_(base) {
    size_ = size;
  }
  bool ReadAt(int64_t position, void* buffer, int32_t count, int32_t* got) override {
    *got = 0;
    if (position < 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (at_ != base_ + position) {
      // Marked unknown before the call, so that a failed seek forces another one on the next read
      // instead of trusting the old position.
      at_ = -1;
      if (io_.seek(user_, base_ + position) != 0) return Fail();
      at_ = base_ + position;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    while (*got < count) {
      const int64_t n = io_.read(user_, out + *got, count - *got);
      // A callback claiming more than was asked for is treated as failed, since counting those
      // bytes would push *got past count.
      if (n < 0 || n > count - *got) {
        at_ = -1;
        return Fail();
      }
      if (n == 0) break;
      *got += static_cast<int32_t>(n);
      at_ += n;
    }
    return true;
  }

 private:
  ape_io io_;
  void* user_;
  int64_t base_;
  int64_t at_;  // the callbacks' position; -1: unknown
  std::mutex mutex_;
};

template <typename Source, typename... Args>
std::shared_ptr<ByteSource> Make(int* error, Args&&... args) {
  auto* p = new (std::nothrow) Source(std::forward<Args>(args)...);
  if (p == nullptr) {
    *error = APE_ERROR_NO_MEMORY;
    return nullptr;
  }
  try {
    return std::shared_ptr<ByteSource>(p);
  } catch (...) {
    *error = APE_ERROR_NO_MEMORY;
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<ByteSource> OpenFileSource(const char* path, int* error) {
  if (path == nullptr || *path == '\0') {
    *error = APE_ERROR_INVALID_ARGUMENT;
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = APE_ERROR_IO;
    return nullptr;
  }
  // Only the size is wanted. The offset need not be set back, as pread ignores it. Something that
  // cannot seek, such as a pipe, is refused here as an I/O error.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || end > kMaxStreamBytes) {
    ::close(fd);
    *error = end < 0 ? APE_ERROR_IO : APE_ERROR_TOO_LARGE;
    return nullptr;
  }
  auto source = Make<FileSource>(error, fd, static_cast<int64_t>(end));
  if (!source) ::close(fd);
  return source;
}

std::shared_ptr<ByteSource> OpenMemorySource(const void* data, size_t size, int* error) {
  // Null with size 0 is accepted as an empty stream; rejecting its contents is left to the
  // decoder.
  if (data == nullptr && size > 0) {
    *error = APE_ERROR_INVALID_ARGUMENT;
    return nullptr;
  }
  if (size > static_cast<size_t>(kMaxStreamBytes)) {
    *error = APE_ERROR_TOO_LARGE;
    return nullptr;
  }
  return Make<MemorySource>(error, data, static_cast<int64_t>(size));
}

std::shared_ptr<ByteSource> OpenCallbackSource(const ape_io* io, void* user, int* error) {
  if (io == nullptr || io->read == nullptr || io->seek == nullptr || io->size == nullptr) {
    *error = APE_ERROR_INVALID_ARGUMENT;
    return nullptr;
  }
  // The stream starts where the callbacks stand now, or at 0 if there is no tell. This allows a
  // stream embedded in a larger one.
  const int64_t base = io->tell != nullptr ? io->tell(user) : 0;
  const int64_t total = io->size(user);
  if (base < 0 || total < 0) {
    *error = APE_ERROR_IO;
    return nullptr;
  }
  // size reports the whole extent, so the part before base is taken off: 1000 in total with a base
  // of 128 leaves 872. A base at or past the end gives an empty stream.
  const int64_t size = total > base ? total - base : 0;
  if (size > kMaxStreamBytes) {
    *error = APE_ERROR_TOO_LARGE;
    return nullptr;
  }
  return Make<CallbackSource>(error, *io, user, base, size);
}

ErrorCode SourceCursor::Read(void* buffer, int32_t count, int32_t* bytesRead) {
  int32_t got = 0;
  if (bytesRead != nullptr) *bytesRead = 0;
  if (count < 0 || (buffer == nullptr && count > 0)) return ErrorCode::InvalidParameter;
  // On failure position_ stays and *bytesRead is 0, even if part of the buffer was filled. A short
  // read at the end is Ok with a smaller count.
  if (!bytes_->ReadAt(position_, buffer, count, &got)) return ErrorCode::ReadFailed;
  position_ += got;
  if (bytesRead != nullptr) *bytesRead = got;
  return ErrorCode::Ok;
}

ErrorCode SourceCursor::Write(const void*, int32_t, int32_t* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  return ErrorCode::WriteFailed;
}

ErrorCode SourceCursor::Seek(int64_t distance, SeekOrigin origin) {
  int64_t from = 0;
  if (origin == SeekOrigin::Current) from = position_;
  if (origin == SeekOrigin::End) from = bytes_->Size();
  // Targets past the end are accepted, up to the limit, and reads there give 0 bytes. A refused
  // seek leaves position_ as it was. From the end, a distance of -128 in a 1000-byte stream leads
  // to 872.
  const int64_t target = from + distance;
  if (target < 0 || target > kMaxStreamBytes) return ErrorCode::Failed;
  position_ = target;
  return ErrorCode::Ok;
}

ErrorCode SourceCursor::GetName(char16_t* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return ErrorCode::Failed;
  // Sources have no name to offer, so the result is an empty string, which is why room for one
  // character is required.
  buffer[0] = 0;
  return ErrorCode::Ok;
}

}  // namespace ape::api
