// Audio files through FFmpeg's muxers and encoders, in the media module.
#include "host/apehost/PcmWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/apehost/FfmpegMedia.h"
#include "host/apehost/FfmpegText.h"
#include "host/apehost/OggVendor.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/TagConventions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/base64.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace apehost {

namespace {

// Data bytes a WAV file holds with room for its other chunks in 32-bit sizes.
constexpr uint64_t kWavDataLimit = 0xFFFFFFFFull - (1u << 20);

int32_t ReadLe24(const uint8_t* p) {
  const uint32_t v = p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16);
  return static_cast<int32_t>(v << 8) >> 8;
}

// FFmpeg's W64 muxer counts the chunk's alignment padding in the data size,
// which readers then take for an extra block; store the exact size.
bool FixW64DataSize(const std::string& path, uint64_t dataBytes) {
  static const uint8_t kDataGuid[16] = {'d',  'a',  't',  'a',  0xf3, 0xac, 0xd3, 0x11,
                                        0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return false;
  uint8_t head[512] = {};
  const size_t got = std::fread(head, 1, sizeof head, f);
  bool ok = false;
  for (size_t i = 40; i + 24 <= got; i += 8) {
    if (std::memcmp(head + i, kDataGuid, 16) != 0) continue;
    const uint64_t size = dataBytes + 24;
    uint8_t le[8];
    for (int b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(size >> (8 * b));
    ok = std::fseek(f, static_cast<long>(i + 16), SEEK_SET) == 0 && std::fwrite(le, 1, 8, f) == 8;
    break;
  }
  return std::fclose(f) == 0 && ok;
}

// A stream written through our own AVIO (standard output, Ogg files, FLAC
// that cannot be patched afterwards): the muxer's bytes go to fd as they
// come, but for what the muxer cannot write itself. A header to patch is
// held back until it is whole: WAV, AIFF, W64 and FLAC sizes (a seekable
// file gets them at its end, a pipe cannot), FLAC tags with our vendor and
// the cover; Ogg
// comment headers get our vendor and fields on the way.
class OutputSink {
 public:
  struct Setup {
    int fd = -1;
    bool ownsFd = false;
    Container kind = Container::Wav;
    uint64_t dataBytes = 0;
    int64_t samples = -1;   // known length: sizes patched into the header
    bool flacTags = false;  // FLAC: comments and cover written into the header
    std::vector<std::pair<std::string, std::string>> vorbis;
    CoverArt cover;
    std::vector<std::string> oggFields;  // Ogg: "NAME=value" each
  };

  explicit OutputSink(Setup setup) : s_(std::move(setup)) {
    const bool sizes =
        s_.samples >= 0 && (s_.kind == Container::Wav || s_.kind == Container::Aiff ||
                            s_.kind == Container::W64 || s_.kind == Container::Flac);
    holding_ = sizes || (s_.kind == Container::Flac && s_.flacTags);
    if (s_.kind == Container::Ogg || s_.kind == Container::Opus)
      ogg_ = std::make_unique<OggVendorFilter>(kEncoderName, std::move(s_.oggFields),
                                               s_.kind == Container::Ogg ? 3 : 2);
  }
  ~OutputSink() {
    if (s_.ownsFd && s_.fd >= 0) ::close(s_.fd);
  }

  static int Write(void* opaque, uint8_t* data, int size) {
    return static_cast<OutputSink*>(opaque)->Take(data, static_cast<size_t>(size));
  }

  // Whatever is still held goes out as it is; 0 or an FFmpeg code.
  int Flush() {
    holding_ = false;
    if (ogg_) {
      std::string rest;
      ogg_->Finish(&rest);
      held_.insert(held_.end(), rest.begin(), rest.end());
    }
    const bool ok = Out(held_.data(), held_.size());
    held_.clear();
    return ok ? 0 : AVERROR(errno != 0 ? errno : EIO);
  }

  // Flushes and closes a descriptor of our own; 0 or an FFmpeg code.
  int Close() {
    int e = Flush();
    if (s_.ownsFd && s_.fd >= 0) {
      if (::close(s_.fd) != 0 && e == 0) e = AVERROR(errno);
      s_.fd = -1;
    }
    return e;
  }

 private:
  int Take(const uint8_t* data, size_t size) {
    if (ogg_) {
      std::string out;
      ogg_->Take(data, size, &out);
      return Out(reinterpret_cast<const uint8_t*>(out.data()), out.size()) ? static_cast<int>(size)
                                                                           : AVERROR(errno);
    }
    if (!holding_) return Out(data, size) ? static_cast<int>(size) : AVERROR(errno);
    held_.insert(held_.end(), data, data + size);
    if (!patched_) {
      patched_ = s_.kind == Container::Wav    ? PatchWav()
                 : s_.kind == Container::Aiff ? PatchAiff()
                 : s_.kind == Container::W64  ? PatchW64()
                                              : PatchFlac();
    }
    // Readers that guess the format from a pipe (sox) want more than a bare
    // header in their first read; past any header we know, give up patching.
    if ((patched_ && held_.size() >= kFirstWrite) || held_.size() > (1u << 20)) {
      const int flushed = Flush();
      return flushed == 0 ? static_cast<int>(size) : flushed;
    }
    return static_cast<int>(size);
  }

  static constexpr size_t kFirstWrite = 8192;

  static void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  // True once the data chunk's header was found and both sizes set.
  bool PatchWav() {
    if (held_.size() < 12) return false;
    size_t at = 12;
    while (at + 8 <= held_.size()) {
      const uint32_t size = held_[at + 4] | (held_[at + 5] << 8) | (held_[at + 6] << 16) |
                            (static_cast<uint32_t>(held_[at + 7]) << 24);
      if (std::memcmp(held_.data() + at, "data", 4) == 0) {
        const uint64_t riff = at + s_.dataBytes + (s_.dataBytes & 1);
        PutLe32(held_.data() + at + 4,
                static_cast<uint32_t>(std::min<uint64_t>(s_.dataBytes, 0xFFFFFFFFu)));
        PutLe32(held_.data() + 4, static_cast<uint32_t>(std::min<uint64_t>(riff, 0xFFFFFFFFu)));
        return true;
      }
      at += 8 + static_cast<size_t>(size) + (size & 1);
    }
    return false;
  }

  static void PutBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }

  // True once COMM and the SSND chunk's header were found: the frame count,
  // SSND's size (its offset and block size fields, then the data) and FORM's
  // (the muxer ends a pipe at SSND's pad byte).
  bool PatchAiff() {
    size_t comm = 0;
    for (size_t at = 12; at + 8 <= held_.size();) {
      const uint32_t size = (static_cast<uint32_t>(held_[at + 4]) << 24) | (held_[at + 5] << 16) |
                            (held_[at + 6] << 8) | held_[at + 7];
      if (std::memcmp(held_.data() + at, "COMM", 4) == 0) comm = at;
      if (std::memcmp(held_.data() + at, "SSND", 4) == 0) {
        if (comm == 0) return false;
        const uint64_t chunk = 8 + s_.dataBytes;
        const uint64_t form = at + 8 + chunk + (chunk & 1) - 8;
        PutBe32(held_.data() + comm + 10,
                static_cast<uint32_t>(std::min<int64_t>(s_.samples, int64_t{0xFFFFFFFF})));
        PutBe32(held_.data() + at + 4,
                static_cast<uint32_t>(std::min<uint64_t>(chunk, 0xFFFFFFFFu)));
        PutBe32(held_.data() + 4, static_cast<uint32_t>(std::min<uint64_t>(form, 0xFFFFFFFFu)));
        return true;
      }
      at += 8 + static_cast<size_t>(size) + (size & 1);
    }
    return false;
  }

  // True once the data chunk's header was found: its exact size (24 bytes
  // of header, then the data; see FixW64DataSize) and the whole file's, with
  // the padding to 8 bytes that Close adds, as the muxer ends a file.
  bool PatchW64() {
    static const uint8_t kData[16] = {'d',  'a',  't',  'a',  0xf3, 0xac, 0xd3, 0x11,
                                      0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};
    for (size_t at = 40; at + 24 <= held_.size();) {
      uint64_t size = 0;
      for (int b = 7; b >= 0; --b) size = size << 8 | held_[at + 16 + static_cast<size_t>(b)];
      if (std::memcmp(held_.data() + at, kData, 16) == 0) {
        PutLe64(held_.data() + at + 16, 24 + s_.dataBytes);
        PutLe64(held_.data() + 16, (at + 24 + s_.dataBytes + 7) & ~uint64_t{7});
        return true;
      }
      // Chunks start on multiples of 8.
      if (size < 24 || size > held_.size()) return false;
      at += static_cast<size_t>((size + 7) & ~uint64_t{7});
    }
    return false;
  }

  static void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  // True once every metadata block is held: STREAMINFO (the first block)
  // gets its total sample count, 36 bits from bit 4 of byte 21 on, and the
  // tags ours.
  bool PatchFlac() {
    if (held_.size() < 26) return false;
    if (s_.flacTags) {
      std::string bytes(held_.begin(), held_.end());
      if (RewriteFlacHeader(&bytes, kEncoderName, s_.vorbis, s_.cover) == 0) return false;
      held_.assign(bytes.begin(), bytes.end());
    }
    if (s_.samples >= 0) {
      const auto total = static_cast<uint64_t>(s_.samples);
      held_[21] = static_cast<uint8_t>((held_[21] & 0xF0) | ((total >> 32) & 0x0F));
      for (int i = 0; i < 4; ++i) held_[22 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
    }
    return true;
  }

  bool Out(const uint8_t* data, size_t size) const {
    while (size > 0) {
      const ssize_t n = ::write(s_.fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  Setup s_;
  bool holding_ = false;
  bool patched_ = false;
  std::vector<uint8_t> held_;
  std::unique_ptr<OggVendorFilter> ogg_;
};

}  // namespace

namespace {

// The coded formats' encoders and muxers.
struct CodedFormat {
  Container kind;
  const char* encoder;
  const char* muxer;
};

constexpr CodedFormat kCodedFormats[] = {
    {Container::Opus, "libopus", "ogg"}, {Container::Mp3, "libmp3lame", "mp3"},
    {Container::M4a, "aac", "ipod"},     {Container::Ogg, "libvorbis", "ogg"},
    {Container::Alac, "alac", "ipod"},   {Container::Wv, "wavpack", "wv"},
};

const CodedFormat* FindCoded(Container kind) {
  for (const CodedFormat& f : kCodedFormats) {
    if (kind == f.kind) return &f;
  }
  return nullptr;
}

}  // namespace

struct FfmpegWriterImpl {
  // output: begun by the caller unless standard output is written directly.
  explicit FfmpegWriterImpl(SafeOutput& destination) : output(destination) {}
  // Coded formats: the encoder's sample format and rate, reached through
  // swresample, and whole encoder frames gathered in a FIFO.
  bool coded = false;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  // FLAC files: the tags written into the header after the muxer's.
  std::vector<std::pair<std::string, std::string>> vorbis;
  CoverArt cover;
  // The destination; "-" (standard output) has none.
  SafeOutput& output;
  PcmSpec spec;
  Container kind = Container::Wav;
  FILE* raw = nullptr;
  bool rawIsStdout = false;
  std::unique_ptr<OutputSink> sink;  // our own AVIO (OutputSink)
  AVFormatContext* fmt = nullptr;
  AVStream* stream = nullptr;
  AVCodecContext* enc = nullptr;  // FLAC only
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int64_t pts = 0;
  uint64_t dataBytes = 0;
  std::string path;
  bool headerWritten = false;
  bool spooled = false;  // standard output through a temporary file
  bool closed = false;
  // FLAC: samples waiting for a whole encoder frame, in the encoder's format.
  std::vector<int32_t> pending;
  std::vector<uint8_t> scratch;

  // Whatever was written is dropped with the temporary file (SafeOutput).
  ~FfmpegWriterImpl() {
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
    if (raw && !rawIsStdout) std::fclose(raw);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&enc);
    if (fmt) {
      CloseIo();
      avformat_free_context(fmt);
    }
  }

  // The AVIO of a file, or ours for standard output; 0 or an FFmpeg code.
  int CloseIo() {
    if (!fmt || !fmt->pb) return 0;
    if (!sink) return avio_closep(&fmt->pb);
    avio_flush(fmt->pb);
    const int flushed = fmt->pb->error < 0 ? fmt->pb->error : sink->Close();
    av_freep(&fmt->pb->buffer);
    avio_context_free(&fmt->pb);
    return flushed;
  }

  std::string Shown() const { return path == "-" ? std::string("standard output") : path; }

  // A failed write, from an FFmpeg code (AVERROR(errno) for system errors).
  std::string Failure(int code) const {
    const int e = code < 0 && code > -4096 ? AVUNERROR(code) : 0;
    if (Direct())
      return e != 0 ? WriteFailureText(Shown(), e)
                    : "cannot write " + Shown() + ": " + AvError(code);
    return output.FailureText(e, "cannot write " + Shown() + ": " + AvError(code));
  }
  std::string FailureErrno(int e) const {
    if (Direct()) return WriteFailureText(Shown(), e != 0 ? e : EIO);
    return output.FailureText(e, "cannot write " + Shown() + ": " + std::strerror(e));
  }
  // Standard output written as it comes: no file of ours to name or look at.
  bool Direct() const { return path == "-" && !spooled; }

  bool WritePacketsFromEncoder(std::string* error) {
    for (;;) {
      const int r = avcodec_receive_packet(enc, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        *error = std::string(enc->codec->name) + " encoder failed: " + AvError(r);
        return false;
      }
      av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
      packet->stream_index = 0;
      const int w = av_interleaved_write_frame(fmt, packet);
      if (w < 0) {
        *error = Failure(w);
        return false;
      }
    }
  }

  // Converts blocks of interleaved PCM (nullptr: the converter's rest) into
  // the FIFO and sends every whole frame (at the end, the rest too).
  bool SendCoded(const uint8_t* pcm, int32_t blocks, bool last, std::string* error) {
    const uint8_t* in = pcm;
    if (pcm != nullptr && spec.bitsPerSample == 24) {
      // swresample takes 24-bit audio left-justified in 32 bits.
      scratch.resize(static_cast<size_t>(blocks) * static_cast<size_t>(spec.channels) * 4);
      auto* out = reinterpret_cast<int32_t*>(scratch.data());
      const size_t values = static_cast<size_t>(blocks) * static_cast<size_t>(spec.channels);
      for (size_t i = 0; i < values; ++i)
        out[i] = static_cast<int32_t>(static_cast<uint32_t>(ReadLe24(pcm + 3 * i)) << 8);
      in = scratch.data();
    }
    const int room = swr_get_out_samples(swr, pcm != nullptr ? blocks : 0);
    if (room > 0) {
      uint8_t** converted = nullptr;
      if (av_samples_alloc_array_and_samples(&converted, nullptr, enc->ch_layout.nb_channels, room,
                                             enc->sample_fmt, 0) < 0) {
        *error = "out of memory";
        return false;
      }
      const uint8_t* inputs[1] = {in};
      const int got = swr_convert(swr, converted, room, pcm != nullptr ? inputs : nullptr,
                                  pcm != nullptr ? blocks : 0);
      const int stored =
          got > 0 ? av_audio_fifo_write(fifo, reinterpret_cast<void**>(converted), got) : 0;
      av_freep(&converted[0]);
      av_freep(&converted);
      if (got < 0 || stored < got) {
        *error = "cannot convert the audio for the " + std::string(enc->codec->name) + " encoder";
        return false;
      }
    }
    const bool variable = (enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
    const int frameSize = enc->frame_size > 0 ? enc->frame_size : 4096;
    while (av_audio_fifo_size(fifo) >= frameSize || (last && av_audio_fifo_size(fifo) > 0)) {
      const int samples = std::min(av_audio_fifo_size(fifo), frameSize);
      const bool small = (enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
      frame->nb_samples = samples < frameSize && !variable && !small ? frameSize : samples;
      frame->format = enc->sample_fmt;
      av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
      frame->sample_rate = enc->sample_rate;
      if (av_frame_get_buffer(frame, 0) < 0) {
        *error = "out of memory";
        return false;
      }
      // A last frame the encoder takes only whole is filled with silence.
      av_samples_set_silence(frame->data, 0, frame->nb_samples, enc->ch_layout.nb_channels,
                             enc->sample_fmt);
      av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), samples);
      frame->pts = pts;
      pts += frame->nb_samples;
      const int r = avcodec_send_frame(enc, frame);
      av_frame_unref(frame);
      if (r < 0) {
        *error = std::string(enc->codec->name) + " encoder refused audio: " + AvError(r);
        return false;
      }
      if (!WritePacketsFromEncoder(error)) return false;
    }
    return true;
  }

  bool SendFlacFrame(int32_t samples, std::string* error) {
    frame->nb_samples = samples;
    frame->format = enc->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    frame->sample_rate = enc->sample_rate;
    int r = av_frame_get_buffer(frame, 0);
    if (r < 0) {
      *error = "out of memory";
      return false;
    }
    const int channels = spec.channels;
    const size_t values = static_cast<size_t>(samples) * static_cast<size_t>(channels);
    if (enc->sample_fmt == AV_SAMPLE_FMT_S16) {
      auto* out = reinterpret_cast<int16_t*>(frame->data[0]);
      for (size_t i = 0; i < values; ++i) out[i] = static_cast<int16_t>(pending[i]);
    } else {
      auto* out = reinterpret_cast<int32_t*>(frame->data[0]);
      // FFmpeg carries 24-bit audio left-justified in 32 bits.
      for (size_t i = 0; i < values; ++i)
        out[i] = static_cast<int32_t>(static_cast<uint32_t>(pending[i]) << 8);
    }
    frame->pts = pts;
    pts += samples;
    r = avcodec_send_frame(enc, frame);
    av_frame_unref(frame);
    if (r < 0) {
      *error = "FLAC encoder refused audio: " + AvError(r);
      return false;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(values));
    return WritePacketsFromEncoder(error);
  }
};

namespace {

class FfmpegPcmWriter final : public PcmWriter {
 public:
  explicit FfmpegPcmWriter(SafeOutput& output)
      : impl_(std::make_unique<FfmpegWriterImpl>(output)) {}
  bool Write(const uint8_t* pcm, size_t bytes, std::string* error) override;
  bool Close(std::string* error) override;

  std::unique_ptr<FfmpegWriterImpl> impl_;
};

}  // namespace

std::unique_ptr<PcmWriter> OpenFfmpegWriter(SafeOutput& output, const std::string& path,
                                            Container format, const PcmSpec& spec,
                                            const Metadata& metadata, std::string* error,
                                            std::string* warning, int64_t expectedBlocks,
                                            const CoverArt* cover, const EncodeSettings* settings) {
  auto writer = std::make_unique<FfmpegPcmWriter>(output);
  FfmpegWriterImpl& w = *writer->impl_;
  w.spec = spec;
  w.kind = format;
  w.path = path;
  if (spec.channels < 1 || spec.channels > 8 || spec.sampleRate <= 0 ||
      (spec.bitsPerSample != 8 && spec.bitsPerSample != 16 && spec.bitsPerSample != 24)) {
    *error = "unsupported PCM format";
    return nullptr;
  }
  // MP4 is finished by seeking back: standard output gets a spooled copy.
  w.spooled = path == "-" && SpoolsStandardOutput(format);
  const std::string& target = path == "-" && !w.spooled ? path : w.output.WritePath();
  if (format == Container::Raw) {
    if (path == "-") {
      w.raw = stdout;
      w.rawIsStdout = true;
    } else {
      w.raw = std::fopen(target.c_str(), "wb");
    }
    if (!w.raw) {
      *error = w.FailureErrno(errno);
      return nullptr;
    }
    return writer;
  }

  // WAV counts its sizes in 32 bits: longer audio goes into RF64 (the same
  // chunks with 64-bit sizes), which a pipe cannot carry (its sizes come
  // first and are patched at the end).
  const uint64_t expectedBytes = expectedBlocks > 0 ? static_cast<uint64_t>(expectedBlocks) *
                                                          static_cast<uint64_t>(spec.BlockAlign())
                                                    : 0;
  const bool rf64 = format == Container::Wav && expectedBytes > kWavDataLimit;
  if (rf64 && path == "-") {
    *error =
        "more than 4 GiB of audio does not fit a WAV stream on a pipe; write a file "
        "(RF64) or use --format flac or w64";
    return nullptr;
  }
  const CodedFormat* coded = FindCoded(format);
  const char* muxer = coded != nullptr ? coded->muxer : ContainerName(format);
  int r = avformat_alloc_output_context2(&w.fmt, nullptr, muxer, nullptr);
  if (r < 0 || !w.fmt) {
    *error = std::string("FFmpeg has no ") + muxer + " muxer";
    return nullptr;
  }
  w.stream = avformat_new_stream(w.fmt, nullptr);
  if (!w.stream) {
    *error = "out of memory";
    return nullptr;
  }
  w.packet = av_packet_alloc();
  w.frame = av_frame_alloc();
  AVCodecParameters* par = w.stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->sample_rate = spec.sampleRate;
  av_channel_layout_default(&par->ch_layout, spec.channels);

  if (coded != nullptr) {
    const AVCodec* codec = avcodec_find_encoder_by_name(coded->encoder);
    if (!codec) {
      *error = "this FFmpeg has no " + std::string(coded->encoder) + " encoder, so --format " +
               ContainerName(format) + " cannot be written";
      return nullptr;
    }
    w.coded = true;
    w.enc = avcodec_alloc_context3(codec);
    // The sample format nearest the source's width, else the first offered.
    AVSampleFormat chosen = AV_SAMPLE_FMT_NONE;
    const AVSampleFormat wanted[] = {
        spec.bitsPerSample == 24 ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S16P,
        spec.bitsPerSample == 24 ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP,
        AV_SAMPLE_FMT_FLT};
    for (AVSampleFormat want : wanted) {
      for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == want && chosen == AV_SAMPLE_FMT_NONE) chosen = want;
      }
    }
    if (chosen == AV_SAMPLE_FMT_NONE && codec->sample_fmts) chosen = codec->sample_fmts[0];
    w.enc->sample_fmt = chosen;
    if (chosen == AV_SAMPLE_FMT_S32P || chosen == AV_SAMPLE_FMT_S32)
      w.enc->bits_per_raw_sample = 24;
    // The source's rate where the encoder takes it, else the nearest above.
    int rate = spec.sampleRate;
    if (codec->supported_samplerates) {
      int best = 0;
      for (const int* offered = codec->supported_samplerates; *offered; ++offered) {
        if (*offered == spec.sampleRate) best = *offered;
      }
      for (const int* offered = codec->supported_samplerates; *offered && best == 0; ++offered) {
        if (*offered >= spec.sampleRate) best = *offered;
      }
      rate = best != 0 ? best : codec->supported_samplerates[0];
    }
    w.enc->sample_rate = rate;
    av_channel_layout_default(&w.enc->ch_layout, spec.channels);
    w.enc->time_base = AVRational{1, rate};
    if (settings != nullptr && settings->bitrate > 0)
      w.enc->bit_rate = static_cast<int64_t>(settings->bitrate) * 1000;
    if (settings != nullptr && settings->quality >= 0) {
      w.enc->flags |= AV_CODEC_FLAG_QSCALE;
      w.enc->global_quality = static_cast<int>(settings->quality * FF_QP2LAMBDA);
    }
    if (w.fmt->oformat->flags & AVFMT_GLOBALHEADER) w.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(w.enc, codec, nullptr);
    if (r < 0) {
      *error = "cannot start the " + std::string(coded->encoder) + " encoder: " + AvError(r);
      return nullptr;
    }
    avcodec_parameters_from_context(par, w.enc);
    w.stream->time_base = w.enc->time_base;
    const AVSampleFormat input = spec.bitsPerSample == 8    ? AV_SAMPLE_FMT_U8
                                 : spec.bitsPerSample == 16 ? AV_SAMPLE_FMT_S16
                                                            : AV_SAMPLE_FMT_S32;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, spec.channels);
    if (swr_alloc_set_opts2(&w.swr, &w.enc->ch_layout, w.enc->sample_fmt, rate, &layout, input,
                            spec.sampleRate, 0, nullptr) < 0 ||
        swr_init(w.swr) < 0) {
      *error = "cannot convert audio for the " + std::string(coded->encoder) + " encoder";
      return nullptr;
    }
    w.fifo = av_audio_fifo_alloc(w.enc->sample_fmt, spec.channels, 1 << 14);
    if (!w.fifo) {
      *error = "out of memory";
      return nullptr;
    }
  } else if (format == Container::Flac) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLAC);
    if (!codec) {
      *error = "FFmpeg has no FLAC encoder";
      return nullptr;
    }
    w.enc = avcodec_alloc_context3(codec);
    w.enc->sample_rate = spec.sampleRate;
    av_channel_layout_default(&w.enc->ch_layout, spec.channels);
    w.enc->time_base = AVRational{1, spec.sampleRate};
    if (spec.bitsPerSample == 24) {
      w.enc->sample_fmt = AV_SAMPLE_FMT_S32;
      w.enc->bits_per_raw_sample = 24;
    } else {
      w.enc->sample_fmt = AV_SAMPLE_FMT_S16;
      if (spec.bitsPerSample == 8 && warning)
        *warning = "8-bit audio is written as 16-bit FLAC (values scaled by 256, still lossless)";
    }
    if (settings != nullptr && settings->flacLevel >= 0)
      w.enc->compression_level = settings->flacLevel;
    if (w.fmt->oformat->flags & AVFMT_GLOBALHEADER) w.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(w.enc, codec, nullptr);
    if (r < 0) {
      *error = "cannot start the FLAC encoder: " + AvError(r);
      return nullptr;
    }
    avcodec_parameters_from_context(par, w.enc);
    w.stream->time_base = w.enc->time_base;
  } else {
    const bool aiff = format == Container::Aiff;
    switch (spec.bitsPerSample) {
      case 8:
        par->codec_id = aiff ? AV_CODEC_ID_PCM_S8 : AV_CODEC_ID_PCM_U8;
        break;
      case 16:
        par->codec_id = aiff ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S16LE;
        break;
      default:
        par->codec_id = aiff ? AV_CODEC_ID_PCM_S24BE : AV_CODEC_ID_PCM_S24LE;
        break;
    }
    par->bits_per_coded_sample = spec.bitsPerSample;
    par->bits_per_raw_sample = spec.bitsPerSample;
    par->block_align = spec.BlockAlign();
    par->bit_rate = static_cast<int64_t>(spec.BlockAlign()) * 8 * spec.sampleRate;
    w.stream->time_base = AVRational{1, spec.sampleRate};
  }
  bool flacInSink = false;             // FLAC tags written by the sink (see OutputSink)
  std::vector<std::string> oggFields;  // Ogg comments, the same
  // Each format by its own convention; the program that wrote the file is ours.
  Metadata tags;
  for (const auto& [key, value] : metadata.tags) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "encoder") tags.tags.emplace_back(key, value);
  }
  tags.tags.emplace_back("encoder", kEncoderName);
  if (format == Container::Flac) {
    w.vorbis = VorbisComments(tags);
    if (cover != nullptr) w.cover = *cover;
    if (path == "-" || !w.output.ToTemporary()) {
      // Nothing can be patched afterwards: the sink writes them into the
      // header on the way.
      flacInSink = true;
      w.fmt->flags |= AVFMT_FLAG_BITEXACT;
    } else {
      // Room for the comments and the picture written at Close.
      size_t room = 8192 + w.cover.data.size() + w.cover.mime.size() + 64;
      for (const auto& [key, value] : w.vorbis) room += key.size() + value.size() + 8;
      w.fmt->metadata_header_padding = static_cast<int>(std::min<size_t>(room, 0xFFFFFF));
      w.fmt->flags |= AVFMT_FLAG_BITEXACT;
    }
  } else if (format == Container::Ogg || format == Container::Opus) {
    // Vorbis comments, the cover as METADATA_BLOCK_PICTURE: written by the
    // sink, since the muxer keeps one value per name.
    for (const auto& [key, value] : VorbisComments(tags)) oggFields.push_back(key + "=" + value);
    if (cover != nullptr && !cover->Empty()) {
      const std::string block = FlacPictureBlock(*cover);
      std::string text(AV_BASE64_SIZE(block.size()), '\0');
      av_base64_encode(text.data(), static_cast<int>(text.size()),
                       reinterpret_cast<const uint8_t*>(block.data()),
                       static_cast<int>(block.size()));
      text.resize(std::strlen(text.c_str()));
      oggFields.push_back("METADATA_BLOCK_PICTURE=" + text);
    }
    w.fmt->flags |= AVFMT_FLAG_BITEXACT;
  } else {
    for (const auto& [key, value] : tags.tags) {
      // AIFF's AUTH chunk is the artist.
      const std::string name = format == Container::Aiff && key == "artist" ? "author" : key;
      if (format == Container::Wav && key == "encoder" && tags.tags.size() <= 1) continue;
      // These formats hold one value per field: several are listed in it.
      const AVDictionaryEntry* given = av_dict_get(w.fmt->metadata, name.c_str(), nullptr, 0);
      const std::string text = given != nullptr ? given->value + std::string("; ") + value : value;
      av_dict_set(&w.fmt->metadata, name.c_str(), text.c_str(), 0);
    }
  }
  // MP3 (APIC) and MP4 (covr) take the cover as a picture stream.
  AVStream* picture = nullptr;
  if ((format == Container::Mp3 || format == Container::M4a || format == Container::Alac) &&
      cover != nullptr && !cover->Empty()) {
    picture = avformat_new_stream(w.fmt, nullptr);
    if (!picture ||
        av_new_packet(&picture->attached_pic, static_cast<int>(cover->data.size())) < 0) {
      *error = "out of memory";
      return nullptr;
    }
    picture->disposition = AV_DISPOSITION_ATTACHED_PIC;
    picture->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    picture->codecpar->codec_id = cover->mime == "image/png" ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG;
    picture->time_base = AVRational{1, 90000};
    // Muxers want the picture's size: the one its PICTURE block would give.
    const std::string block = FlacPictureBlock(*cover);
    const size_t at = 12 + cover->mime.size();
    auto be32 = [&](size_t from) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(block[from + i]);
      return static_cast<int>(std::min<uint32_t>(v, 65535));
    };
    picture->codecpar->width = std::max(1, be32(at));
    picture->codecpar->height = std::max(1, be32(at + 4));
    av_dict_set(&picture->metadata, "comment", "Cover (front)", 0);
    std::memcpy(picture->attached_pic.data, cover->data.data(), cover->data.size());
    picture->attached_pic.stream_index = picture->index;
    picture->attached_pic.flags |= AV_PKT_FLAG_KEY;
  }
  // A WAV without other tags says nothing of its writer (a LIST chunk of
  // that alone only makes flac warn of a chunk it skips); Ogg comment
  // headers get our vendor and fields on the way (OutputSink).
  if ((format == Container::Wav && tags.tags.size() <= 1) || format == Container::Ogg ||
      format == Container::Opus)
    w.fmt->flags |= AVFMT_FLAG_BITEXACT;

  if ((path == "-" && !w.spooled) || flacInSink || format == Container::Ogg ||
      format == Container::Opus) {
    OutputSink::Setup setup;
    setup.kind = format;
    if (path == "-") {
      setup.fd = STDOUT_FILENO;
    } else {
      setup.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      setup.ownsFd = true;
      if (setup.fd < 0) {
        *error = w.FailureErrno(errno);
        return nullptr;
      }
    }
    // Sizes are patched where nothing can seek back to them.
    if (path == "-" || flacInSink) {
      setup.samples = expectedBlocks;
      setup.dataBytes = expectedBlocks > 0 ? static_cast<uint64_t>(expectedBlocks) *
                                                 static_cast<uint64_t>(spec.BlockAlign())
                                           : 0;
    }
    setup.oggFields = std::move(oggFields);
    if (flacInSink) {
      setup.flacTags = true;
      setup.vorbis = std::move(w.vorbis);
      setup.cover = std::move(w.cover);
      w.vorbis.clear();
      w.cover = CoverArt{};
    }
    w.sink = std::make_unique<OutputSink>(std::move(setup));
    constexpr int kBufferBytes = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    w.fmt->pb = buffer ? avio_alloc_context(buffer, kBufferBytes, 1, w.sink.get(), nullptr,
                                            &OutputSink::Write, nullptr)
                       : nullptr;
    if (!w.fmt->pb) {
      av_free(buffer);
      *error = "out of memory";
      return nullptr;
    }
    w.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    r = 0;
  } else {
    r = avio_open(&w.fmt->pb, FileUrl(target).c_str(), AVIO_FLAG_WRITE);
  }
  if (r < 0) {
    *error = w.Failure(r);
    return nullptr;
  }
  AVDictionary* muxerOptions = nullptr;
  if (rf64) {
    av_dict_set(&muxerOptions, "rf64", "auto", 0);
    if (warning) *warning = "more than 4 GiB of audio: written as RF64 (WAV with 64-bit sizes)";
  }
  // The muxer's setup names the framework as the encoder (or drops the key
  // when bit-exact); ours goes in after it, before the header is written.
  r = avformat_init_output(w.fmt, &muxerOptions);
  const bool ownWriter = (format != Container::Wav || tags.tags.size() > 1) &&
                         format != Container::Flac && format != Container::Ogg &&
                         format != Container::Opus;
  if (r >= 0 && ownWriter) {
    // MP4's tool atom has a key of its own.
    const bool mp4 = format == Container::M4a || format == Container::Alac;
    av_dict_set(&w.fmt->metadata, mp4 ? "encoding_tool" : "encoder", kEncoderName, 0);
  }
  if (r >= 0) r = avformat_write_header(w.fmt, &muxerOptions);
  av_dict_free(&muxerOptions);
  if (r < 0) {
    *error = w.Failure(r);
    return nullptr;
  }
  w.headerWritten = true;
  if (picture != nullptr) {
    AVPacket* copy = av_packet_clone(&picture->attached_pic);
    if (copy) copy->pts = copy->dts = 0;
    r = copy ? av_write_frame(w.fmt, copy) : AVERROR(ENOMEM);
    av_packet_free(&copy);
    if (r < 0) {
      *error = "cannot write the cover: " + AvError(r);
      return nullptr;
    }
  }
  return writer;
}

bool FfmpegPcmWriter::Write(const uint8_t* pcm, size_t bytes, std::string* error) {
  FfmpegWriterImpl& w = *impl_;
  if (bytes == 0) return true;
  if (w.raw) {
    if (std::fwrite(pcm, 1, bytes, w.raw) != bytes) {
      *error = w.FailureErrno(errno);
      return false;
    }
    return true;
  }
  const int32_t bytesPerSample = w.spec.bitsPerSample / 8;
  const size_t values = bytes / static_cast<size_t>(bytesPerSample);
  if (w.coded) {
    return w.SendCoded(pcm, static_cast<int32_t>(values / static_cast<size_t>(w.spec.channels)),
                       false, error);
  }
  if (w.enc) {
    w.pending.reserve(w.pending.size() + values);
    for (size_t i = 0; i < values; ++i) {
      const uint8_t* p = pcm + i * static_cast<size_t>(bytesPerSample);
      int32_t v;
      if (bytesPerSample == 1)
        v = (static_cast<int32_t>(p[0]) - 128) * 256;
      else if (bytesPerSample == 2)
        v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
      else
        v = ReadLe24(p);
      w.pending.push_back(v);
    }
    const int32_t frameSize = w.enc->frame_size > 0 ? w.enc->frame_size : 4608;
    const size_t perFrame = static_cast<size_t>(frameSize) * static_cast<size_t>(w.spec.channels);
    while (w.pending.size() >= perFrame)
      if (!w.SendFlacFrame(frameSize, error)) return false;
    return true;
  }
  const uint8_t* data = pcm;
  if (w.kind == Container::Aiff) {
    w.scratch.resize(bytes);
    for (size_t i = 0; i < values; ++i) {
      const uint8_t* p = pcm + i * static_cast<size_t>(bytesPerSample);
      uint8_t* q = w.scratch.data() + i * static_cast<size_t>(bytesPerSample);
      if (bytesPerSample == 1) {
        q[0] = static_cast<uint8_t>(p[0] ^ 0x80);
      } else {
        for (int32_t b = 0; b < bytesPerSample; ++b) q[b] = p[bytesPerSample - 1 - b];
      }
    }
    data = w.scratch.data();
  }
  const int32_t blocks = static_cast<int32_t>(bytes / static_cast<size_t>(w.spec.BlockAlign()));
  if (av_new_packet(w.packet, static_cast<int>(bytes)) < 0) {
    *error = "out of memory";
    return false;
  }
  std::memcpy(w.packet->data, data, bytes);
  w.packet->pts = w.packet->dts = w.pts;
  w.packet->duration = blocks;
  w.packet->stream_index = 0;
  w.pts += blocks;
  w.dataBytes += bytes;
  const int r = av_write_frame(w.fmt, w.packet);
  av_packet_unref(w.packet);
  if (r < 0) {
    *error = w.Failure(r);
    return false;
  }
  return true;
}

// The caller commits the output.
bool FfmpegPcmWriter::Close(std::string* error) {
  FfmpegWriterImpl& w = *impl_;
  if (w.closed) return true;
  w.closed = true;
  if (w.raw) {
    bool ok = std::fflush(w.raw) == 0;
    if (!w.rawIsStdout) ok = std::fclose(w.raw) == 0 && ok;
    w.raw = nullptr;
    if (!ok) {
      *error = w.FailureErrno(errno);
      return false;
    }
    return true;
  }
  if (w.coded && !w.SendCoded(nullptr, 0, true, error)) return false;
  if (w.enc) {
    const size_t left = w.pending.size() / static_cast<size_t>(w.spec.channels);
    if (left > 0 && !w.SendFlacFrame(static_cast<int32_t>(left), error)) return false;
    avcodec_send_frame(w.enc, nullptr);
    if (!w.WritePacketsFromEncoder(error)) return false;
  }
  if (w.headerWritten) {
    const int r = av_write_trailer(w.fmt);
    if (r < 0) {
      *error = w.Failure(r);
      return false;
    }
  }
  if (w.fmt && w.fmt->pb) {
    // A file's data chunk ends on an even byte (W64: on a multiple of 8); on
    // a pipe the muxer cannot go back to pad it.
    if (w.sink && w.kind == Container::Wav && (w.dataBytes & 1) != 0) avio_w8(w.fmt->pb, 0);
    if (w.sink && w.kind == Container::W64) {
      for (int64_t at = avio_tell(w.fmt->pb); (at & 7) != 0; ++at) avio_w8(w.fmt->pb, 0);
    }
    avio_flush(w.fmt->pb);
    const int pending = w.fmt->pb->error;
    const int closed = w.CloseIo();
    const int e = pending < 0 ? pending : closed;
    if (e < 0) {
      *error = w.Failure(e);
      return false;
    }
  }
  if (w.path == "-" && !w.spooled) return true;
  if (w.kind == Container::Flac && (!w.vorbis.empty() || !w.cover.Empty()) &&
      w.output.ToTemporary() &&
      !RewriteFlacTags(w.output.WritePath(), kEncoderName, w.vorbis, w.cover, error)) {
    return false;
  }
  // Only a file of our own can be patched in place (not a pipe or device).
  if (w.kind == Container::W64 && w.output.ToTemporary() &&
      !FixW64DataSize(w.output.WritePath(), w.dataBytes)) {
    *error = w.FailureErrno(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

}  // namespace apehost
