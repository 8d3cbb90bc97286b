// The ape_encoder_* layer of libapecompress.so for C callers, on top of the
// library's own entry points (so both roads write the same files). Its
// results are the negative codes of apeerror.h. No exception leaves here.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "api/ErrorText.h"
#include "compressor/core/EncoderKernels.h"
#include "decoder/container/CpuFeatures.h"
#include "decoder/container/WaveFormat.h"
#include "include/apecompress.h"

// ape_encoder_open_file fills an ape_waveformatex, but the entry point it is passed to reads the
// same bytes as ape::WAVEFORMATEX. The two layouts must therefore agree, and a field changed in
// only one of them should stop the build here.
static_assert(sizeof(ape_waveformatex) == sizeof(ape::WAVEFORMATEX));
static_assert(offsetof(ape_waveformatex, nBlockAlign) == offsetof(ape::WAVEFORMATEX, nBlockAlign));
static_assert(offsetof(ape_waveformatex, cbSize) == offsetof(ape::WAVEFORMATEX, cbSize));

namespace {

// The entry points' codes are ErrorCode numbers.
int FromEntryPoint(int code) {
  // Zero is handled apart because it means success on both sides; other codes go through
  // PublicCode.
  return code == 0 ? APE_OK : ape::api::PublicCode(static_cast<ape::ErrorCode>(code));
}

// Bytes per AddData call: its count is an int.
constexpr int64_t kMaxCallBytes = 1 << 24;

}  // namespace

// Handle is owned, and ape_encoder_close destroys it. Once failure is set, write and finish answer
// it without reaching the compressor again.
struct ape_encoder {
  void* handle = nullptr;
  int32_t channels = 0;
  int32_t bits = 0;
  int failure = APE_OK;
  bool finished = false;
  // Packed PCM of ape_encoder_write_s32, kept between calls so that only the first one has to
  // allocate.
  std::vector<unsigned char> scratch;
};

extern "C" {

// Each failure path returns null with a public code in error, and releases what had been made by
// then.
ape_encoder* ape_encoder_open_file(const char* path, int32_t sample_rate, int32_t bits_per_sample,
                                   int32_t channels, int level, int* error) {
  auto fail = [error](int code) -> ape_encoder* {
    if (error != nullptr) *error = code;
    return nullptr;
  };
  if (path == nullptr || *path == '\0') return fail(APE_ERROR_INVALID_ARGUMENT);
  if ((channels != 1 && channels != 2) ||
      (bits_per_sample != 8 && bits_per_sample != 16 && bits_per_sample != 24) ||
      sample_rate <= 0) {
    return fail(APE_ERROR_UNSUPPORTED);
  }
  auto* e = new (std::nothrow) ape_encoder();
  if (e == nullptr) return fail(APE_ERROR_NO_MEMORY);
  int created = 0;
  e->handle = c_APECompress_Create(&created);
  if (e->handle == nullptr) {
    delete e;
    return fail(FromEntryPoint(created));
  }
  e->channels = channels;
  e->bits = bits_per_sample;
  ape_waveformatex format{};
  format.wFormatTag = 1;
  format.nChannels = static_cast<uint16_t>(channels);
  format.nSamplesPerSec = static_cast<uint32_t>(sample_rate);
  // Start refuses any other block align than channels x bits / 8, for example 2 x 24 / 8 = 6.
  format.nBlockAlign = static_cast<uint16_t>(channels * bits_per_sample / 8);
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  format.wBitsPerSample = static_cast<uint16_t>(bits_per_sample);
  // The length is unknown here, so -1 is passed and Start reserves a head region for zero frames.
  // The null header leaves it to decoders to build one.
  const int rc = c_APECompress_Start(e->handle, path, &format, -1, level, nullptr, 0);
  if (rc != 0) {
    ape_encoder_close(e);
    return fail(FromEntryPoint(rc));
  }
  if (error != nullptr) *error = APE_OK;
  return e;
}

int ape_encoder_write(ape_encoder* e, const void* pcm, int64_t blocks) {
  if (e == nullptr || blocks < 0 || (pcm == nullptr && blocks > 0)) {
    return APE_ERROR_INVALID_ARGUMENT;
  }
  // Failure is tested before finished, so after a failed finish the caller still gets the cause
  // and not just APE_ERROR_STATE.
  if (e->failure != APE_OK) return e->failure;
  if (e->finished) return APE_ERROR_STATE;
  const int64_t align = e->channels * e->bits / 8;
  // Keeps blocks * align below from overflowing; align is 1 to 6 bytes.
  if (blocks > std::numeric_limits<int64_t>::max() / align) return APE_ERROR_TOO_LARGE;
  const auto* p = static_cast<const unsigned char*>(pcm);
  for (int64_t left = blocks * align; left > 0;) {
    // A piece may end inside a block: 16777216 is no multiple of 6, so with 24-bit stereo 4 bytes
    // are left over. AddData holds them until the next piece, and the total is always whole
    // blocks.
    const int64_t n = std::min(left, kMaxCallBytes);
    const int rc = c_APECompress_AddData(e->handle, p, static_cast<int>(n));
    if (rc != 0) {
      e->failure = FromEntryPoint(rc);
      return e->failure;
    }
    p += n;
    left -= n;
  }
  return APE_OK;
}

int ape_encoder_write_s32(ape_encoder* e, const int32_t* samples, int64_t blocks) {
  if (e == nullptr || blocks < 0 || (samples == nullptr && blocks > 0)) {
    return APE_ERROR_INVALID_ARGUMENT;
  }
  const int bytes = e->bits / 8;
  // The signed range of the sample width: -128..127 for 8 bits, -8388608..8388607 for 24.
  const int32_t low = -(1 << (e->bits - 1));
  const int32_t high = (1 << (e->bits - 1)) - 1;
  constexpr int64_t kStep = 4096;
  try {
    e->scratch.resize(static_cast<size_t>(kStep * e->channels * bytes));
  } catch (...) {
    // Not recorded in failure, since nothing has been handed on yet and the call can be repeated.
    return APE_ERROR_NO_MEMORY;
  }
  for (int64_t done = 0; done < blocks;) {
    const int64_t n = std::min(blocks - done, kStep);
    const int32_t* in = samples + done * e->channels;
    unsigned char* out = e->scratch.data();
    for (int64_t i = 0; i < n * e->channels; ++i) {
      const int32_t v = in[i];
      // A sample out of range drops its whole batch of up to 4096 blocks, but earlier batches of
      // this call are already written. The encoder stays usable, as failure is not set.
      if (v < low || v > high) return APE_ERROR_INVALID_ARGUMENT;
      // WAV keeps 8-bit samples unsigned.
      const auto u = static_cast<uint32_t>(bytes == 1 ? v + 128 : v);
      // Low byte first; the unsigned conversion keeps two's complement, so -2 in 16 bits becomes
      // FE FF.
      for (int b = 0; b < bytes; ++b) *out++ = static_cast<unsigned char>(u >> (8 * b));
    }
    // The checks for an earlier failure or a finished stream are made in this call.
    const int rc = ape_encoder_write(e, e->scratch.data(), n);
    if (rc != APE_OK) return rc;
    done += n;
  }
  return APE_OK;
}

int ape_encoder_finish(ape_encoder* e) {
  if (e == nullptr) return APE_ERROR_INVALID_ARGUMENT;
  if (e->failure != APE_OK) return e->failure;
  if (e->finished) return APE_ERROR_STATE;
  // Set before the call, so that Finish is attempted once, whatever its result.
  e->finished = true;
  const int rc = c_APECompress_Finish(e->handle, nullptr, 0, 0);
  if (rc != 0) e->failure = FromEntryPoint(rc);
  return e->failure;
}

void ape_encoder_close(ape_encoder* e) {
  if (e == nullptr) return;
  c_APECompress_Destroy(e->handle);
  delete e;
}

const char* ape_encoder_strerror(int code) { return ape::api::ErrorText(code); }

const char* ape_encoder_cpu_level(void) {
  return ape::CpuLevelName(ape::enc::ActiveEncoderKernels().level);
}

}  // extern "C"
