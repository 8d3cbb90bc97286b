// Loading FFmpeg's libraries for the framework (see FfmpegCalls.h), by the
// names of the major versions it was built against.
#include "framework/FfmpegCalls.h"

#include <dlfcn.h>

extern "C" {
#include <libavformat/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

namespace hostfw::ff {

namespace {

// Fills a table of function pointers from libavutil and libavformat at run time, on the first call
// that needs one. The table is handed out only when every symbol was found; otherwise callers get
// null.
template <typename Pointer>
bool Find(void* library, const char* name, Pointer* slot) {
  // A null handle must not reach dlsym, which on Linux would search the symbols already in the
  // process and could find another FFmpeg.
  void* symbol = library != nullptr ? dlsym(library, name) : nullptr;
  *slot = reinterpret_cast<Pointer>(symbol);
  return symbol != nullptr;
}

bool Load(Calls* c) {
  // The literals join into one name, so major version 58 would give libavutil.so.58. RTLD_LOCAL
  // keeps its symbols from the rest of the process.
  void* util = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  void* format =
      dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  bool ok = Find(util, "av_malloc", &c->av_malloc);
  // The lookup stands before "&& ok" so that it runs even after an earlier failure.
  ok = Find(util, "av_mallocz", &c->av_mallocz) && ok;
  ok = Find(util, "av_free", &c->av_free) && ok;
  ok = Find(util, "av_freep", &c->av_freep) && ok;
  ok = Find(util, "av_strdup", &c->av_strdup) && ok;
  ok = Find(util, "av_realloc_array", &c->av_realloc_array) && ok;
  ok = Find(util, "av_dict_set", &c->av_dict_set) && ok;
  ok = Find(util, "av_dict_free", &c->av_dict_free) && ok;
  ok = Find(format, "avio_open2", &c->avio_open2) && ok;
  ok = Find(format, "avio_alloc_context", &c->avio_alloc_context) && ok;
  ok = Find(format, "avio_context_free", &c->avio_context_free) && ok;
  ok = Find(format, "avio_closep", &c->avio_closep) && ok;
  ok = Find(format, "avio_flush", &c->avio_flush) && ok;
  ok = Find(format, "avio_read", &c->avio_read) && ok;
  ok = Find(format, "avio_seek", &c->avio_seek) && ok;
  ok = Find(format, "avio_size", &c->avio_size) && ok;
  ok = Find(format, "avio_write", &c->avio_write) && ok;
  // The libraries stay loaded: the process holds their memory.
  return ok;
}

}  // namespace

const Calls* Loaded() {
  static Calls calls;
  // Initialised once, even with several threads calling. A failure is remembered too and never
  // retried.
  static const bool ok = Load(&calls);
  return ok ? &calls : nullptr;
}

}  // namespace hostfw::ff
