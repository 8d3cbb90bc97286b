// The FFmpeg calls of the framework, through FFmpeg's libraries loaded on the
// first of them rather than with the framework: a process that only registers
// and lists records never loads them. Call them qualified (ff::avio_read), so
// that FFmpeg's own symbols are never reached.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace hostfw::ff {

struct Calls {
  decltype(&::av_malloc) av_malloc = nullptr;
  decltype(&::av_mallocz) av_mallocz = nullptr;
  decltype(&::av_free) av_free = nullptr;
  decltype(&::av_freep) av_freep = nullptr;
  decltype(&::av_strdup) av_strdup = nullptr;
  decltype(&::av_realloc_array) av_realloc_array = nullptr;
  decltype(&::av_dict_set) av_dict_set = nullptr;
  decltype(&::av_dict_free) av_dict_free = nullptr;
  decltype(&::avio_open2) avio_open2 = nullptr;
  decltype(&::avio_alloc_context) avio_alloc_context = nullptr;
  decltype(&::avio_context_free) avio_context_free = nullptr;
  decltype(&::avio_closep) avio_closep = nullptr;
  decltype(&::avio_flush) avio_flush = nullptr;
  decltype(&::avio_read) avio_read = nullptr;
  decltype(&::avio_seek) avio_seek = nullptr;
  decltype(&::avio_size) avio_size = nullptr;
  decltype(&::avio_write) avio_write = nullptr;
};

// The libraries, loaded once; null when they cannot be (every allocation
// then fails and no stream opens).
const Calls* Loaded();

inline void* av_malloc(size_t size) {
  const Calls* c = Loaded();
  return c != nullptr ? c->av_malloc(size) : nullptr;
}
inline void* av_mallocz(size_t size) {
  const Calls* c = Loaded();
  return c != nullptr ? c->av_mallocz(size) : nullptr;
}
inline char* av_strdup(const char* text) {
  const Calls* c = Loaded();
  return c != nullptr ? c->av_strdup(text) : nullptr;
}
inline void* av_realloc_array(void* p, size_t count, size_t size) {
  const Calls* c = Loaded();
  return c != nullptr ? c->av_realloc_array(p, count, size) : nullptr;
}
// Nothing was allocated when the libraries are missing.
inline void av_free(void* p) {
  if (p != nullptr) Loaded()->av_free(p);
}
inline void av_freep(void* p) {
  void* pointer = nullptr;
  std::memcpy(&pointer, p, sizeof pointer);
  if (pointer != nullptr) Loaded()->av_freep(p);
}
inline int av_dict_set(AVDictionary** dictionary, const char* key, const char* value, int flags) {
  const Calls* c = Loaded();
  return c != nullptr ? c->av_dict_set(dictionary, key, value, flags) : AVERROR(ENOMEM);
}
inline void av_dict_free(AVDictionary** dictionary) {
  if (*dictionary != nullptr) Loaded()->av_dict_free(dictionary);
}
inline int avio_open2(AVIOContext** context, const char* url, int flags,
                      const AVIOInterruptCB* interrupt, AVDictionary** options) {
  const Calls* c = Loaded();
  return c != nullptr ? c->avio_open2(context, url, flags, interrupt, options) : AVERROR(ENOSYS);
}
// Its callbacks' types differ between FFmpeg versions.
template <typename... Arguments>
AVIOContext* avio_alloc_context(Arguments&&... arguments) {
  const Calls* c = Loaded();
  return c != nullptr ? c->avio_alloc_context(std::forward<Arguments>(arguments)...) : nullptr;
}
// The rest take a context, which only the loaded libraries make.
inline void avio_context_free(AVIOContext** context) { Loaded()->avio_context_free(context); }
inline int avio_closep(AVIOContext** context) { return Loaded()->avio_closep(context); }
inline void avio_flush(AVIOContext* context) { Loaded()->avio_flush(context); }
inline int avio_read(AVIOContext* context, unsigned char* buffer, int size) {
  return Loaded()->avio_read(context, buffer, size);
}
inline int64_t avio_seek(AVIOContext* context, int64_t offset, int whence) {
  return Loaded()->avio_seek(context, offset, whence);
}
inline int64_t avio_tell(AVIOContext* context) { return ff::avio_seek(context, 0, SEEK_CUR); }
inline int64_t avio_size(AVIOContext* context) { return Loaded()->avio_size(context); }
inline void avio_write(AVIOContext* context, const unsigned char* buffer, int size) {
  Loaded()->avio_write(context, buffer, size);
}

}  // namespace hostfw::ff
