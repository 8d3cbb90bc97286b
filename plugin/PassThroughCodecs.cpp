// The pass-through codecs: "ape_audio" hands decoded PCM packets to the host
// unchanged, "ape" hands the host's 16-bit PCM frames to the output format.
// Neither writes more than the room the framework offers.
#include <cstdint>
#include <cstring>

#include "plugin/Formats.h"

namespace ape::plugin {

namespace {

// Two bytes per sample whatever the stream's width: the encoder feeds a
// 16-bit compressor, and the decoder's copy does not depend on it.
constexpr int64_t kAssumedBytesPerSample = 2;

int InitPassThrough(hostfw::AVCodecContext* context, int frameSize) {
  if (context == nullptr) return hostfw::kErrorInvalid;
  const int64_t blockAlign = int64_t{context->channels} * kAssumedBytesPerSample;
  if (context->channels < 0 || blockAlign > INT32_MAX) return hostfw::kErrorInvalid;
  hostfw::AVFrame* frame = hostfw::avcodec_alloc_frame();
  if (frame == nullptr) return hostfw::kErrorNoMemory;
  frame->key_frame = 1;
  context->frame_size = frameSize;
  context->block_align = static_cast<int>(blockAlign);
  // The framework releases the coded frame when it closes the context.
  hostfw::avcodec_free_frame(&context->coded_frame);
  context->coded_frame = frame;
  return 0;
}

}  // namespace

int PassThroughDecoderInit(hostfw::AVCodecContext* context) {
  return InitPassThrough(context, 4096);
}

int PassThroughEncoderInit(hostfw::AVCodecContext* context) {
  return InitPassThrough(context, 1024);
}

int PassThroughDecode(hostfw::AVCodecContext*, void* output, int* outputSize, const uint8_t* input,
                      int inputSize) {
  if (outputSize == nullptr) return hostfw::kErrorInvalid;
  const int room = *outputSize;
  *outputSize = 0;
  if (inputSize < 0 || inputSize > room) return hostfw::kErrorInvalid;
  if (inputSize > 0) {
    if (input == nullptr || output == nullptr) return hostfw::kErrorInvalid;
    std::memcpy(output, input, static_cast<size_t>(inputSize));
  }
  *outputSize = inputSize;
  return inputSize;
}

int PassThroughEncode(hostfw::AVCodecContext* context, uint8_t* output, int outputSize,
                      const void* samples) {
  if (context == nullptr) return hostfw::kErrorInvalid;
  const int64_t bytes =
      int64_t{context->frame_size} * int64_t{context->channels} * kAssumedBytesPerSample;
  if (context->frame_size < 0 || context->channels < 0 || bytes > outputSize) {
    return hostfw::kErrorInvalid;
  }
  if (bytes > 0) {
    if (output == nullptr || samples == nullptr) return hostfw::kErrorInvalid;
    std::memcpy(output, samples, static_cast<size_t>(bytes));
  }
  return static_cast<int>(bytes);
}

}  // namespace ape::plugin
