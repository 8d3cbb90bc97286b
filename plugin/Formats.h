// The operations that the plugin's five registered records point to, and the
// codec identifier that ties APE streams to them. Each format defines its own
// operations in its own file:
//   "APE" input   plugin/ApeInputFormat.cpp
//   "CUE" input   plugin/CueFormat.cpp, over cue/format (library apecueformat)
//   "ape" output  plugin/ApeOutputFormat.cpp
//   codecs        plugin/PassThroughCodecs.cpp
// The records themselves and the entry point are in plugin/PluginEntry.cpp.
#pragma once

#include <cstdint>

#include "framework/Framework.h"

namespace ape::plugin {

// 0xA0415045: -1606332347 as a signed 32-bit value.
constexpr hostfw::CodecID APE_CODEC_ID = 0xA0415045u;

// Private state bytes each format asks the framework for; each format file
// checks with a static_assert that its state fits. (The cue state holds a
// pointer and four 32-bit fields: 24 bytes with 64-bit pointers.)
constexpr int kApeDemuxerStateBytes = 32;
constexpr int kCueDemuxerStateBytes = 32;
constexpr int kApeMuxerStateBytes = 96;

// The do-nothing operation: ignores its arguments and answers 0. It is both
// codecs' close, the cue format's read_seek and the callback of plugin_open.
int DoNothing();
int DoNothingClose(hostfw::AVCodecContext* context);
int DoNothingSeek(hostfw::AVFormatContext* context, int streamIndex, int64_t timestamp, int flags);

// Pass-through codecs "ape_audio" (decoder) and "ape" (encoder).
int PassThroughDecoderInit(hostfw::AVCodecContext* context);
int PassThroughEncoderInit(hostfw::AVCodecContext* context);
int PassThroughDecode(hostfw::AVCodecContext* context, void* output, int* outputSize,
                      const uint8_t* input, int inputSize);
int PassThroughEncode(hostfw::AVCodecContext* context, uint8_t* output, int outputSize,
                      const void* samples);

// Input format "APE".
int ApeProbe(const hostfw::AVProbeData* probe);
int ApeReadHeader(hostfw::AVFormatContext* context, hostfw::AVFormatParameters* parameters);
int ApeReadPacket(hostfw::AVFormatContext* context, hostfw::AVPacket* packet);
int ApeReadClose(hostfw::AVFormatContext* context);
int ApeReadSeek(hostfw::AVFormatContext* context, int streamIndex, int64_t timestamp, int flags);
int64_t ApeReadTimestamp(hostfw::AVFormatContext* context, int streamIndex, int64_t* position,
                         int64_t limit);

// Input format "CUE" (its read_seek is DoNothingSeek).
int CueProbe(const hostfw::AVProbeData* probe);
int CueReadHeader(hostfw::AVFormatContext* context, hostfw::AVFormatParameters* parameters);
int CueReadPacket(hostfw::AVFormatContext* context, hostfw::AVPacket* packet);
int CueReadClose(hostfw::AVFormatContext* context);
int64_t CueReadTimestamp(hostfw::AVFormatContext* context, int streamIndex, int64_t* position,
                         int64_t limit);

// Output format "ape".
int ApeWriteHeader(hostfw::AVFormatContext* context);
int ApeWritePacket(hostfw::AVFormatContext* context, hostfw::AVPacket* packet);
int ApeWriteTrailer(hostfw::AVFormatContext* context);

// The five records, in registration order.
extern const hostfw::AVCodec kApeAudioDecoder;
extern const hostfw::AVInputFormat kApeInputFormat;
extern const hostfw::AVInputFormat kCueInputFormat;
extern const hostfw::AVCodec kApeEncoder;
extern const hostfw::AVOutputFormat kApeOutputFormat;

}  // namespace ape::plugin
