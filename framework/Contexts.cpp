// Frames, streams, packets and the format and codec contexts of the
// framework, with the host-side calls that drive a registered format or codec
// through them. Memory comes from FFmpeg's allocator. The formats and codecs
// themselves are the modules'.
#include <cstring>
#include <new>

#include "framework/FfmpegCalls.h"
#include "framework/Framework.h"

namespace hostfw {

// Host calls here check their arguments, prepare the memory a format or codec expects, then call
// through the function pointers in its record. An input context goes from probing to read_header,
// then packet reads and seeks, and finally read_close. Zeroed allocation lets the cleanup paths
// run on half-built objects, because a null pointer means nothing to release. A format context
// owns its streams and their codec contexts, but its byte stream only when ownsPb is set, which
// happens only when the URL was opened here.
struct FormatContextInternal {
  bool ownsPb = false;
};

AVFrame* avcodec_alloc_frame() { return static_cast<AVFrame*>(ff::av_mallocz(sizeof(AVFrame))); }

void avcodec_free_frame(AVFrame** frame) {
  // av_freep takes the address of the pointer and nulls it, so freeing the same variable twice
  // does no harm.
  if (frame != nullptr) ff::av_freep(frame);
}

AVCodecContext* avcodec_alloc_context() {
  return static_cast<AVCodecContext*>(ff::av_mallocz(sizeof(AVCodecContext)));
}

void avcodec_free_context(AVCodecContext** context) {
  if (context == nullptr || *context == nullptr) return;
  avcodec_close(*context);
  ff::av_freep(context);
}

int avcodec_open(AVCodecContext* context, const AVCodec* codec) {
  // An open context is refused, since opening it again would leak its private data. Call
  // avcodec_close first.
  if (context == nullptr || codec == nullptr || context->codec != nullptr) return kErrorInvalid;
  if (codec->priv_data_size < 0) return kErrorInvalid;
  if (codec->priv_data_size > 0) {
    context->priv_data = ff::av_mallocz(static_cast<size_t>(codec->priv_data_size));
    if (context->priv_data == nullptr) return kErrorNoMemory;
  }
  // A type or id already in the context wins; the codec's own values only fill gaps.
  if (context->codec_type == 0) context->codec_type = codec->type;
  if (context->codec_id == kCodecIdNone) context->codec_id = codec->id;
  // Set before init runs, so init can reach its own record through the context.
  context->codec = codec;
  if (codec->init != nullptr) {
    const int result = codec->init(context);
    // The codec's close is not called after a failed init, so init must release whatever it
    // acquired itself, apart from the coded frame and private data freed here. Clearing codec lets
    // the context be opened again.
    if (result < 0) {
      avcodec_free_frame(&context->coded_frame);
      ff::av_freep(&context->priv_data);
      context->codec = nullptr;
      return result;
    }
  }
  return 0;
}

int avcodec_close(AVCodecContext* context) {
  if (context == nullptr) return kErrorInvalid;
  // The codec's close runs first because it may still need its private data. If it frees the coded
  // frame itself, it must null the pointer, or the frame is freed again below.
  if (context->codec != nullptr && context->codec->close != nullptr) context->codec->close(context);
  ff::av_freep(&context->priv_data);
  avcodec_free_frame(&context->coded_frame);
  context->codec = nullptr;
  return 0;
}

int avcodec_decode_audio2(AVCodecContext* context, void* samples, int* frame_size_ptr,
                          const uint8_t* buf, int buf_size) {
  if (context == nullptr || context->codec == nullptr || context->codec->decode == nullptr ||
      frame_size_ptr == nullptr) {
    return kErrorInvalid;
  }
  return context->codec->decode(context, samples, frame_size_ptr, buf, buf_size);
}

int avcodec_encode_audio(AVCodecContext* context, uint8_t* buf, int buf_size, const void* samples) {
  if (context == nullptr || context->codec == nullptr || context->codec->encode == nullptr) {
    return kErrorInvalid;
  }
  return context->codec->encode(context, buf, buf_size, samples);
}

AVStream* av_new_stream(AVFormatContext* context, int id) {
  // Keeps nb_streams within the fixed streams array: with kMaxStreams at 20, the last stream
  // accepted gets index 19.
  if (context == nullptr || context->nb_streams >= static_cast<unsigned int>(kMaxStreams)) {
    return nullptr;
  }
  AVStream* stream = static_cast<AVStream*>(ff::av_mallocz(sizeof(AVStream)));
  if (stream == nullptr) return nullptr;
  stream->codec = avcodec_alloc_context();
  if (stream->codec == nullptr) {
    ff::av_free(stream);
    return nullptr;
  }
  stream->index = static_cast<int>(context->nb_streams);
  stream->id = id;
  // Defaults until av_set_pts_info replaces them: 90000 ticks make one second, and 33 bits wrap
  // after 2^33 / 90000, about 95443 seconds or 26.5 hours.
  stream->time_base = {1, 90000};
  stream->pts_wrap_bits = 33;
  stream->start_time = kNoPtsValue;
  stream->duration = kNoPtsValue;
  stream->cur_dts = 0;
  // The count grows only once the stream is complete, so a failed call leaves the context
  // unchanged. The context now owns the stream, and its index equals its slot.
  context->streams[context->nb_streams++] = stream;
  return stream;
}

void av_set_pts_info(AVStream* stream, int pts_wrap_bits, unsigned int num, unsigned int den) {
  // Bad values are ignored silently and the earlier time base stays. The upper limit exists
  // because AVRational holds signed ints. With 1/44100, a timestamp of 22050 means half a second.
  if (stream == nullptr || num == 0 || den == 0 || num > INT32_MAX || den > INT32_MAX) return;
  stream->pts_wrap_bits = pts_wrap_bits;
  stream->time_base = {static_cast<int>(num), static_cast<int>(den)};
}

void av_init_packet(AVPacket* packet) {
  if (packet == nullptr) return;
  // Overwrites pointers without freeing them, so a packet that still owns a payload must go
  // through av_free_packet first.
  std::memset(packet, 0, sizeof(*packet));
  packet->pts = kNoPtsValue;
  packet->dts = kNoPtsValue;
}

void av_destruct_packet(AVPacket* packet) {
  if (packet == nullptr) return;
  ff::av_freep(&packet->data);
  packet->size = 0;
}

int av_new_packet(AVPacket* packet, int size) {
  if (packet == nullptr) return kErrorInvalid;
  // Done before the size check, so even a failed call leaves a packet that av_free_packet can
  // take.
  av_init_packet(packet);
  // The limit keeps size plus padding within an int. A size of 100 allocates 132 bytes, of which
  // bytes 100 to 131 are zeroed below; the payload itself is left uninitialised.
  if (size < 0 || size > INT32_MAX - kPacketPadding) return kErrorInvalid;
  uint8_t* data = static_cast<uint8_t*>(ff::av_malloc(static_cast<size_t>(size) + kPacketPadding));
  if (data == nullptr) return kErrorNoMemory;
  std::memset(data + size, 0, kPacketPadding);
  packet->data = data;
  packet->size = size;
  packet->destruct = av_destruct_packet;
  return 0;
}

void av_free_packet(AVPacket* packet) {
  if (packet == nullptr) return;
  // Must come before the fields are cleared, since destruct finds the payload through data.
  // Without a destruct the payload is only forgotten, not freed.
  if (packet->destruct != nullptr) packet->destruct(packet);
  packet->data = nullptr;
  packet->size = 0;
  packet->destruct = nullptr;
  packet->priv = nullptr;
  ff::av_freep(&packet->corrupt_frames);
  packet->nb_corrupt_frames = 0;
}

int av_packet_add_corrupt_frames(AVPacket* packet, const int32_t* frames, int count) {
  if (packet == nullptr || count < 0 || (count > 0 && frames == nullptr)) return kErrorInvalid;
  // An empty list is a success that does not set the corrupt flag.
  if (count == 0) return 0;
  const int have = packet->nb_corrupt_frames;
  if (have > INT32_MAX - count) return kErrorNoMemory;
  // A failed reallocation leaves the old list valid, so the packet is updated only afterwards.
  // With 3 entries held and 2 added, room for 5 is requested and the copy starts at index 3. The
  // block may move, so frames must not point into this same list.
  void* grown =
      ff::av_realloc_array(packet->corrupt_frames,
                           static_cast<size_t>(have) + static_cast<size_t>(count), sizeof(int32_t));
  if (grown == nullptr) return kErrorNoMemory;
  packet->corrupt_frames = static_cast<int32_t*>(grown);
  std::memcpy(packet->corrupt_frames + have, frames, static_cast<size_t>(count) * sizeof(int32_t));
  packet->nb_corrupt_frames = have + count;
  packet->flags |= kPacketFlagCorrupt;
  return 0;
}

namespace {

AVFormatContext* AllocFormatContext(const char* url) {
  AVFormatContext* context = static_cast<AVFormatContext*>(ff::av_mallocz(sizeof(AVFormatContext)));
  if (context == nullptr) return nullptr;
  context->internal = new (std::nothrow) FormatContextInternal;
  context->filename = ff::av_strdup(url != nullptr ? url : "");
  // Both allocations are tested together; deleting or freeing the one that came back null does
  // nothing.
  if (context->internal == nullptr || context->filename == nullptr) {
    delete context->internal;
    ff::av_free(context->filename);
    ff::av_free(context);
    return nullptr;
  }
  context->duration = kNoPtsValue;
  context->start_time = kNoPtsValue;
  return context;
}

int AllocPrivData(AVFormatContext* context, int bytes) {
  if (bytes < 0) return kErrorInvalid;
  if (bytes == 0) return 0;
  context->priv_data = ff::av_mallocz(static_cast<size_t>(bytes));
  return context->priv_data == nullptr ? kErrorNoMemory : 0;
}

// Reads the first kProbeBytes (fewer for a shorter input) and probes them;
// the stream is put back at its start.
const AVInputFormat* ProbeStream(ByteIOContext* pb, int* score) {
  *score = 0;
  // Zeroed, so the bytes after a short input, padding included, read as zero.
  uint8_t* buffer = static_cast<uint8_t*>(ff::av_mallocz(kProbeBytes + kProbePadding));
  if (buffer == nullptr) return nullptr;
  int filled = 0;
  // Repeats because one read may return less than asked. A 300-byte input ends with filled at 300,
  // which becomes buf_size. A read error ends the loop like the end of input, and what was read is
  // still probed.
  while (filled < kProbeBytes) {
    const int n = get_buffer(pb, buffer + filled, kProbeBytes - filled);
    if (n <= 0) break;
    filled += n;
  }
  url_fseek(pb, 0, 0);
  const AVProbeData data{buffer, filled};
  const AVInputFormat* format = av_probe_input_format2(&data, score);
  // The probe data dies here, so a probe must not keep a pointer into it.
  ff::av_free(buffer);
  return format;
}

}  // namespace

void avformat_free_context(AVFormatContext** context) {
  if (context == nullptr || *context == nullptr) return;
  AVFormatContext* c = *context;
  for (unsigned int i = 0; i < c->nb_streams && i < static_cast<unsigned int>(kMaxStreams); ++i) {
    if (c->streams[i] == nullptr) continue;
    // Closes an open codec as well, so codec close callbacks can run from here.
    avcodec_free_context(&c->streams[i]->codec);
    ff::av_freep(&c->streams[i]);
  }
  ff::av_freep(&c->priv_data);
  // A borrowed byte stream is left to its caller. The flag has to be read before internal is
  // deleted.
  if (c->internal != nullptr && c->internal->ownsPb) url_free(&c->pb);
  delete c->internal;
  ff::av_freep(&c->filename);
  ff::av_freep(context);
}

int av_open_input_stream(AVFormatContext** out, ByteIOContext* pb, const char* url,
                         const AVInputFormat* format, const AVInputFormat* fallback,
                         int* probe_score) {
  if (probe_score != nullptr) *probe_score = 0;
  if (out == nullptr || pb == nullptr) return kErrorInvalid;
  *out = nullptr;
  if (format == nullptr) {
    int score = 0;
    format = ProbeStream(pb, &score);
    if (probe_score != nullptr) *probe_score = score;
    // The reported score stays that of the probe, so a caller can tell a fallback from a
    // recognised format.
    if (format == nullptr) format = fallback;
    if (format == nullptr) return kErrorNoFormat;
  }
  AVFormatContext* context = AllocFormatContext(url);
  if (context == nullptr) return kErrorNoMemory;
  context->iformat = format;
  context->pb = pb;
  int result = AllocPrivData(context, format->priv_data_size);
  // Skipped when private data could not be allocated; read_close is then skipped too, since the
  // format never started.
  if (result == 0 && format->read_header != nullptr) {
    result = format->read_header(context, nullptr);
    if (result < 0 && format->read_close != nullptr) format->read_close(context);
  }
  if (result < 0) {
    // ownsPb is still false here, so pb survives and remains the caller's.
    avformat_free_context(&context);
    return result;
  }
  *out = context;
  return 0;
}

int av_open_input_file(AVFormatContext** out, const char* url, const AVInputFormat* format,
                       const AVInputFormat* fallback, int* probe_score) {
  if (probe_score != nullptr) *probe_score = 0;
  if (out == nullptr || url == nullptr) return kErrorInvalid;
  *out = nullptr;
  ByteIOContext* pb = url_alloc();
  if (pb == nullptr) return kErrorNoMemory;
  int result = url_fopen(pb, url, kUrlReadOnly);
  if (result == 0) result = av_open_input_stream(out, pb, url, format, fallback, probe_score);
  if (result < 0) {
    // The stream call never frees pb on failure, so this is its single release. Ownership passes
    // to the context only after success.
    url_free(&pb);
    return result;
  }
  (*out)->internal->ownsPb = true;
  return 0;
}

int av_read_packet(AVFormatContext* context, AVPacket* packet) {
  if (context == nullptr || packet == nullptr || context->iformat == nullptr ||
      context->iformat->read_packet == nullptr) {
    return kErrorInvalid;
  }
  // Whatever the packet held is dropped without being freed, so the caller frees each packet
  // before reading the next.
  av_init_packet(packet);
  const int result = context->iformat->read_packet(context, packet);
  // Releases a payload the format had allocated before it failed.
  if (result < 0) av_free_packet(packet);
  return result;
}

int av_seek_frame(AVFormatContext* context, int stream_index, int64_t timestamp, int flags) {
  if (context == nullptr || context->iformat == nullptr || context->iformat->read_seek == nullptr) {
    return kErrorGeneral;
  }
  return context->iformat->read_seek(context, stream_index, timestamp, flags);
}

void av_close_input_file(AVFormatContext** context) {
  if (context == nullptr || *context == nullptr) return;
  AVFormatContext* c = *context;
  // Runs while private data, streams and pb still exist, as the format may use them. Its result is
  // ignored.
  if (c->iformat != nullptr && c->iformat->read_close != nullptr) c->iformat->read_close(c);
  avformat_free_context(context);
}

int av_alloc_output_context(AVFormatContext** out, const AVOutputFormat* format, const char* url) {
  if (out == nullptr || format == nullptr) return kErrorInvalid;
  *out = nullptr;
  AVFormatContext* context = AllocFormatContext(url);
  if (context == nullptr) return kErrorNoMemory;
  // pb stays null and ownsPb false, so a byte stream the host attaches later is the host's to
  // free.
  context->oformat = format;
  const int result = AllocPrivData(context, format->priv_data_size);
  if (result < 0) {
    avformat_free_context(&context);
    return result;
  }
  *out = context;
  return 0;
}

int av_write_header(AVFormatContext* context) {
  if (context == nullptr || context->oformat == nullptr) return kErrorInvalid;
  // A format without this callback counts as success, as in the two calls below. Nothing here
  // tracks the order of header, frames and trailer; the caller keeps it.
  return context->oformat->write_header != nullptr ? context->oformat->write_header(context) : 0;
}

int av_write_frame(AVFormatContext* context, AVPacket* packet) {
  if (context == nullptr || context->oformat == nullptr || packet == nullptr) {
    return kErrorInvalid;
  }
  // The packet is not freed here, whatever the result.
  return context->oformat->write_packet != nullptr ? context->oformat->write_packet(context, packet)
                                                   : 0;
}

int av_write_trailer(AVFormatContext* context) {
  if (context == nullptr || context->oformat == nullptr) return kErrorInvalid;
  return context->oformat->write_trailer != nullptr ? context->oformat->write_trailer(context) : 0;
}

const char* ErrorText(int code) {
  switch (code) {
    case 0:
      return "success";
    case kErrorGeneral:
      return "failed (or end of stream)";
    case kErrorIo:
      return "input/output error";
    case kErrorNoMemory:
      return "out of memory";
    case kErrorInvalid:
      return "invalid argument or track number";
    case kErrorUnsupported:
      return "unsupported audio file type";
    case kErrorNoFormat:
      return "no input format recognises the data";
    // This and the next two are negated Linux errno values, ENOENT, EACCES and EISDIR, which
    // opening a URL can return.
    case -2:
      return "no such file or directory";
    case -13:
      return "permission denied";
    case -21:
      return "is a directory";
    default:
      // Positive results, such as byte counts, read as success.
      return code < 0 ? "error" : "success";
  }
}

}  // namespace hostfw
