// The library's C entry points over the streaming encoder and the file sink.
// Handles are checked against the set of live compressors, so a stale or
// made-up handle is refused instead of followed. No exception leaves here.
#include "compressor/ApeCompress.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "compressor/core/ApeEncoder.h"
#include "compressor/core/EncoderTraits.h"
#include "compressor/core/FileSink.h"

namespace {

using ape::ErrorCode;
using ape::ToInt;

constexpr int kInterfaceVersion = 3990;
constexpr int32_t kStreamVersion = 3990;
constexpr uint16_t kFormatPcm = 1;

enum class State { Created, Started, Finished };

struct Compressor {
  State state = State::Created;
  ErrorCode failure = ErrorCode::Ok;
  std::unique_ptr<ape::enc::FileSink> sink;
  std::unique_ptr<ape::enc::StreamEncoder> encoder;
};

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_set<void*>& Registry() {
  static std::unordered_set<void*> live;
  return live;
}

// The compressor behind a live handle, or null. One handle is used by one
// thread at a time, so the object may be used after the lock is let go.
Compressor* Find(ApeCompressHandle handle) {
  if (handle == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registry().count(handle) != 0 ? static_cast<Compressor*>(handle) : nullptr;
}

ErrorCode Start(Compressor* c, const char* name, const ape::WAVEFORMATEX* format, int maxAudioBytes,
                int level, const void* headerData, int headerBytes) {
  if (c->state != State::Created) return ErrorCode::InvalidParameter;
  if (name == nullptr || *name == '\0' || format == nullptr) return ErrorCode::InvalidParameter;
  if (maxAudioBytes < -1 || headerBytes < -1) return ErrorCode::InvalidParameter;
  if (headerData == nullptr && headerBytes > 0) return ErrorCode::InvalidParameter;
  if (format->wFormatTag != kFormatPcm) return ErrorCode::UnsupportedFormat;
  const int32_t channels = format->nChannels;
  const int32_t bits = format->wBitsPerSample;
  if ((channels != 1 && channels != 2) || (bits != 8 && bits != 16 && bits != 24) ||
      format->nSamplesPerSec == 0 || format->nSamplesPerSec > 0x7FFFFFFFu ||
      format->nBlockAlign != channels * bits / 8) {
    return ErrorCode::UnsupportedFormat;
  }
  ape::enc::EncodeOptions options;
  options.version = kStreamVersion;
  options.level = level;
  if (headerData != nullptr && headerBytes > 0) {
    const auto* p = static_cast<const uint8_t*>(headerData);
    options.wavHeader.assign(p, p + headerBytes);
  }
  ape::enc::EncoderTraits traits;
  ErrorCode rc = ape::enc::MakeTraits(options.version, options.level, 0, &traits);
  if (rc != ErrorCode::Ok) return rc;

  // Reserve the head region the expected length needs, so that the frames
  // need not move at the end when the guess holds.
  int32_t frames = 0;
  if (maxAudioBytes > 0) {
    const int64_t blocks = maxAudioBytes / format->nBlockAlign;
    frames = static_cast<int32_t>((blocks + traits.blocksPerFrame - 1) / traits.blocksPerFrame);
  }
  const size_t reserve =
      ape::enc::StreamEncoder::HeadBytes(options.version, frames, options.wavHeader.size());

  const ape::enc::PcmFormat pcm{static_cast<int32_t>(format->nSamplesPerSec), bits, channels};
  auto sink = ape::enc::FileSink::Create(name, reserve, &rc);
  if (!sink) return rc;
  // Everything was checked above, so only memory can fail here; the empty
  // file is left (the name may be a device or a pipe, never to be removed).
  auto encoder = ape::enc::StreamEncoder::Create(pcm, options, sink.get(), &rc);
  if (!encoder) return rc;
  c->sink = std::move(sink);
  c->encoder = std::move(encoder);
  c->state = State::Started;
  return ErrorCode::Ok;
}

}  // namespace

extern "C" {

int GetInterfaceCompatibility(int version, int isCompress, void* /*reserved*/) {
  return version == kInterfaceVersion && isCompress == 1 ? 0 : -1;
}

ApeCompressHandle c_APECompress_Create(int* errorOut) {
  if (errorOut != nullptr) *errorOut = 0;
  auto* c = new (std::nothrow) Compressor();
  if (c == nullptr) {
    if (errorOut != nullptr) *errorOut = ToInt(ErrorCode::OutOfMemory);
    return nullptr;
  }
  try {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().insert(c);
  } catch (...) {
    delete c;
    if (errorOut != nullptr) *errorOut = ToInt(ErrorCode::OutOfMemory);
    return nullptr;
  }
  return c;
}

void c_APECompress_Destroy(ApeCompressHandle handle) {
  if (handle == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (Registry().erase(handle) == 0) return;
  }
  delete static_cast<Compressor*>(handle);
}

int c_APECompress_Start(ApeCompressHandle handle, const char* outputFileName,
                        const ape::WAVEFORMATEX* format, int maxAudioBytes, int compressionLevel,
                        const void* headerData, int headerBytes) {
  Compressor* c = Find(handle);
  if (c == nullptr) return ToInt(ErrorCode::InvalidParameter);
  try {
    return ToInt(
        Start(c, outputFileName, format, maxAudioBytes, compressionLevel, headerData, headerBytes));
  } catch (...) {
    return ToInt(ErrorCode::OutOfMemory);
  }
}

int c_APECompress_AddData(ApeCompressHandle handle, const unsigned char* data, int bytes) {
  Compressor* c = Find(handle);
  if (c == nullptr) return ToInt(ErrorCode::InvalidParameter);
  if (c->failure != ErrorCode::Ok) return ToInt(c->failure);
  if (c->state != State::Started || bytes < 0 || (data == nullptr && bytes > 0)) {
    return ToInt(ErrorCode::InvalidParameter);
  }
  ErrorCode rc;
  try {
    rc = c->encoder->AddData(data, static_cast<size_t>(bytes));
  } catch (...) {
    rc = ErrorCode::OutOfMemory;
  }
  if (rc != ErrorCode::Ok) c->failure = rc;
  return ToInt(rc);
}

int c_APECompress_Finish(ApeCompressHandle handle, const unsigned char* terminatingData,
                         int terminatingBytes, int wavTerminatingBytes) {
  Compressor* c = Find(handle);
  if (c == nullptr) return ToInt(ErrorCode::InvalidParameter);
  if (c->failure != ErrorCode::Ok) return ToInt(c->failure);
  if (c->state != State::Started || terminatingBytes < 0 || wavTerminatingBytes < 0 ||
      wavTerminatingBytes > terminatingBytes ||
      (terminatingData == nullptr && terminatingBytes > 0)) {
    return ToInt(ErrorCode::InvalidParameter);
  }
  ErrorCode rc;
  try {
    rc = c->encoder->Finish(terminatingData, static_cast<size_t>(terminatingBytes),
                            static_cast<size_t>(wavTerminatingBytes));
  } catch (...) {
    rc = ErrorCode::OutOfMemory;
  }
  c->state = State::Finished;
  c->failure = rc;
  return ToInt(rc);
}

}  // extern "C"
