// The framework's byte streams: a URL split into its path and parameters, the
// path opened as an FFmpeg AVIOContext (file or pipe protocol only) or served
// from memory, and the buffered and direct operations on it. Formats read and
// write through these; what the bytes mean is theirs.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "framework/FfmpegCalls.h"
#include "framework/Framework.h"

namespace hostfw {

namespace {

// Gives formats one handle for a file, a pipe or a block of memory, with an AVIOContext behind it
// in each case. Opening closes what the handle held, splits the URL and then creates the context;
// reads, writes and seeks go through that context's buffer. url_read goes round the buffer, yet
// starts at the buffered position and moves it on afterwards, so the two kinds of read can be
// mixed. A handle is either readable or writable, and the operations check which before touching
// the buffer.
constexpr int kMemoryBufferBytes = 4096;

// Borrows the caller's bytes without copying or freeing them, so they must outlive the open
// stream. position is where the next buffer fill starts, which can be ahead of what the reader has
// consumed.
struct MemorySource {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  int64_t position = 0;
};

int MemoryRead(void* opaque, uint8_t* buf, int size) {
  MemorySource* m = static_cast<MemorySource*>(opaque);
  if (m->position >= m->size) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<int64_t>(size, m->size - m->position));
  std::memcpy(buf, m->data + m->position, static_cast<size_t>(n));
  m->position += n;
  return n;
}

// Serves FFmpeg's size query without moving. A target past the end is accepted, and MemoryRead
// then reports end of file; one before the start or beyond INT64_MAX is refused with the position
// unchanged.
int64_t MemorySeek(void* opaque, int64_t offset, int whence) {
  MemorySource* m = static_cast<MemorySource*>(opaque);
  // FFmpeg may add this flag to whence, which would make the comparisons below miss.
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return m->size;
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = m->position;
  } else if (whence == SEEK_END) {
    base = m->size;
  } else if (whence != SEEK_SET) {
    return AVERROR(EINVAL);
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return AVERROR(EINVAL);
  m->position = base + offset;
  return m->position;
}

// Opens path (a plain path or "-") through FFmpeg with no protocol but file and pipe.
int OpenAvio(AVIOContext** out, const std::string& path, int avioFlags) {
  std::string target;
  if (path == "-") {
    target = (avioFlags & AVIO_FLAG_WRITE) ? "pipe:1" : "pipe:0";
  } else {
    // The prefix keeps a name such as "a:b" from being taken for a protocol.
    target = "file:" + path;
  }
  AVDictionary* options = nullptr;
  ff::av_dict_set(&options, "protocol_whitelist", "file,pipe", 0);
  const int result = ff::avio_open2(out, target.c_str(), avioFlags, nullptr, &options);
  ff::av_dict_free(&options);
  return result;
}

}  // namespace

struct ByteIOContext {
  AVIOContext* avio = nullptr;
  AVIOContext* direct = nullptr;  // opened on the first url_read of a file
  MemorySource* memory = nullptr;
  bool writable = false;
  bool isPipe = false;
  std::string path;
  std::vector<std::string> parameters;
  URLContext handle{};
};

namespace {

// Cuts at every bar: "a|x|y" gives path "a" and parameters "x" and "y", while "a|" gives one empty
// parameter. Without a bar the whole text is the path. The text is copied first, so url may point
// into the old path.
void SplitUrl(ByteIOContext* s, const char* url) {
  const std::string text = url != nullptr ? url : "";
  const size_t bar = text.find('|');
  s->path = text.substr(0, bar);
  s->parameters.clear();
  size_t start = bar;
  while (start != std::string::npos) {
    const size_t next = text.find('|', start + 1);
    s->parameters.push_back(
        text.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1));
    start = next;
  }
  // Points into path's own storage, so it must be set again whenever path changes.
  s->handle.filename = s->path.c_str();
  s->handle.owner = s;
}

// avio_context_free leaves the buffer alone, so it is freed first, and through the context,
// because FFmpeg may have replaced the one it was given. The source goes last, as the context's
// callbacks refer to it.
void CloseMemoryAvio(ByteIOContext* s) {
  if (s->avio != nullptr) {
    ff::av_freep(&s->avio->buffer);
    ff::avio_context_free(&s->avio);
  }
  delete s->memory;
  s->memory = nullptr;
}

}  // namespace

ByteIOContext* url_alloc() {
  ByteIOContext* s = new (std::nothrow) ByteIOContext;
  if (s != nullptr) {
    s->handle.filename = "";
    s->handle.owner = s;
  }
  return s;
}

int url_fopen(ByteIOContext* s, const char* url, int flags) {
  if (s == nullptr || url == nullptr) return kErrorInvalid;
  if (flags != kUrlReadOnly && flags != kUrlWriteOnly) return kErrorInvalid;
  // Closing comes before the new open, so a failure further down leaves the handle closed and not
  // on its former stream.
  url_fclose(s);
  try {
    SplitUrl(s, url);
  } catch (const std::bad_alloc&) {
    return kErrorNoMemory;
  }
  const int avioFlags = flags == kUrlWriteOnly ? AVIO_FLAG_WRITE : AVIO_FLAG_READ;
  const int result = OpenAvio(&s->avio, s->path, avioFlags);
  if (result < 0) {
    s->avio = nullptr;
    return result;
  }
  s->writable = flags == kUrlWriteOnly;
  s->isPipe = s->path == "-";
  return 0;
}

int url_open_memory(ByteIOContext* s, const uint8_t* data, size_t size, const char* url) {
  if (s == nullptr || (data == nullptr && size != 0)) return kErrorInvalid;
  if (size > static_cast<size_t>(INT64_MAX)) return kErrorInvalid;
  url_fclose(s);
  try {
    SplitUrl(s, url);
  } catch (const std::bad_alloc&) {
    return kErrorNoMemory;
  }
  s->memory = new (std::nothrow) MemorySource;
  uint8_t* buffer = static_cast<uint8_t*>(ff::av_malloc(kMemoryBufferBytes));
  // Either allocation may have failed alone; freeing a null pointer is harmless, so one branch
  // covers both cases.
  if (s->memory == nullptr || buffer == nullptr) {
    ff::av_free(buffer);
    delete s->memory;
    s->memory = nullptr;
    return kErrorNoMemory;
  }
  s->memory->data = data;
  s->memory->size = static_cast<int64_t>(size);
  // On success the context holds the buffer and CloseMemoryAvio frees it; on failure it is still
  // ours to free.
  s->avio = ff::avio_alloc_context(buffer, kMemoryBufferBytes, 0, s->memory, MemoryRead, nullptr,
                                   MemorySeek);
  if (s->avio == nullptr) {
    ff::av_free(buffer);
    delete s->memory;
    s->memory = nullptr;
    return kErrorNoMemory;
  }
  s->writable = false;
  s->isPipe = false;
  return 0;
}

int url_fclose(ByteIOContext* s) {
  if (s == nullptr) return kErrorInvalid;
  if (s->direct != nullptr) ff::avio_closep(&s->direct);
  if (s->memory != nullptr) {
    CloseMemoryAvio(s);
  } else if (s->avio != nullptr) {
    ff::avio_closep(&s->avio);
  }
  s->writable = false;
  s->isPipe = false;
  return 0;
}

void url_free(ByteIOContext** s) {
  if (s == nullptr || *s == nullptr) return;
  url_fclose(*s);
  delete *s;
  *s = nullptr;
}

// Only pushes buffered output on; the stream stays open and nothing is freed.
void url_frelease(ByteIOContext* s) {
  if (s != nullptr && s->avio != nullptr && s->writable) ff::avio_flush(s->avio);
}

const char* url_get_parm(ByteIOContext* s, int index) {
  if (s == nullptr || index < 0 || static_cast<size_t>(index) >= s->parameters.size()) {
    return nullptr;
  }
  return s->parameters[static_cast<size_t>(index)].c_str();
}

int64_t url_fseek(ByteIOContext* s, int64_t offset, int whence) {
  if (s == nullptr || s->avio == nullptr) return -1;
  int avioWhence = SEEK_SET;
  switch (whence) {
    case 0:
      break;
    case 1:
      avioWhence = SEEK_CUR;
      break;
    case 2: {
      // avio_seek knows no end origin: count from the size.
      const int64_t size = ff::avio_size(s->avio);
      if (size < 0 || (offset > 0 && size > INT64_MAX - offset)) return -1;
      // With a size of 1000, an offset of -128 becomes 872, which is then sought from the start.
      offset += size;
      break;
    }
    default:
      return -1;
  }
  const int64_t result = ff::avio_seek(s->avio, offset, avioWhence);
  return result < 0 ? -1 : result;
}

int64_t url_ftell(ByteIOContext* s) {
  if (s == nullptr || s->avio == nullptr) return -1;
  return ff::avio_tell(s->avio);
}

int get_buffer(ByteIOContext* s, uint8_t* buf, int size) {
  if (s == nullptr || s->avio == nullptr || s->writable) return kErrorIo;
  if (size <= 0) return 0;
  if (buf == nullptr) return kErrorInvalid;
  const int result = ff::avio_read(s->avio, buf, size);
  if (result >= 0) return result;
  // End of file counts as zero bytes read, so callers see a negative value only for real errors.
  return result == AVERROR_EOF ? 0 : kErrorIo;
}

int put_buffer(ByteIOContext* s, const uint8_t* buf, int size) {
  // Writing into a reading stream would scribble over its read buffer.
  if (s == nullptr || s->avio == nullptr || !s->writable) return -1;
  if (size <= 0) return 0;
  if (buf == nullptr) return -1;
  ff::avio_write(s->avio, buf, size);
  // avio_write returns nothing, so failure is read from the context. Since writes are buffered, an
  // error may surface only in a later call or at the flush.
  return s->avio->error < 0 ? -1 : size;
}

int put_flush_packet(ByteIOContext* s) {
  if (s == nullptr || s->avio == nullptr || !s->writable) return -1;
  ff::avio_flush(s->avio);
  return s->avio->error < 0 ? -1 : 0;
}

URLContext* url_fileno(ByteIOContext* s) { return s != nullptr ? &s->handle : nullptr; }

// Pipes are refused because this path needs a second opening and a seek. The return is the byte
// count, 0 at the end, or negative on failure.
int url_read(URLContext* h, uint8_t* buf, int size) {
  if (h == nullptr || h->owner == nullptr) return -1;
  ByteIOContext* s = h->owner;
  if (s->avio == nullptr || s->writable || s->isPipe) return -1;
  if (size <= 0) return 0;
  if (buf == nullptr) return -1;
  const int64_t position = ff::avio_tell(s->avio);
  if (position < 0) return -1;
  int count = 0;
  if (s->memory != nullptr) {
    // The position comes from avio_tell because the source's own runs ahead by what is buffered.
    // It may lie past the end after a seek, hence the floor of 0.
    const int64_t left = std::max<int64_t>(0, s->memory->size - position);
    count = static_cast<int>(std::min<int64_t>(size, left));
    if (count > 0) std::memcpy(buf, s->memory->data + position, static_cast<size_t>(count));
  } else {
    if (s->direct == nullptr &&
        OpenAvio(&s->direct, s->path, AVIO_FLAG_READ | AVIO_FLAG_DIRECT) < 0) {
      s->direct = nullptr;
      return -1;
    }
    // The direct context is kept between calls, and buffered reads may have moved the position
    // since, so it is realigned each time.
    if (ff::avio_seek(s->direct, position, SEEK_SET) < 0) return -1;
    const int result = ff::avio_read(s->direct, buf, size);
    if (result == AVERROR_EOF) return 0;
    if (result < 0) return kErrorIo;
    count = result;
  }
  // Moves the buffered stream past these bytes; otherwise the next get_buffer would return them
  // again.
  if (count > 0 && ff::avio_seek(s->avio, position + count, SEEK_SET) < 0) return -1;
  return count;
}

int64_t url_filesize(URLContext* h) {
  if (h == nullptr || h->owner == nullptr || h->owner->avio == nullptr) return -1;
  const int64_t size = ff::avio_size(h->owner->avio);
  return size < 0 ? -1 : size;
}

}  // namespace hostfw
