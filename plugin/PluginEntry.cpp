// The module's entry point, its two exported WAVE helpers, the five records it
// registers and the do-nothing operation. The records only point at
// operations; each format's file defines them (see Formats.h).
#include "decoder/container/CpuFeatures.h"
#include "decoder/container/WaveFormat.h"
#include "plugin/Formats.h"
#include "plugin/PluginExports.h"

namespace ape::plugin {

// Ties the plugin's operations to the framework: constant records hold the function pointers, and
// plugin_open hands their addresses to the registration calls. From then on the host reaches the
// formats and codecs through those records. The do-nothing functions fill slots that need a
// callable but have no work. The two WAVE exports stand apart and forward to the container library
// without needing plugin_open.
int DoNothing() { return 0; }
int DoNothingClose(hostfw::AVCodecContext*) { return DoNothing(); }
int DoNothingSeek(hostfw::AVFormatContext*, int, int64_t, int) { return DoNothing(); }

// Shares APE_CODEC_ID with the encoder record; the null encode pointer is what marks this one as
// the decoding side.
const hostfw::AVCodec kApeAudioDecoder = {
    .name = "ape_audio",
    .type = hostfw::kMediaTypeAudio,
    .id = APE_CODEC_ID,
    .priv_data_size = 1,
    .init = PassThroughDecoderInit,
    .encode = nullptr,
    .close = DoNothingClose,
    .decode = PassThroughDecode,
    .capabilities = 0,
    .long_name = nullptr,
};

const hostfw::AVCodec kApeEncoder = {
    .name = "ape",
    .type = hostfw::kMediaTypeAudio,
    .id = APE_CODEC_ID,
    .priv_data_size = 8,
    .init = PassThroughEncoderInit,
    .encode = PassThroughEncode,
    .close = DoNothingClose,
    .decode = nullptr,
    .capabilities = 0,
    .long_name = nullptr,
};

const hostfw::AVInputFormat kApeInputFormat = {
    .name = "APE",
    .long_name = "APE format",
    .priv_data_size = kApeDemuxerStateBytes,
    .read_probe = ApeProbe,
    .read_header = ApeReadHeader,
    .read_packet = ApeReadPacket,
    .read_close = ApeReadClose,
    .read_seek = ApeReadSeek,
    .read_timestamp = ApeReadTimestamp,
    .flags = 0,
    .extensions = nullptr,
};

// Seeking answers 0 without touching the stream, so a host sees success while the read position
// stays where it was.
const hostfw::AVInputFormat kCueInputFormat = {
    .name = "CUE",
    .long_name = "CUE format",
    .priv_data_size = kCueDemuxerStateBytes,
    .read_probe = CueProbe,
    .read_header = CueReadHeader,
    .read_packet = CueReadPacket,
    .read_close = CueReadClose,
    .read_seek = DoNothingSeek,
    .read_timestamp = CueReadTimestamp,
    .flags = 0,
    .extensions = nullptr,
};

// audio_codec carries the identifier of kApeEncoder, which ties this format to the pass-through
// encoder and so to 16-bit PCM packets.
const hostfw::AVOutputFormat kApeOutputFormat = {
    .name = "ape",
    .long_name = "APE format",
    .mime_type = "audio/x-mpeg",
    .extensions = "ape",
    .priv_data_size = kApeMuxerStateBytes,
    .audio_codec = APE_CODEC_ID,
    .video_codec = hostfw::kCodecIdNone,
    .write_header = ApeWriteHeader,
    .write_packet = ApeWritePacket,
    .write_trailer = ApeWriteTrailer,
    .flags = 0,
};

}  // namespace ape::plugin

extern "C" {

APE_PLUGIN_EXPORT int plugin_open(PluginCallback* out) {
  using namespace ape::plugin;
  if (out != nullptr) *out = DoNothing;
  // The framework receives addresses, not values, so the records have static storage. The order is
  // the one Formats.h declares.
  hostfw::register_avcodec(&kApeAudioDecoder);
  hostfw::av_register_input_format(&kApeInputFormat);
  hostfw::av_register_input_format(&kCueInputFormat);
  hostfw::register_avcodec(&kApeEncoder);
  hostfw::av_register_output_format(&kApeOutputFormat);
  return 0;
}

APE_PLUGIN_EXPORT int32_t FillWaveFormatEx(ape::WAVEFORMATEX* format, int32_t sampleRate,
                                           int32_t bitsPerSample, int32_t channels) {
  // The ape:: qualifier selects the library function of the same name, not this export.
  return ape::FillWaveFormatEx(format, sampleRate, bitsPerSample, channels);
}

APE_PLUGIN_EXPORT int32_t FillWaveHeader(void* header, int32_t dataBytes,
                                         const ape::WAVEFORMATEX* format,
                                         int32_t terminatingBytes) {
  return ape::FillWaveHeader(header, dataBytes, format, terminatingBytes);
}
}
