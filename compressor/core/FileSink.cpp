// File output of the compressor library (POSIX).
#include "compressor/core/FileSink.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

namespace ape::enc {

namespace {

// Writes a stream whose head is known only at the end. Create settles whether the file can be read
// back; WriteFrames then either writes at absolute offsets behind the reserved head or appends to
// the spool, with written_ counting the frame bytes both ways. Complete moves the frames or
// replays the spool, and closes the descriptor whatever the result, after which both calls return
// WriteFailed. The helpers in front hide short transfers and interrupted calls from the rest.
constexpr size_t kChunk = 1 << 20;

// A pipe whose reader went away raises SIGPIPE, which would end the host
// process; the signal is held back while we write and a pending one taken
// away, so the failure comes back as EPIPE instead.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // old_ holds a mask worth restoring only if this call succeeded, so the destructor checks
    // blocked_ first.
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~PipeSignalGuard() {
    // Held back already by the caller: then nothing pending is ours.
    if (!blocked_ || sigismember(&old_, SIGPIPE) == 1) return;
    const timespec none{0, 0};
    // Draining comes before the mask is restored, because a SIGPIPE still pending would be
    // delivered the moment it is unblocked. The zero timeout ends the loop at once when none is
    // left.
    while (sigtimedwait(&pipe_, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool blocked_ = false;
};

// A negative offset means plain write at the current position, the form a pipe needs; otherwise
// pwrite is used and the offset advances with the data. A result of zero counts as failure, so the
// loop cannot spin without progress.
bool WriteAll(int fd, const uint8_t* data, size_t bytes, int64_t offset) {
  while (bytes > 0) {
    const size_t n = bytes < kChunk ? bytes : kChunk;
    const ssize_t done =
        offset >= 0 ? pwrite(fd, data, n, static_cast<off_t>(offset)) : write(fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    bytes -= static_cast<size_t>(done);
    if (offset >= 0) offset += done;
  }
  return true;
}

// Reaching the end of the file early is a failure too, since MoveFrames asks only for bytes
// already written.
bool ReadAll(int fd, uint8_t* data, size_t bytes, int64_t offset) {
  while (bytes > 0) {
    const ssize_t done = pread(fd, data, bytes, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    bytes -= static_cast<size_t>(done);
    offset += done;
  }
  return true;
}

}  // namespace

std::unique_ptr<FileSink> FileSink::Create(const char* path, uint64_t reservedHead,
                                           ErrorCode* errorOut) {
  ErrorCode ignored;
  ErrorCode& error = errorOut != nullptr ? *errorOut : ignored;
  error = ErrorCode::Ok;
  if (path == nullptr || *path == '\0') {
    error = ErrorCode::InvalidParameter;
    return nullptr;
  }
  std::unique_ptr<FileSink> sink(new (std::nothrow) FileSink());
  if (!sink) {
    error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  sink->fd_ = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (sink->fd_ < 0) {
    error = ErrorCode::WriteFailed;
    return nullptr;
  }
  // Moving the frames needs reading back, so a regular file is reopened for
  // both. Anything else keeps its write-only descriptor (a pipe opened for
  // reading too would never see its reader leave) and is written in order.
  struct stat st {};
  if (fstat(sink->fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    const int both = open(path, O_RDWR | O_CLOEXEC);
    if (both >= 0) {
      // The first descriptor is given up only once the second open has worked. If that fails, even
      // a regular file keeps its write-only descriptor and goes through the spool.
      close(sink->fd_);
      sink->fd_ = both;
      sink->seekable_ = true;
    }
  }
  if (!sink->seekable_) {
    sink->spool_ = std::tmpfile();
    if (sink->spool_ == nullptr) {
      error = ErrorCode::WriteFailed;
      return nullptr;
    }
  }
  sink->reserved_ = reservedHead;
  return sink;
}

FileSink::~FileSink() {
  if (spool_ != nullptr) std::fclose(spool_);
  if (fd_ >= 0) close(fd_);
}

ErrorCode FileSink::WriteFrames(const uint8_t* data, size_t bytes) {
  if (fd_ < 0) return ErrorCode::WriteFailed;
  if (bytes == 0) return ErrorCode::Ok;
  bool ok;
  if (seekable_) {
    ok = WriteAll(fd_, data, bytes, static_cast<int64_t>(reserved_ + written_));
  } else {
    ok = std::fwrite(data, 1, bytes, spool_) == bytes;
  }
  if (!ok) return ErrorCode::WriteFailed;
  written_ += bytes;
  return ErrorCode::Ok;
}

ErrorCode FileSink::MoveFrames(uint64_t to) {
  const uint64_t from = reserved_;
  if (to == from || written_ == 0) return ErrorCode::Ok;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return ErrorCode::OutOfMemory;
  // Copy in the direction that never overwrites bytes still to be read.
  uint64_t done = 0;
  while (done < written_) {
    const uint64_t n = written_ - done < kChunk ? written_ - done : kChunk;
    // Moving towards the front copies from the first byte up, moving towards the back from the
    // last byte down. With 2.5 MiB of frames going back, the pieces start at 1.5 MiB, 0.5 MiB and
    // 0, the last one being half a chunk.
    const uint64_t at = to < from ? done : written_ - done - n;
    if (!ReadAll(fd_, buffer.get(), static_cast<size_t>(n), static_cast<int64_t>(from + at)) ||
        !WriteAll(fd_, buffer.get(), static_cast<size_t>(n), static_cast<int64_t>(to + at))) {
      return ErrorCode::WriteFailed;
    }
    done += n;
  }
  return ErrorCode::Ok;
}

ErrorCode FileSink::CopySpool() {
  // The spool was written up to its end, so it has to be rewound before it can be read from the
  // first frame byte.
  if (std::fflush(spool_) != 0 || std::fseek(spool_, 0, SEEK_SET) != 0)
    return ErrorCode::WriteFailed;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return ErrorCode::OutOfMemory;
  uint64_t left = written_;
  while (left > 0) {
    const size_t n = static_cast<size_t>(left < kChunk ? left : kChunk);
    if (std::fread(buffer.get(), 1, n, spool_) != n) return ErrorCode::WriteFailed;
    if (!WriteAll(fd_, buffer.get(), n, -1)) return ErrorCode::WriteFailed;
    left -= n;
  }
  return ErrorCode::Ok;
}

ErrorCode FileSink::Complete(const uint8_t* head, size_t headBytes, const uint8_t* tail,
                             size_t tailBytes) {
  if (fd_ < 0) return ErrorCode::WriteFailed;
  ErrorCode rc = ErrorCode::Ok;
  if (seekable_) {
    // The frames must move before the head is written: a head longer than the reserve would
    // overwrite the first of them.
    rc = MoveFrames(headBytes);
    // If the head is shorter than the reserve, old frame bytes remain past the new end and
    // ftruncate removes them. With 1000 reserved, 500 of frames, a head of 800 and no tail, the
    // file shrinks from 1500 to 1300 bytes.
    const uint64_t end = headBytes + written_;
    if (rc == ErrorCode::Ok && (!WriteAll(fd_, head, headBytes, 0) ||
                                !WriteAll(fd_, tail, tailBytes, static_cast<int64_t>(end)) ||
                                ftruncate(fd_, static_cast<off_t>(end + tailBytes)) != 0)) {
      rc = ErrorCode::WriteFailed;
    }
  } else {
    const PipeSignalGuard guard;
    if (!WriteAll(fd_, head, headBytes, -1)) rc = ErrorCode::WriteFailed;
    if (rc == ErrorCode::Ok) rc = CopySpool();
    if (rc == ErrorCode::Ok && !WriteAll(fd_, tail, tailBytes, -1)) rc = ErrorCode::WriteFailed;
  }
  // An earlier error is kept in preference to one from close.
  if (close(fd_) != 0 && rc == ErrorCode::Ok) rc = ErrorCode::WriteFailed;
  fd_ = -1;
  return rc;
}

}  // namespace ape::enc
