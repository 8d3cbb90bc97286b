// The "ape" output format: loads our compressor library at header time,
// hands it every packet of 16-bit PCM and finishes and unloads it at the
// trailer. The library writes the file itself; this format only drives it and
// reports its failures on standard output. A file that lost data is never
// reported as written: packet and trailer failures answer a negative code.
#include "plugin/ApeOutputFormat.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "compressor/ApeCompress.h"
#include "decoder/container/WaveFormat.h"
#include "plugin/Formats.h"

namespace ape::plugin {

namespace {

// The library's own declarations give the exact types the calls go through.
using CompatibilityFunction = decltype(&GetInterfaceCompatibility);
using CreateFunction = decltype(&c_APECompress_Create);
using DestroyFunction = decltype(&c_APECompress_Destroy);
using StartFunction = decltype(&c_APECompress_Start);
using AddDataFunction = decltype(&c_APECompress_AddData);
using FinishFunction = decltype(&c_APECompress_Finish);

constexpr int kInterfaceVersion = 3990;
constexpr int kCompressionLevel = 3000;

struct ApeMuxerState {
  CreateFunction create;
  DestroyFunction destroy;
  StartFunction start;
  AddDataFunction addData;
  FinishFunction finish;
  void* compressor;
  void* library;
  WAVEFORMATEX inputFormat;
};
static_assert(sizeof(ApeMuxerState) <= kApeMuxerStateBytes);

std::mutex& PathMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& PathOverride() {
  static std::string path;
  return path;
}

bool& PathOverridden() {
  static bool overridden = false;
  return overridden;
}

void* OpenLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

// Beside the module first, so an installed host needs no environment; then
// the library search path (which includes the module's own run path).
void* LoadCompressor() {
  try {
    {
      std::lock_guard<std::mutex> lock(PathMutex());
      if (PathOverridden()) return OpenLibrary(PathOverride());
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ApeWriteHeader), &info) != 0 && info.dli_fname != nullptr) {
      const std::string module = info.dli_fname;
      const size_t slash = module.rfind('/');
      if (slash != std::string::npos) {
        void* library = OpenLibrary(module.substr(0, slash + 1) + kCompressorLibraryName);
        if (library != nullptr) return library;
      }
    }
    return OpenLibrary(kCompressorLibraryName);
  } catch (...) {
    return nullptr;
  }
}

template <typename Function>
bool Lookup(void* library, const char* name, Function* out) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) return false;
  static_assert(sizeof(Function) == sizeof(symbol));
  std::memcpy(out, &symbol, sizeof(symbol));
  return true;
}

ApeMuxerState* StateOf(hostfw::AVFormatContext* context) {
  return context != nullptr ? static_cast<ApeMuxerState*>(context->priv_data) : nullptr;
}

void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void Unload(ApeMuxerState* state) {
  if (state->library != nullptr) dlclose(state->library);
  std::memset(state, 0, sizeof(*state));
}

}  // namespace

void SetCompressorLibraryPath(const char* path) {
  std::lock_guard<std::mutex> lock(PathMutex());
  try {
    PathOverride() = path != nullptr ? path : "";
    PathOverridden() = path != nullptr;
  } catch (...) {
    PathOverridden() = false;
  }
}

int ApeWriteHeader(hostfw::AVFormatContext* context) {
  ApeMuxerState* state = StateOf(context);
  if (state == nullptr) return -1;
  std::memset(state, 0, sizeof(*state));
  // The PCM is described from the first stream; without one there is nothing to write.
  if (context->nb_streams == 0 || context->streams[0] == nullptr ||
      context->streams[0]->codec == nullptr) {
    return -1;
  }
  state->library = LoadCompressor();
  if (state->library == nullptr) return -1;

  CompatibilityFunction compatibility = nullptr;
  if (!Lookup(state->library, "GetInterfaceCompatibility", &compatibility) ||
      compatibility(kInterfaceVersion, 1, nullptr) != 0 ||
      !Lookup(state->library, "c_APECompress_Create", &state->create) ||
      !Lookup(state->library, "c_APECompress_Destroy", &state->destroy) ||
      !Lookup(state->library, "c_APECompress_Start", &state->start) ||
      !Lookup(state->library, "c_APECompress_AddData", &state->addData) ||
      !Lookup(state->library, "c_APECompress_Finish", &state->finish)) {
    Unload(state);
    return -1;
  }

  // Always 16 bits: the pass-through encoder copies two bytes per sample.
  const hostfw::AVCodecContext* codec = context->streams[0]->codec;
  FillWaveFormatEx(&state->inputFormat, codec->sample_rate, 16, codec->channels);

  int error = 0;
  state->compressor = state->create(&error);
  if (state->compressor == nullptr) {
    char message[64];
    std::snprintf(message, sizeof(message), "Error creating encoder (error code: %d)\r\n", error);
    Print(message);
    Unload(state);
    return -1;
  }
  if (state->start(state->compressor, context->filename, &state->inputFormat, -1, kCompressionLevel,
                   nullptr, -1) != 0) {
    Print("Error starting encoder.\n");
    state->destroy(state->compressor);
    Unload(state);
    return -1;
  }
  return 0;
}

int ApeWritePacket(hostfw::AVFormatContext* context, hostfw::AVPacket* packet) {
  ApeMuxerState* state = StateOf(context);
  if (state == nullptr || state->compressor == nullptr || packet == nullptr || packet->size < 0 ||
      (packet->size > 0 && packet->data == nullptr)) {
    return -1;
  }
  const int result = state->addData(state->compressor, packet->data, packet->size);
  if (result != 0) {
    char message[64];
    std::snprintf(message, sizeof(message), "Encoding error (error code: %d)\r\n", result);
    Print(message);
    return hostfw::kErrorIo;
  }
  return 0;
}

int ApeWriteTrailer(hostfw::AVFormatContext* context) {
  ApeMuxerState* state = StateOf(context);
  if (state == nullptr || state->compressor == nullptr) return -1;
  const int result = state->finish(state->compressor, nullptr, 0, 0);
  if (result != 0) Print("Error finishing encoder.\n");
  state->destroy(state->compressor);
  Unload(state);
  return result != 0 ? hostfw::kErrorIo : 0;
}

}  // namespace ape::plugin
