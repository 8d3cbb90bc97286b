// The media framework the plugin module runs on, as a shared library that the
// host and every module it loads share: the published record and context
// types, registration of codecs and formats, streams, packets, frames, URL
// parameters and the buffered byte stream. Byte streams are FFmpeg's
// AVIOContext underneath; payloads and frames come from FFmpeg's allocator.
// What a format or codec does with these lives in its own module.
//
// The names follow the framework's own era (lower_snake operations, record
// members as published); everything is in namespace hostfw so that it never
// meets FFmpeg's declarations of the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#define HOSTFW_API __attribute__((visibility("default")))

namespace hostfw {

using CodecID = uint32_t;
constexpr CodecID kCodecIdNone = 0;

constexpr int kMediaTypeAudio = 1;  // AVCodec::type, AVCodecContext::codec_type

constexpr int64_t kNoPtsValue = INT64_MIN;
constexpr int kMaxStreams = 20;

// Bytes offered to the probes: enough for every registered probe's minimum
// (the largest asks for more than 1024); the whole input when shorter.
constexpr int kProbeBytes = 2048;
// Zero bytes after the probe data, so a probe may look one word past the end.
constexpr int kProbePadding = 32;
// Zero bytes after every packet payload, for readers that fetch whole words.
constexpr int kPacketPadding = 32;

// AVPacket::flags.
constexpr int kPacketFlagKey = 0x1;
// The packet holds a part that failed its check (delivered, e.g. as silence).
constexpr int kPacketFlagCorrupt = 0x2;

// Open modes of url_fopen.
constexpr int kUrlReadOnly = 0;
constexpr int kUrlWriteOnly = 1;

// Framework result codes (negative errno values, as the framework reports them).
constexpr int kErrorGeneral = -1;  // also end of stream
constexpr int kErrorIo = -5;
constexpr int kErrorNoMemory = -12;
constexpr int kErrorInvalid = -22;      // e.g. a track number out of range
constexpr int kErrorUnsupported = -42;  // e.g. an audio file type no format plays
// No registered input format recognised the data and no fallback was given.
constexpr int kErrorNoFormat = -1094995529;

struct AVRational {
  int num;
  int den;
};

struct AVFrame {
  int key_frame;
};

struct AVPacket {
  uint8_t* data;
  int size;
  int stream_index;
  int flags;
  int64_t pts;
  int64_t dts;
  // Releases the payload; set by av_new_packet, called by av_free_packet.
  void (*destruct)(AVPacket*);
  void* priv;
  // Indices of the frames found damaged while this packet was made, when the
  // format names them (av_packet_add_corrupt_frames); released by av_free_packet.
  int32_t* corrupt_frames;
  int nb_corrupt_frames;
};

struct AVProbeData {
  const uint8_t* buf;  // followed by kProbePadding zero bytes
  int buf_size;
};

struct AVCodec;

struct AVCodecContext {
  int codec_type;
  CodecID codec_id;
  char codec_name[32];
  int sample_rate;
  int channels;
  // Bits of one sample as stored in the packets, when the input format knows
  // it; 0 means unknown (hosts then assume 16, as block_align does).
  int bits_per_sample;
  int frame_size;
  int block_align;
  AVFrame* coded_frame;  // released by avcodec_close
  const AVCodec* codec;  // set by avcodec_open
  void* priv_data;       // the codec's priv_data_size bytes, zeroed
};

struct AVCodec {
  const char* name;
  int type;
  CodecID id;
  int priv_data_size;
  int (*init)(AVCodecContext*);
  // Fills buf (buf_size bytes of room) from one frame of samples; bytes written or negative.
  int (*encode)(AVCodecContext*, uint8_t* buf, int buf_size, const void* samples);
  int (*close)(AVCodecContext*);
  // outdata_size holds the room at outdata on entry and the bytes written on
  // return; the result is the number of input bytes consumed, or negative.
  int (*decode)(AVCodecContext*, void* outdata, int* outdata_size, const uint8_t* buf,
                int buf_size);
  int capabilities;
  const char* long_name;
};

struct AVStream {
  int index;
  int id;
  AVCodecContext* codec;
  AVRational time_base;
  int pts_wrap_bits;
  int64_t start_time;
  int64_t duration;  // in time_base units
  int64_t cur_dts;
};

struct ByteIOContext;
struct AVInputFormat;
struct AVOutputFormat;
struct AVFormatParameters;  // no member is used; formats receive null
struct FormatContextInternal;

struct AVFormatContext {
  const AVInputFormat* iformat;
  const AVOutputFormat* oformat;
  void* priv_data;  // the format's priv_data_size bytes, zeroed
  ByteIOContext* pb;
  unsigned int nb_streams;
  AVStream* streams[kMaxStreams];
  char* filename;    // the URL as opened, parameters included
  int64_t duration;  // microseconds, kNoPtsValue when unknown
  int64_t start_time;
  FormatContextInternal* internal;
};

struct AVInputFormat {
  const char* name;
  const char* long_name;
  int priv_data_size;
  int (*read_probe)(const AVProbeData*);
  int (*read_header)(AVFormatContext*, AVFormatParameters*);
  int (*read_packet)(AVFormatContext*, AVPacket*);
  int (*read_close)(AVFormatContext*);
  int (*read_seek)(AVFormatContext*, int stream_index, int64_t timestamp, int flags);
  int64_t (*read_timestamp)(AVFormatContext*, int stream_index, int64_t* pos, int64_t pos_limit);
  int flags;
  const char* extensions;
};

struct AVOutputFormat {
  const char* name;
  const char* long_name;
  const char* mime_type;
  const char* extensions;
  int priv_data_size;
  CodecID audio_codec;
  CodecID video_codec;
  int (*write_header)(AVFormatContext*);
  int (*write_packet)(AVFormatContext*, AVPacket*);
  int (*write_trailer)(AVFormatContext*);
  int flags;
};

// The handle beneath a byte stream.
struct URLContext {
  const char* filename;  // the path opened: the URL up to its first "|"
  ByteIOContext* owner;
};

// ---- Registration and lookup ------------------------------------------------
// A record is kept (not copied) and must outlive its use; registering the same
// record again changes nothing. Lookups by name are exact and case-sensitive;
// the first registered match wins.

HOSTFW_API void register_avcodec(const AVCodec* codec);
HOSTFW_API void av_register_input_format(const AVInputFormat* format);
HOSTFW_API void av_register_output_format(const AVOutputFormat* format);

HOSTFW_API const AVCodec* avcodec_find_decoder(CodecID id);
HOSTFW_API const AVCodec* avcodec_find_encoder(CodecID id);
HOSTFW_API const AVCodec* avcodec_find_decoder_by_name(const char* name);
HOSTFW_API const AVCodec* avcodec_find_encoder_by_name(const char* name);
HOSTFW_API const AVInputFormat* av_find_input_format(const char* name);
HOSTFW_API const AVOutputFormat* av_find_output_format(const char* name);

enum class RecordKind { Codec, InputFormat, OutputFormat };
struct RegistryEntry {
  RecordKind kind;
  const void* record;  // AVCodec, AVInputFormat or AVOutputFormat by kind
};
// Every registered record, in registration order.
HOSTFW_API std::vector<RegistryEntry> RegistryEntries();
// Forgets every record (tests, and hosts that unload their modules).
HOSTFW_API void ClearRegistry();

// Offers the data to every registered probe; the best score wins, the first
// registered on a tie. Null (score 0) when none scores above 0.
HOSTFW_API const AVInputFormat* av_probe_input_format2(const AVProbeData* data, int* score);

// ---- Frames, streams, packets ---------------------------------------------

HOSTFW_API AVFrame* avcodec_alloc_frame();
HOSTFW_API void avcodec_free_frame(AVFrame** frame);

// Appends a stream with its own codec context; null when the context holds
// kMaxStreams streams already or memory runs out.
HOSTFW_API AVStream* av_new_stream(AVFormatContext* context, int id);
// Timestamps of the stream count num/den seconds and wrap at pts_wrap_bits.
HOSTFW_API void av_set_pts_info(AVStream* stream, int pts_wrap_bits, unsigned int num,
                                unsigned int den);

HOSTFW_API void av_init_packet(AVPacket* packet);
// size writable bytes (followed by kPacketPadding zero bytes); 0 or negative.
HOSTFW_API int av_new_packet(AVPacket* packet, int size);
HOSTFW_API void av_destruct_packet(AVPacket* packet);
// Calls the packet's destruct (when set), releases its corrupt frame list and clears it.
HOSTFW_API void av_free_packet(AVPacket* packet);
// Appends count frame indices to the packet's corrupt frame list and sets
// kPacketFlagCorrupt. 0, or kErrorNoMemory (the list is then unchanged).
HOSTFW_API int av_packet_add_corrupt_frames(AVPacket* packet, const int32_t* frames, int count);

// ---- Byte streams ----------------------------------------------------------
// A URL is a path, optionally followed by "|" and parameters separated by
// "|". Only the path is opened ("-" is standard input or output). Parameter 0
// of a cue URL is the track number.

HOSTFW_API ByteIOContext* url_alloc();
// Opens url into s (closing what s had open). 0, or a negative errno code.
HOSTFW_API int url_fopen(ByteIOContext* s, const char* url, int flags);
// Opens a read-only stream over size bytes at data (borrowed: they must
// outlive the stream); url gives its file name and parameters.
HOSTFW_API int url_open_memory(ByteIOContext* s, const uint8_t* data, size_t size, const char* url);
// Flushes and closes; s stays allocated and can be opened again.
HOSTFW_API int url_fclose(ByteIOContext* s);
// Closes and frees *s, then sets it to null.
HOSTFW_API void url_free(ByteIOContext** s);
// What a reader calls when it lets go of a byte stream it borrowed: pending
// writes are flushed; the stream stays open and its position is kept.
HOSTFW_API void url_frelease(ByteIOContext* s);

// Text of parameter index of the opened URL ("" for an empty one), null when
// there is none. Valid while the stream stays open.
HOSTFW_API const char* url_get_parm(ByteIOContext* s, int index);

// whence: 0 from the start, 1 from the current position, 2 from the end.
// The new position, or -1 on any failure.
HOSTFW_API int64_t url_fseek(ByteIOContext* s, int64_t offset, int whence);
HOSTFW_API int64_t url_ftell(ByteIOContext* s);
// Bytes read (fewer only at the end, 0 there), or kErrorIo on a read error.
HOSTFW_API int get_buffer(ByteIOContext* s, uint8_t* buf, int size);
// size on success; -1 when the stream is not open for writing or writing failed.
HOSTFW_API int put_buffer(ByteIOContext* s, const uint8_t* buf, int size);
HOSTFW_API int put_flush_packet(ByteIOContext* s);

HOSTFW_API URLContext* url_fileno(ByteIOContext* s);
// Reads at the byte stream's position straight from the resource, bypassing
// the buffer, and moves the byte stream past what it read, so buffered and
// direct readers of one stream see the same positions. Bytes read, 0 at the
// end, negative on failure.
HOSTFW_API int url_read(URLContext* h, uint8_t* buf, int size);
// Size of the resource in bytes, or -1 when it is not known.
HOSTFW_API int64_t url_filesize(URLContext* h);

// ---- Formats and codecs, host side -------------------------------------------

// Opens url for reading and sets up a context on it: format, when given, is
// used without probing; otherwise the first kProbeBytes are probed, and
// fallback (when given) is used if nothing scores. Then read_header runs; when
// it fails, read_close runs too, so a format may leave a partial state behind.
// 0 or negative (the open error, kErrorNoFormat, or read_header's code).
HOSTFW_API int av_open_input_file(AVFormatContext** out, const char* url,
                                  const AVInputFormat* format, const AVInputFormat* fallback,
                                  int* probe_score);
// The same on a byte stream the caller opened and keeps (closed by the caller
// after av_close_input_file); url gives the context's filename.
HOSTFW_API int av_open_input_stream(AVFormatContext** out, ByteIOContext* pb, const char* url,
                                    const AVInputFormat* format, const AVInputFormat* fallback,
                                    int* probe_score);
// read_packet with a fresh packet; a failed read leaves no payload behind.
HOSTFW_API int av_read_packet(AVFormatContext* context, AVPacket* packet);
// read_seek, or -1 when the format has none.
HOSTFW_API int av_seek_frame(AVFormatContext* context, int stream_index, int64_t timestamp,
                             int flags);
// read_close, then everything the context holds; *context becomes null.
HOSTFW_API void av_close_input_file(AVFormatContext** context);

// A context for writing url with format; no byte stream is opened (pb is
// null; the host may open one), streams are added with av_new_stream.
HOSTFW_API int av_alloc_output_context(AVFormatContext** out, const AVOutputFormat* format,
                                       const char* url);
HOSTFW_API int av_write_header(AVFormatContext* context);
HOSTFW_API int av_write_frame(AVFormatContext* context, AVPacket* packet);
HOSTFW_API int av_write_trailer(AVFormatContext* context);
// Frees the context and everything it holds without calling the format.
HOSTFW_API void avformat_free_context(AVFormatContext** context);

HOSTFW_API AVCodecContext* avcodec_alloc_context();
// Closes the context when open, then frees it.
HOSTFW_API void avcodec_free_context(AVCodecContext** context);
// Allocates the codec's private data and calls init; 0 or init's negative code.
HOSTFW_API int avcodec_open(AVCodecContext* context, const AVCodec* codec);
// Calls close and releases the private data and the coded frame.
HOSTFW_API int avcodec_close(AVCodecContext* context);
// frame_size_ptr: room at samples on entry, bytes written on return.
HOSTFW_API int avcodec_decode_audio2(AVCodecContext* context, void* samples, int* frame_size_ptr,
                                     const uint8_t* buf, int buf_size);
HOSTFW_API int avcodec_encode_audio(AVCodecContext* context, uint8_t* buf, int buf_size,
                                    const void* samples);

// Short English text for a framework result code.
HOSTFW_API const char* ErrorText(int code);

}  // namespace hostfw
