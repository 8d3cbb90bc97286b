// LocalFileIo on POSIX descriptors, with the sharing rules of its header kept
// by open-file-description locks (they belong to the descriptor, so two
// handles in one process exclude each other just as two processes do).
#include "decoder/container/LocalFileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "decoder/container/TextConversion.h"

namespace ape {

namespace {

// The two lock bytes sit at the top of the offset range, where no data is.
constexpr off_t kWritersByte = std::numeric_limits<off_t>::max() - 2;
constexpr off_t kReadersByte = kWritersByte + 1;

enum class LockResult { Taken, Conflict, Unsupported };

LockResult TryLock(int fd, short type, off_t start, off_t length) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockResult::Taken;
  // File systems without lock support simply go unshared.
  return (errno == EAGAIN || errno == EACCES) ? LockResult::Conflict : LockResult::Unsupported;
}

// Whether another descriptor holds any lock on the byte.
bool OthersHold(int fd, off_t byte) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

// Joins a sharing group: takes its own byte first and then looks for the
// other group, so of two racing opens at least one backs off.
bool JoinGroup(int fd, off_t ownByte, off_t otherByte) {
  switch (TryLock(fd, F_RDLCK, ownByte, 1)) {
    case LockResult::Conflict:
      return false;
    case LockResult::Unsupported:
      return true;
    case LockResult::Taken:
      return !OthersHold(fd, otherByte);
  }
  return false;
}

bool IsDirectory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

LocalFileIo::~LocalFileIo() { (void)Close(); }

ErrorCode LocalFileIo::OpenAs(const char16_t* name, Access access) {
  (void)Close();
  if (!name) return ErrorCode::Failed;
  NarrowText path(WideToAnsi(name));
  if (!path) return ErrorCode::Failed;
  const bool readWrite = access == Access::ReadWrite;
  const int fd = open(path.get(), (readWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return ErrorCode::Failed;
  // A directory opens read-only here, but it is no stream.
  const bool joined = !IsDirectory(fd) && (readWrite ? JoinGroup(fd, kWritersByte, kReadersByte)
                                                     : JoinGroup(fd, kReadersByte, kWritersByte));
  if (!joined) {
    close(fd);
    return ErrorCode::Failed;
  }
  fd_ = fd;
  name_ = name;
  return ErrorCode::Ok;
}

ErrorCode LocalFileIo::Open(const char16_t* name) {
  if (OpenAs(name, Access::ReadWrite) == ErrorCode::Ok) return ErrorCode::Ok;
  return OpenAs(name, Access::ReadOnly);
}

ErrorCode LocalFileIo::OpenReadOnly(const char16_t* name) { return OpenAs(name, Access::ReadOnly); }

ErrorCode LocalFileIo::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  return ErrorCode::Ok;
}

ErrorCode LocalFileIo::Read(void* buffer, int32_t count, int32_t* bytesRead) {
  int32_t total = 0;
  bool failed = false;
  if (count > 0 && (fd_ < 0 || !buffer)) failed = true;
  while (!failed && total < count) {
    const ssize_t got =
        read(fd_, static_cast<char*>(buffer) + total, static_cast<size_t>(count - total));
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = true;
    } else if (got == 0) {
      break;
    } else {
      total += static_cast<int32_t>(got);
    }
  }
  if (bytesRead) *bytesRead = total;
  return failed ? ErrorCode::ReadFailed : ErrorCode::Ok;
}

ErrorCode LocalFileIo::Write(const void* buffer, int32_t count, int32_t* bytesWritten) {
  int32_t total = 0;
  bool failed = false;
  if (count > 0 && (fd_ < 0 || !buffer)) failed = true;
  while (!failed && total < count) {
    const ssize_t put =
        write(fd_, static_cast<const char*>(buffer) + total, static_cast<size_t>(count - total));
    if (put < 0) {
      if (errno == EINTR) continue;
      failed = true;
    } else if (put == 0) {
      failed = true;
    } else {
      total += static_cast<int32_t>(put);
    }
  }
  if (bytesWritten) *bytesWritten = total;
  return failed || total < count ? ErrorCode::WriteFailed : ErrorCode::Ok;
}

ErrorCode LocalFileIo::Seek(int64_t distance, SeekOrigin origin) {
  if (fd_ < 0) return ErrorCode::Failed;
  int whence = SEEK_SET;
  switch (origin) {
    case SeekOrigin::Begin:
      whence = SEEK_SET;
      break;
    case SeekOrigin::Current:
      whence = SEEK_CUR;
      break;
    case SeekOrigin::End:
      whence = SEEK_END;
      break;
    default:
      return ErrorCode::Failed;
  }
  // The system refuses a negative target and keeps the position.
  return lseek(fd_, static_cast<off_t>(distance), whence) < 0 ? ErrorCode::Failed : ErrorCode::Ok;
}

ErrorCode LocalFileIo::Create(const char16_t* name) {
  (void)Close();
  if (!name) return ErrorCode::Failed;
  NarrowText path(WideToAnsi(name));
  if (!path) return ErrorCode::Failed;
  // Truncate only once the file is ours alone, so that a refused Create
  // leaves the other handles' data intact.
  const int fd = open(path.get(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return ErrorCode::Failed;
  if (TryLock(fd, F_WRLCK, kWritersByte, 2) == LockResult::Conflict || ftruncate(fd, 0) != 0) {
    close(fd);
    return ErrorCode::Failed;
  }
  fd_ = fd;
  name_ = name;
  return ErrorCode::Ok;
}

ErrorCode LocalFileIo::Delete() {
  (void)Close();
  if (name_.empty()) return ErrorCode::Failed;
  NarrowText path(WideToAnsi(name_.c_str()));
  if (!path) return ErrorCode::Failed;
  return unlink(path.get()) == 0 ? ErrorCode::Ok : ErrorCode::Failed;
}

ErrorCode LocalFileIo::Truncate() {
  if (fd_ < 0) return ErrorCode::Failed;
  const off_t position = lseek(fd_, 0, SEEK_CUR);
  if (position < 0 || ftruncate(fd_, position) != 0) return ErrorCode::Failed;
  return ErrorCode::Ok;
}

int64_t LocalFileIo::Tell() {
  if (fd_ < 0) return -1;
  const off_t position = lseek(fd_, 0, SEEK_CUR);
  return position < 0 ? -1 : static_cast<int64_t>(position);
}

int64_t LocalFileIo::Size() {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  return st.st_size < 0 ? -1 : static_cast<int64_t>(st.st_size);
}

ErrorCode LocalFileIo::GetName(char16_t* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return ErrorCode::Failed;
  if (name_.size() + 1 > capacity) {
    buffer[0] = 0;
    return ErrorCode::Failed;
  }
  std::memcpy(buffer, name_.c_str(), (name_.size() + 1) * sizeof(char16_t));
  return ErrorCode::Ok;
}

}  // namespace ape
