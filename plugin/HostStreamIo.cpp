// HostStreamIo: StreamIo calls mapped one to one onto the framework's byte
// stream and URL operations. Failures of the framework are reported, never
// turned into short reads or wrapped positions.
#include "plugin/HostStreamIo.h"

#include <cstring>

#include "decoder/container/TextConversion.h"

namespace ape::plugin {

namespace {

// Turns each StreamIo call into a framework call on the borrowed stream_ or its URL handle and
// maps the outcome to an ErrorCode. The constructor rewinds first, so parsing starts at byte 0
// however far the stream had been read. Known folds negative positions and sizes into -1, leaving
// callers of Tell and Size one failure value to test.
int64_t Known(int64_t value) { return value < 0 ? -1 : value; }

}  // namespace

HostStreamIo::HostStreamIo(hostfw::ByteIOContext* stream, int32_t directMode)
    : stream_(stream), directMode_(directMode) {
  hostfw::url_fseek(stream_, 0, 0);
}

HostStreamIo::~HostStreamIo() { hostfw::url_frelease(stream_); }

ErrorCode HostStreamIo::Open(const char16_t* name) {
  if (name == nullptr) return ErrorCode::InvalidParameter;
  NarrowText narrow(WideToAnsi(name));
  if (!narrow) return ErrorCode::OutOfMemory;
  return hostfw::url_fopen(stream_, narrow.get(), hostfw::kUrlReadOnly) == 0 ? ErrorCode::Ok
                                                                             : ErrorCode::Failed;
}

ErrorCode HostStreamIo::Close() {
  hostfw::url_fclose(stream_);
  return ErrorCode::Ok;
}

// bytesRead is cleared before the checks, so a failure reads as zero bytes. A short count, or 0,
// is still Ok; callers must compare bytesRead with count.
ErrorCode HostStreamIo::Read(void* buffer, int32_t count, int32_t* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (count < 0 || (count > 0 && buffer == nullptr)) return ErrorCode::InvalidParameter;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  // Direct mode changes reads alone; Seek and Tell still work through stream_.
  const int got = directMode_ != 0 ? hostfw::url_read(hostfw::url_fileno(stream_), bytes, count)
                                   : hostfw::get_buffer(stream_, bytes, count);
  if (got < 0) return ErrorCode::ReadFailed;
  if (bytesRead != nullptr) *bytesRead = got;
  return ErrorCode::Ok;
}

ErrorCode HostStreamIo::Write(const void* buffer, int32_t count, int32_t* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (count < 0) return ErrorCode::InvalidParameter;
  if (hostfw::put_buffer(stream_, static_cast<const uint8_t*>(buffer), count) < 0) {
    return ErrorCode::WriteFailed;
  }
  if (bytesWritten != nullptr) *bytesWritten = count;
  return ErrorCode::Ok;
}

ErrorCode HostStreamIo::Seek(int64_t distance, SeekOrigin origin) {
  // The enumerator is passed on as a number, so SeekOrigin's values must match the framework's
  // whence values.
  const int64_t result = hostfw::url_fseek(stream_, distance, static_cast<int>(origin));
  return result == -1 ? ErrorCode::Failed : ErrorCode::Ok;
}

ErrorCode HostStreamIo::Create(const char16_t*) { return ErrorCode::Failed; }
ErrorCode HostStreamIo::Delete() { return ErrorCode::Failed; }
ErrorCode HostStreamIo::Truncate() { return ErrorCode::Failed; }

int64_t HostStreamIo::Tell() { return Known(hostfw::url_ftell(stream_)); }

int64_t HostStreamIo::Size() { return Known(hostfw::url_filesize(hostfw::url_fileno(stream_))); }

ErrorCode HostStreamIo::GetName(char16_t* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return ErrorCode::InvalidParameter;
  // Later failures leave an empty name, not stale text.
  buffer[0] = 0;
  const hostfw::URLContext* handle = hostfw::url_fileno(stream_);
  if (handle == nullptr) return ErrorCode::Failed;
  WideText wide(AnsiToWide(handle->filename));
  if (!wide) return ErrorCode::OutOfMemory;
  size_t length = 0;
  while (wide[length] != 0) ++length;
  // capacity counts char16_t units including the terminator: "a.ape" has length 5 and needs 6. A
  // longer name fails instead of being cut.
  if (length + 1 > capacity) return ErrorCode::Failed;
  std::memcpy(buffer, wide.get(), (length + 1) * sizeof(char16_t));
  return ErrorCode::Ok;
}

}  // namespace ape::plugin
