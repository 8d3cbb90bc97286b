// A stand-in for the compressor library, built several times with different
// switches so that every failure of the loader and of the calls can be shown.
// Each call appends a line to the file named by STANDIN_LOG (when set).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "compressor/ApeCompress.h"

// C linkage keeps the function names unmangled, so a loader can look them up by their plain names.
#define STANDIN_EXPORT extern "C" APE_COMPRESS_EXPORT

#ifndef STANDIN_COMPATIBILITY
// Each result switch falls back to 0, so a build that sets none of them returns 0 from these
// calls.
#define STANDIN_COMPATIBILITY 0
#endif
#ifndef STANDIN_START_RESULT
#define STANDIN_START_RESULT 0
#endif
#ifndef STANDIN_ADD_RESULT
#define STANDIN_ADD_RESULT 0
#endif
#ifndef STANDIN_FINISH_RESULT
#define STANDIN_FINISH_RESULT 0
#endif

namespace {

// Only the address matters: Create hands it out as the handle, and the other calls log "ok" or
// "bad" by comparing against it.
int handleStorage = 0;

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments from the second on against the format.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  const char* path = std::getenv("STANDIN_LOG");
  if (path == nullptr) return;
  // Opened for appending and closed again in each call, so lines from earlier calls stay and each
  // line is in the file once the call returns.
  std::FILE* file = std::fopen(path, "a");
  if (file == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(file, format, args);
  va_end(args);
  std::fclose(file);
}

}  // namespace

STANDIN_EXPORT int GetInterfaceCompatibility(int version, int isCompress, void* reserved) {
  Log("compatibility %d %d %s\n", version, isCompress, reserved == nullptr ? "null" : "set");
  return STANDIN_COMPATIBILITY;
}

// Both variants write *error, so the pointer must not be null. With STANDIN_CREATE_ERROR defined,
// the caller gets that code and a null handle.
STANDIN_EXPORT void* c_APECompress_Create(int* error) {
#ifdef STANDIN_CREATE_ERROR
  *error = STANDIN_CREATE_ERROR;
  Log("create failed\n");
  return nullptr;
#else
  *error = 0;
  Log("create\n");
  return &handleStorage;
#endif
}

STANDIN_EXPORT void c_APECompress_Destroy(void* handle) {
  Log("destroy %s\n", handle == &handleStorage ? "ok" : "bad");
}

// name and format are read without a check and must be valid; header is only tested for null and
// its bytes are not read.
STANDIN_EXPORT int c_APECompress_Start(void* handle, const char* name,
                                       const ape::WAVEFORMATEX* format, int maxAudioBytes,
                                       int level, const void* header, int headerBytes) {
  Log("start %s %s tag=%u channels=%u rate=%u avg=%u align=%u bits=%u extra=%u max=%d "
      "level=%d header=%s bytes=%d\n",
      handle == &handleStorage ? "ok" : "bad", name, format->wFormatTag, format->nChannels,
      format->nSamplesPerSec, format->nAvgBytesPerSec, format->nBlockAlign, format->wBitsPerSample,
      format->cbSize, maxAudioBytes, level, header == nullptr ? "null" : "set", headerBytes);
  return STANDIN_START_RESULT;
}

STANDIN_EXPORT int c_APECompress_AddData(void* handle, const unsigned char* data, int bytes) {
  // data is read only when bytes is positive; otherwise the log shows first=-1.
  Log("add %s %d first=%d\n", handle == &handleStorage ? "ok" : "bad", bytes,
      bytes > 0 ? data[0] : -1);
  return STANDIN_ADD_RESULT;
}

#ifndef STANDIN_OMIT_FINISH
// With STANDIN_OMIT_FINISH defined the library lacks this symbol, so looking it up by name fails.
STANDIN_EXPORT int c_APECompress_Finish(void* handle, const unsigned char* terminating,
                                        int terminatingBytes, int wavTerminatingBytes) {
  Log("finish %s %s %d %d\n", handle == &handleStorage ? "ok" : "bad",
      terminating == nullptr ? "null" : "set", terminatingBytes, wavTerminatingBytes);
  return STANDIN_FINISH_RESULT;
}
#endif
