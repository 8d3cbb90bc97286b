// PCM files through FFmpeg's muxers, demuxers and PCM/FLAC codecs. APE data
// is kept away from FFmpeg by whitelists on every input we open.
#include "host/apehost/PcmIo.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

// Takes FFmpeg codes, both its own tags and negated errno values; a plain positive errno has to go
// through std::strerror instead, as FailureErrno does.
std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A plain path must never be taken for a protocol ("a:b.wav", "pipe:...").
std::string FileUrl(const std::string& path) {
  // Descriptor 1 is standard output. PcmWriter::Open does not come here for "-", since it sets up
  // a StdoutSink instead.
  if (path == "-") return "pipe:1";
  return "file:" + path;
}

int32_t ReadLe24(const uint8_t* p) {
  // The three bytes are moved to the top of the word and shifted back arithmetically, which copies
  // bit 23 into the upper byte: FF FF FF becomes 0xFFFFFF00 and then -1, while 00 00 80 becomes
  // -8388608.
  const uint32_t v = p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16);
  return static_cast<int32_t>(v << 8) >> 8;
}

// FFmpeg's W64 muxer counts the chunk's alignment padding in the data size,
// which readers then take for an extra block; store the exact size.
bool FixW64DataSize(const std::string& path, uint64_t dataBytes) {
  static const uint8_t kDataGuid[16] = {'d',  'a',  't',  'a',  0xf3, 0xac, 0xd3, 0x11,
                                        0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};
  // Opened for update, not for writing, so that the finished file is kept and just eight bytes of
  // it change. The muxer must have closed the file first, or its own late writes could undo the
  // patch.
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return false;
  uint8_t head[512] = {};
  const size_t got = std::fread(head, 1, sizeof head, f);
  bool ok = false;
  // The first chunk starts at byte 40, after the 16-byte RIFF GUID, its 8-byte size and the
  // 16-byte WAVE GUID. Chunks are aligned to 8 bytes, so stepping by 8 meets each GUID. A data
  // chunk that does not start within the first 512 bytes is not found, and the function returns
  // false.
  for (size_t i = 40; i + 24 <= got; i += 8) {
    if (std::memcmp(head + i, kDataGuid, 16) != 0) continue;
    // A W64 chunk size includes its own 24-byte header (GUID and size), so 1001 bytes of audio are
    // stored as 1025, without the padding up to the next multiple of 8.
    const uint64_t size = dataBytes + 24;
    uint8_t le[8];
    for (int b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(size >> (8 * b));
    ok = std::fseek(f, static_cast<long>(i + 16), SEEK_SET) == 0 && std::fwrite(le, 1, 8, f) == 8;
    break;
  }
  // fclose comes first in the condition so that the file is closed even when the patch failed; its
  // result counts because buffered bytes may reach the disk only here.
  return std::fclose(f) == 0 && ok;
}

// Standard output through our own AVIO: the header is held back until it is
// whole and then given the sizes a seekable file gets at its end, which a
// pipe cannot.
class StdoutSink {
 public:
  StdoutSink(const std::string& format, uint64_t dataBytes, int64_t samples)
      : format_(format), dataBytes_(dataBytes), samples_(samples) {
    // A negative sample count means the length is unknown, and then the muxer's header goes out as
    // it was written. Only the headers of WAV and FLAC are patched; the other formats pass
    // straight through Take.
    patching_ = samples >= 0 && (format == "wav" || format == "flac");
  }

  // The callback libavformat calls with the opaque pointer given to avio_alloc_context. It has to
  // return the number of bytes taken or a negative code, which the AVIO context then keeps in its
  // error field for CloseIo and Close to find.
  static int Write(void* opaque, uint8_t* data, int size) {
    return static_cast<StdoutSink*>(opaque)->Take(data, static_cast<size_t>(size));
  }

  // Whatever is still held goes out as it is.
  int Flush() {
    // Cleared before writing, so that whatever arrives after a flush goes straight out through
    // Take and stays behind the held bytes in order.
    patching_ = false;
    const bool ok = Out(held_.data(), held_.size());
    held_.clear();
    return ok ? 0 : AVERROR(errno != 0 ? errno : EIO);
  }

 private:
  int Take(const uint8_t* data, size_t size) {
    if (!patching_) return Out(data, size) ? static_cast<int>(size) : AVERROR(errno);
    // Held bytes are reported as taken although nothing has been written yet. A write error can
    // therefore surface calls later, or only in the Flush that CloseIo makes.
    held_.insert(held_.end(), data, data + size);
    // Once patched, the header is left alone while more audio gathers behind it. Until then the
    // search is run again from the start on each call, since the data chunk's header may still be
    // incomplete.
    if (!patched_) patched_ = format_ == "wav" ? PatchWav() : PatchFlac();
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
    // The 12 bytes are "RIFF", the size and "WAVE"; the chunks begin right after them.
    if (held_.size() < 12) return false;
    size_t at = 12;
    while (at + 8 <= held_.size()) {
      const uint32_t size = held_[at + 4] | (held_[at + 5] << 8) | (held_[at + 6] << 16) |
                            (static_cast<uint32_t>(held_[at + 7]) << 24);
      if (std::memcmp(held_.data() + at, "data", 4) == 0) {
        // The RIFF size is the file's length less 8. The data header at offset at takes 8 bytes
        // itself, so the two cancel out: with a bare 16-byte fmt chunk, at is 36, and 1000 bytes
        // of audio give 1036. An odd data length adds its padding byte, the one Close writes.
        const uint64_t riff = at + dataBytes_ + (dataBytes_ & 1);
        // Audio too long for 32 bits is capped at 0xFFFFFFFF, so that the size does not wrap round
        // to a small one.
        PutLe32(held_.data() + at + 4,
                static_cast<uint32_t>(std::min<uint64_t>(dataBytes_, 0xFFFFFFFFu)));
        PutLe32(held_.data() + 4, static_cast<uint32_t>(std::min<uint64_t>(riff, 0xFFFFFFFFu)));
        return true;
      }
      // Chunks start on even offsets: an odd-sized one is followed by a padding byte its size does
      // not count, so size 5 moves on by 8 + 5 + 1 = 14.
      at += 8 + static_cast<size_t>(size) + (size & 1);
    }
    return false;
  }

  // STREAMINFO is the first block: its total sample count, 36 bits from bit
  // 4 of byte 21 on.
  bool PatchFlac() {
    // Byte 26 ends the sample count: 4 bytes of "fLaC", 4 of block header, then STREAMINFO, where
    // the count's last byte is at 13 + 4 = 17, that is, 25 in the stream.
    if (held_.size() < 26) return false;
    const auto total = static_cast<uint64_t>(samples_);
    // The upper half of byte 21 belongs to the bits-per-sample field and must survive; the lower
    // half takes bits 32 to 35 of the count. For 44100 samples (0xAC44) that half is 0 and bytes
    // 22 to 25 become 00 00 AC 44.
    held_[21] = static_cast<uint8_t>((held_[21] & 0xF0) | ((total >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i) held_[22 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
    return true;
  }

  static bool Out(const uint8_t* data, size_t size) {
    // A pipe may accept part of a write, so the loop goes on with the rest; a write interrupted by
    // a signal before it moved anything is simply repeated.
    while (size > 0) {
      const ssize_t n = write(STDOUT_FILENO, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  std::string format_;
  uint64_t dataBytes_;
  int64_t samples_;
  bool patching_ = false;
  bool patched_ = false;
  std::vector<uint8_t> held_;
};

}  // namespace

// Knows the uncoded formats alone: "song.mp3" gives an empty string, as does a path whose last dot
// is in a directory name ("a.b/song"). PcmReader::Open uses it to tell headerless PCM, which
// cannot be probed, by its extension.
std::string OutputFormatForPath(const std::string& path) {
  if (path == "-") return "wav";
  const auto dot = path.find_last_of('.');
  const auto slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  const std::string ext = Lower(path.substr(dot + 1));
  if (ext == "wav" || ext == "wave") return "wav";
  if (ext == "flac") return "flac";
  if (ext == "aiff" || ext == "aif") return "aiff";
  if (ext == "w64") return "w64";
  if (ext == "raw" || ext == "pcm") return "raw";
  return "";
}

namespace {

struct CodedFormat {
  const char* name;
  const char* encoder;
  const char* muxer;
  const char* extension;
  bool lossy;
};

// The encoder is looked up by name because FFmpeg can hold several for one codec. Formats may
// share a muxer: opus and ogg both go into Ogg, m4a and alac both into MP4, which is why the muxer
// alone does not identify the format.
constexpr CodedFormat kCodedFormats[] = {
    {"opus", "libopus", "ogg", "opus", true}, {"mp3", "libmp3lame", "mp3", "mp3", true},
    {"m4a", "aac", "ipod", "m4a", true},      {"ogg", "libvorbis", "ogg", "ogg", true},
    {"alac", "alac", "ipod", "m4a", false},   {"wv", "wavpack", "wv", "wv", false},
};

const CodedFormat* FindCoded(const std::string& name) {
  for (const CodedFormat& f : kCodedFormats) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

bool IsCodedFormat(const std::string& name) { return FindCoded(name) != nullptr; }
bool IsLossyFormat(const std::string& name) {
  const CodedFormat* f = FindCoded(name);
  return f != nullptr && f->lossy;
}
// A name that is not in the coded table is returned unchanged, which fits the uncoded formats
// because their names are their extensions: "alac" gives "m4a", "flac" gives "flac".
std::string FormatExtension(const std::string& name) {
  const CodedFormat* f = FindCoded(name);
  return f != nullptr ? f->extension : name;
}

bool IsKnownOutputFormat(const std::string& name) {
  return name == "wav" || name == "flac" || name == "aiff" || name == "w64" || name == "raw";
}

// ---------------------------------------------------------------------------
// Writer

const char* const kEncoderName = "apehost " APE_VERSION;

// Open leaves this in one of four states, and Write and Close test them in this order: raw set
// (plain stdio), coded set (swr, fifo and enc), enc alone (FLAC, through pending), or none of them
// (PCM packets straight to the muxer). The order matters because a coded format has enc set as
// well.
struct PcmWriter::Impl {
  // Coded formats: the encoder's sample format and rate, reached through
  // swresample, and whole encoder frames gathered in a FIFO.
  bool coded = false;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  // FLAC files: the tags written into the header after the muxer's.
  std::vector<std::pair<std::string, std::string>> vorbis;
  CoverArt cover;
  // The destination; "-" (standard output) has none.
  SafeOutput output;
  PcmSpec spec;
  std::string format;
  FILE* raw = nullptr;
  bool rawIsStdout = false;
  std::unique_ptr<StdoutSink> sink;  // standard output: our own AVIO
  AVFormatContext* fmt = nullptr;
  AVStream* stream = nullptr;
  AVCodecContext* enc = nullptr;  // FLAC only
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // The next packet's or frame's time in blocks. It counts at the encoder's rate for coded
  // formats, which may differ from the source's.
  int64_t pts = 0;
  // Counted only where PCM goes straight to the muxer, which is where Close needs it: for the
  // padding byte of a WAV on a pipe and for the size patched into a W64.
  uint64_t dataBytes = 0;
  std::string path;
  bool headerWritten = false;
  bool closed = false;
  // FLAC: samples waiting for a whole encoder frame, in the encoder's format.
  std::vector<int32_t> pending;
  std::vector<uint8_t> scratch;

  // Whatever was written is dropped with the temporary file (SafeOutput).
  ~Impl() {
    // Each of these FFmpeg calls accepts a null pointer, so an Impl that Open gave up on halfway
    // is torn down the same way as a finished one. raw needs its check, and stdout is not ours to
    // close.
    swr_free(&swr);
    if (fifo) av_audio_fifo_free(fifo);
    if (raw && !rawIsStdout) std::fclose(raw);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&enc);
    if (fmt) {
      // Has to precede avformat_free_context, which does not close pb. The sink is a member and is
      // destroyed only after this body, so flushing into it here still works.
      CloseIo();
      avformat_free_context(fmt);
    }
  }

  // The AVIO of a file, or ours for standard output; 0 or an FFmpeg code.
  int CloseIo() {
    if (!fmt || !fmt->pb) return 0;
    // A file's context was made by avio_open and is closed by its counterpart. The one for
    // standard output was put together by hand, so its buffer and the context are freed separately
    // below.
    if (!sink) return avio_closep(&fmt->pb);
    avio_flush(fmt->pb);
    // The AVIO buffer is emptied into the sink first and the sink into the pipe second; the other
    // way round would put the tail of the audio behind nothing. After an earlier error the held
    // bytes are not sent.
    const int flushed = fmt->pb->error < 0 ? fmt->pb->error : sink->Flush();
    // Freed through the context and not through the pointer Open allocated, because libavformat
    // may have replaced the buffer in the meantime.
    av_freep(&fmt->pb->buffer);
    avio_context_free(&fmt->pb);
    return flushed;
  }

  std::string Shown() const { return path == "-" ? std::string("standard output") : path; }

  // A failed write, from an FFmpeg code (AVERROR(errno) for system errors).
  std::string Failure(int code) const {
    // FFmpeg negates errno values, which are small, while its own codes are tags far below -4096.
    // So -28 gives back errno 28, and AVERROR_INVALIDDATA gives 0, which selects the FFmpeg text
    // instead.
    const int e = code < 0 && code > -4096 ? AVUNERROR(code) : 0;
    return FailureText(e, "cannot write " + Shown() + ": " + AvError(code));
  }
  std::string FailureErrno(int e) const {
    return FailureText(e, "cannot write " + Shown() + ": " + std::strerror(e));
  }
  // Standard output goes through no SafeOutput, which would name no file.
  std::string FailureText(int e, const std::string& otherwise) const {
    if (path != "-") return output.FailureText(e, otherwise);
    return e != 0 ? WriteFailureText(Shown(), e) : otherwise;
  }

  // Empties the encoder after each frame sent. EAGAIN means it wants more input and EOF that it
  // has been drained; both are the normal end of the loop, so the same method serves while writing
  // and at Close.
  bool WritePacketsFromEncoder(std::string* error) {
    for (;;) {
      const int r = avcodec_receive_packet(enc, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        *error = std::string(enc->codec->name) + " encoder failed: " + AvError(r);
        return false;
      }
      // The encoder counts in 1/rate, but avformat_write_header may have changed the stream's time
      // base, so the timestamps are converted from one to the other.
      av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
      packet->stream_index = 0;
      // This call takes over the packet's data and leaves the packet blank, on failure too, so it
      // needs no unref before the next receive.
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
    // An upper bound on what the converter can return, including samples it still holds from
    // earlier calls. From 44100 to 48000 Hz, 4410 blocks become about 4800, so the input count
    // would be too small a buffer.
    const int room = swr_get_out_samples(swr, pcm != nullptr ? blocks : 0);
    if (room > 0) {
      uint8_t** converted = nullptr;
      if (av_samples_alloc_array_and_samples(&converted, nullptr, enc->ch_layout.nb_channels, room,
                                             enc->sample_fmt, 0) < 0) {
        *error = "out of memory";
        return false;
      }
      const uint8_t* inputs[1] = {in};
      // A null input tells swresample to hand out what its resampling filter still holds. That
      // ends the stream, so it belongs to the last call, the one made by Close.
      const int got = swr_convert(swr, converted, room, pcm != nullptr ? inputs : nullptr,
                                  pcm != nullptr ? blocks : 0);
      const int stored =
          got > 0 ? av_audio_fifo_write(fifo, reinterpret_cast<void**>(converted), got) : 0;
      // The samples share one allocation that starts at converted[0], and the pointer array is a
      // second one. Both go before the results are checked, so the error return leaks nothing.
      av_freep(&converted[0]);
      av_freep(&converted);
      if (got < 0 || stored < got) {
        *error = "cannot convert the audio for the " + std::string(enc->codec->name) + " encoder";
        return false;
      }
    }
    const bool variable = (enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
    // Encoders that set no frame size take any length; they get chunks of 4096.
    const int frameSize = enc->frame_size > 0 ? enc->frame_size : 4096;
    // Only whole frames leave the FIFO until the last call. With frames of 1152 and 2500 samples
    // queued, two frames go out and 196 samples wait for the next Write.
    while (av_audio_fifo_size(fifo) >= frameSize || (last && av_audio_fifo_size(fifo) > 0)) {
      const int samples = std::min(av_audio_fifo_size(fifo), frameSize);
      const bool small = (enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
      // A short frame happens only at the end. With 40 samples left for an encoder with frames of
      // 960, nb_samples stays 40 if the encoder declares that it takes such a frame, and is 960
      // otherwise, 920 of them silence.
      frame->nb_samples = samples < frameSize && !variable && !small ? frameSize : samples;
      frame->format = enc->sample_fmt;
      av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
      frame->sample_rate = enc->sample_rate;
      // New buffers are taken for each frame, because the encoder may keep a reference to the
      // previous one after avcodec_send_frame returns; the unref below only drops ours.
      if (av_frame_get_buffer(frame, 0) < 0) {
        *error = "out of memory";
        return false;
      }
      // A last frame the encoder takes only whole is filled with silence.
      av_samples_set_silence(frame->data, 0, frame->nb_samples, enc->ch_layout.nb_channels,
                             enc->sample_fmt);
      // Must come after the silence: it overwrites the first samples of the buffer and leaves the
      // silent rest of a padded frame in place.
      av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), samples);
      frame->pts = pts;
      // Advances by the length sent, padding included, so timestamps stay contiguous for the
      // encoder.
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

  // Sends the first samples blocks of pending as one frame. The caller makes sure that pending
  // holds them: Write passes a full frame, Close the shorter rest, which FLAC allows only as the
  // last frame.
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
    // Open chose the sample format by width: S16 for 8- and 16-bit sources, whose values Write has
    // already brought to 16 bits, and S32 for 24-bit ones. Both are interleaved, so data[0] holds
    // all channels.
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
    // Removed only once the encoder has taken the frame; what remains starts on a block boundary
    // because whole blocks were taken.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(values));
    return WritePacketsFromEncoder(error);
  }
};

PcmWriter::~PcmWriter() = default;

// Everything is stored in Impl as soon as it exists, so a failing return releases it through the
// destructor. The order is fixed by FFmpeg: the encoder is opened before its parameters are copied
// to the stream, tags and the picture stream come before the header, and the picture's packet
// after it.
std::unique_ptr<PcmWriter> PcmWriter::Open(const std::string& path, const std::string& format,
                                           const PcmSpec& spec, const Metadata& metadata,
                                           std::string* error, std::string* warning,
                                           int64_t expectedBlocks, const CoverArt* cover,
                                           const EncodeSettings* settings) {
  std::unique_ptr<PcmWriter> writer(new PcmWriter());
  writer->impl_ = std::make_unique<Impl>();
  Impl& w = *writer->impl_;
  w.spec = spec;
  w.format = format;
  w.path = path;
  // BlockAlign and the sample loops of Write divide by and multiply with these values, so a zero
  // channel count or an odd width must not get past this point.
  if (spec.channels < 1 || spec.channels > 8 || spec.sampleRate <= 0 ||
      (spec.bitsPerSample != 8 && spec.bitsPerSample != 16 && spec.bitsPerSample != 24)) {
    *error = "unsupported PCM format";
    return nullptr;
  }
  if (path != "-" && !w.output.Begin(path, error)) return nullptr;
  // What is opened from here on is the path SafeOutput gives, while w.path stays the one the user
  // named and the one messages show. Nothing counts as finished until Close calls Commit.
  const std::string& target = path == "-" ? path : w.output.WritePath();
  if (format == "raw") {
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
    // Raw output has no header, so no FFmpeg object is created; Write and Close look at w.raw
    // before anything else.
    return writer;
  }

  // WAV counts its sizes in 32 bits: longer audio goes into RF64 (the same
  // chunks with 64-bit sizes), which a pipe cannot carry (its sizes come
  // first and are patched at the end).
  const uint64_t expectedBytes = expectedBlocks > 0 ? static_cast<uint64_t>(expectedBlocks) *
                                                          static_cast<uint64_t>(spec.BlockAlign())
                                                    : 0;
  // At 4 bytes a block (16-bit stereo), 1073479679 blocks still fit a plain WAV and one more
  // selects RF64. An unknown length makes expectedBytes 0 and so stays with plain WAV.
  const bool rf64 = format == "wav" && expectedBytes > kWavDataLimit;
  if (rf64 && path == "-") {
    *error =
        "more than 4 GiB of audio does not fit a WAV stream on a pipe; write a file "
        "(RF64) or use --format flac or w64";
    return nullptr;
  }
  const CodedFormat* coded = FindCoded(format);
  const char* muxer = coded != nullptr   ? coded->muxer
                      : format == "wav"  ? "wav"
                      : format == "w64"  ? "w64"
                      : format == "aiff" ? "aiff"
                      : format == "flac" ? "flac"
                                         : nullptr;
  if (!muxer) {
    *error = "unknown output format '" + format + "'";
    return nullptr;
  }
  int r = avformat_alloc_output_context2(&w.fmt, nullptr, muxer, nullptr);
  if (r < 0 || !w.fmt) {
    *error = std::string("FFmpeg has no ") + muxer + " muxer";
    return nullptr;
  }
  // The audio stream is created first and therefore has index 0, the number that the packets are
  // given in Write and WritePacketsFromEncoder; a picture stream must be added after it.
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
               format + " cannot be written";
      return nullptr;
    }
    w.coded = true;
    w.enc = avcodec_alloc_context3(codec);
    // The sample format nearest the source's width, else the first offered.
    AVSampleFormat chosen = AV_SAMPLE_FMT_NONE;
    // In order of preference: the outer loop walks this list and the first match is kept. An
    // encoder offering only S16 and FLT gets S16 from a 16-bit source and FLT from a 24-bit one,
    // which S16 would cut down.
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
      // The resulting rate may differ from spec.sampleRate; the converter set up below bridges the
      // two, and frame times are counted at this rate.
      rate = best != 0 ? best : codec->supported_samplerates[0];
    }
    w.enc->sample_rate = rate;
    av_channel_layout_default(&w.enc->ch_layout, spec.channels);
    // One tick per sample at the encoder's rate, so that pts can simply be a running count of
    // samples.
    w.enc->time_base = AVRational{1, rate};
    if (settings != nullptr && settings->bitrate > 0)
      w.enc->bit_rate = static_cast<int64_t>(settings->bitrate) * 1000;
    if (settings != nullptr && settings->quality >= 0) {
      w.enc->flags |= AV_CODEC_FLAG_QSCALE;
      // FFmpeg takes the quality scaled by its lambda factor of 118: a quality of 2 is handed over
      // as 236. The flag makes the encoder use it in place of a bit rate.
      w.enc->global_quality = static_cast<int>(settings->quality * FF_QP2LAMBDA);
    }
    // Containers such as MP4 store the codec's setup data once in their own header. The flag must
    // be set before avcodec_open2, so that the encoder leaves that data in its context, from where
    // it is copied to the stream.
    if (w.fmt->oformat->flags & AVFMT_GLOBALHEADER) w.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(w.enc, codec, nullptr);
    if (r < 0) {
      *error = "cannot start the " + std::string(coded->encoder) + " encoder: " + AvError(r);
      return nullptr;
    }
    avcodec_parameters_from_context(par, w.enc);
    w.stream->time_base = w.enc->time_base;
    // The layout in which SendCoded delivers samples: 8- and 16-bit data exactly as Write receives
    // them, 24-bit data already widened to 32 bits. The two places have to agree.
    const AVSampleFormat input = spec.bitsPerSample == 8    ? AV_SAMPLE_FMT_U8
                                 : spec.bitsPerSample == 16 ? AV_SAMPLE_FMT_S16
                                                            : AV_SAMPLE_FMT_S32;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, spec.channels);
    // The arguments give the output side first (layout, format, rate), then the input side.
    if (swr_alloc_set_opts2(&w.swr, &w.enc->ch_layout, w.enc->sample_fmt, rate, &layout, input,
                            spec.sampleRate, 0, nullptr) < 0 ||
        swr_init(w.swr) < 0) {
      *error = "cannot convert audio for the " + std::string(coded->encoder) + " encoder";
      return nullptr;
    }
    // 16384 samples is only the starting size; av_audio_fifo_write enlarges the FIFO when more
    // arrive.
    w.fifo = av_audio_fifo_alloc(w.enc->sample_fmt, spec.channels, 1 << 14);
    if (!w.fifo) {
      *error = "out of memory";
      return nullptr;
    }
  } else if (format == "flac") {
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
      // FFmpeg's FLAC encoder has no 8-bit input, so such audio is widened; Write does the
      // scaling.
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
    // AIFF stores signed big-endian samples and WAV and W64 little-endian ones, with 8 bits
    // unsigned. Write converts to whatever is chosen here, since PCM packets go to the muxer as
    // raw bytes.
    const bool aiff = format == "aiff";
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
  // Each format by its own convention; the program that wrote the file is ours.
  Metadata tags;
  for (const auto& [key, value] : metadata.tags) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The source's encoder tag is dropped in any spelling of its case, because ours is added below
    // and a second one would contradict it.
    if (lower != "encoder") tags.tags.emplace_back(key, value);
  }
  tags.tags.emplace_back("encoder", kEncoderName);
  if (format == "flac") {
    w.vorbis = VorbisComments(tags);
    if (cover != nullptr) w.cover = *cover;
    // With a temporary file the tags wait until Close, which rewrites the header through
    // RewriteFlacTags. Where the output is a pipe or the destination itself, they must be in the
    // muxer's metadata now, and the cover is left out.
    if (path == "-" || !w.output.ToTemporary()) {
      // Nothing can be patched: the muxer writes the comments (and its vendor).
      for (const auto& [key, value] : w.vorbis)
        av_dict_set(&w.fmt->metadata, key.c_str(), value.c_str(), AV_DICT_MULTIKEY);
      w.vorbis.clear();
      w.cover = CoverArt{};
    } else {
      // Room for the comments and the picture written at Close.
      size_t room = 8192 + w.cover.data.size() + w.cover.mime.size() + 64;
      for (const auto& [key, value] : w.vorbis) room += key.size() + value.size() + 8;
      // A metadata block's length has 24 bits, hence the cap. A JPEG cover of 100000 bytes asks
      // for 8192 + 100000 + 10 + 64 = 108266 bytes, plus the comments; with that room the later
      // rewrite need not move the audio.
      w.fmt->metadata_header_padding = static_cast<int>(std::min<size_t>(room, 0xFFFFFF));
      w.fmt->flags |= AVFMT_FLAG_BITEXACT;
    }
  } else if (format == "ogg" || format == "opus") {
    // Vorbis comments, the cover as METADATA_BLOCK_PICTURE.
    for (const auto& [key, value] : VorbisComments(tags))
      av_dict_set(&w.fmt->metadata, key.c_str(), value.c_str(), AV_DICT_MULTIKEY);
    if (cover != nullptr && !cover->Empty()) {
      const std::string block = FlacPictureBlock(*cover);
      std::string text(AV_BASE64_SIZE(block.size()), '\0');
      av_base64_encode(text.data(), static_cast<int>(text.size()),
                       reinterpret_cast<const uint8_t*>(block.data()),
                       static_cast<int>(block.size()));
      // AV_BASE64_SIZE counts the terminating zero too: 10 bytes give a size of 17 for 16
      // characters. The string is cut to the text alone.
      text.resize(std::strlen(text.c_str()));
      av_dict_set(&w.fmt->metadata, "METADATA_BLOCK_PICTURE", text.c_str(), AV_DICT_MULTIKEY);
    }
    w.fmt->flags |= AVFMT_FLAG_BITEXACT;
  } else {
    for (const auto& [key, value] : tags.tags) {
      // AIFF's AUTH chunk is the artist.
      const std::string name = format == "aiff" && key == "artist" ? "author" : key;
      // The list ends with our own encoder entry, so a size of 1 means the source had no tags. A
      // WAV then gets no metadata; with other tags present the encoder entry goes in beside them.
      if (format != "wav" || key != "encoder" || tags.tags.size() > 1)
        av_dict_set(&w.fmt->metadata, name.c_str(), value.c_str(), 0);
    }
  }
  // MP3 (APIC) and MP4 (covr) take the cover as a picture stream.
  AVStream* picture = nullptr;
  if ((format == "mp3" || format == "m4a" || format == "alac") && cover != nullptr &&
      !cover->Empty()) {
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
    // Offset of the width in a PICTURE block: type (4), MIME length (4), the MIME type,
    // description length (4). This holds for an empty description. For "image/png" the width is at
    // 21 and the height at 25.
    const size_t at = 12 + cover->mime.size();
    auto be32 = [&](size_t from) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(block[from + i]);
      // Kept within 16 bits, and the callers below raise 0 to 1, so an unknown size still gives
      // the muxer a nonzero one.
      return static_cast<int>(std::min<uint32_t>(v, 65535));
    };
    picture->codecpar->width = std::max(1, be32(at));
    picture->codecpar->height = std::max(1, be32(at + 4));
    av_dict_set(&picture->metadata, "comment", "Cover (front)", 0);
    std::memcpy(picture->attached_pic.data, cover->data.data(), cover->data.size());
    picture->attached_pic.stream_index = picture->index;
    picture->attached_pic.flags |= AV_PKT_FLAG_KEY;
  }
  // A WAV says nothing of its writer: a LIST chunk of that alone only makes
  // flac warn of a chunk it skips.
  // The coded formats name us, not the framework.
  if (format == "wav" || coded != nullptr) w.fmt->flags |= AVFMT_FLAG_BITEXACT;

  if (path == "-") {
    const int64_t samples = expectedBlocks;
    const uint64_t dataBytes =
        samples > 0 ? static_cast<uint64_t>(samples) * static_cast<uint64_t>(spec.BlockAlign()) : 0;
    w.sink = std::make_unique<StdoutSink>(format, dataBytes, samples);
    constexpr int kBufferBytes = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    // The sink is the opaque pointer, so it must live as long as pb. No seek callback is given:
    // the muxer sees a stream it cannot go back in, and the sink has to correct the header
    // instead.
    w.fmt->pb = buffer ? avio_alloc_context(buffer, kBufferBytes, 1, w.sink.get(), nullptr,
                                            &StdoutSink::Write, nullptr)
                       : nullptr;
    if (!w.fmt->pb) {
      // The context takes over the buffer only when it was created; on failure the buffer is still
      // ours. av_free accepts null for the case that the first allocation failed.
      av_free(buffer);
      *error = "out of memory";
      return nullptr;
    }
    // Tells libavformat that pb belongs to the caller, so it leaves closing to CloseIo.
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
    // "auto" lets the muxer reserve room for the 64-bit sizes and settle on RF64 at the end, when
    // the real length is known, not merely the expected one.
    av_dict_set(&muxerOptions, "rf64", "auto", 0);
    if (warning) *warning = "more than 4 GiB of audio: written as RF64 (WAV with 64-bit sizes)";
  }
  r = avformat_write_header(w.fmt, &muxerOptions);
  // avformat_write_header leaves the options it did not use in the dictionary, so it is freed on
  // success and failure alike.
  av_dict_free(&muxerOptions);
  if (r < 0) {
    *error = w.Failure(r);
    return nullptr;
  }
  w.headerWritten = true;
  if (picture != nullptr) {
    // av_write_frame leaves the packet to the caller, so a copy is sent and freed while the stream
    // keeps its own. The cover goes before any audio because MP3 holds it in the tag at the front
    // of the file.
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

// pcm is interleaved little-endian in the shape given to Open and should hold whole blocks,
// because block counts are rounded down. Encoded formats may keep part of it back until a frame is
// full, so an error can belong to audio from an earlier call.
bool PcmWriter::Write(const uint8_t* pcm, size_t bytes, std::string* error) {
  Impl& w = *impl_;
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
    // pending counts single samples, not blocks. In stereo with frames of 4608, a frame takes 9216
    // values, so 10000 pending values send one frame and leave 784.
    const size_t perFrame = static_cast<size_t>(frameSize) * static_cast<size_t>(w.spec.channels);
    while (w.pending.size() >= perFrame)
      if (!w.SendFlacFrame(frameSize, error)) return false;
    return true;
  }
  const uint8_t* data = pcm;
  if (w.format == "aiff") {
    w.scratch.resize(bytes);
    for (size_t i = 0; i < values; ++i) {
      const uint8_t* p = pcm + i * static_cast<size_t>(bytesPerSample);
      uint8_t* q = w.scratch.data() + i * static_cast<size_t>(bytesPerSample);
      if (bytesPerSample == 1) {
        // Flipping the top bit turns unsigned into signed: 0x80, which is silence, becomes 0x00,
        // and 0xFF becomes 0x7F.
        q[0] = static_cast<uint8_t>(p[0] ^ 0x80);
      } else {
        // Reverses each sample's bytes for big-endian storage: 56 34 12 becomes 12 34 56. The work
        // is done in scratch because the caller's buffer is const.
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
  // The packet owns its own copy, so neither the caller's buffer nor scratch has to outlive this
  // call.
  std::memcpy(w.packet->data, data, bytes);
  w.packet->pts = w.packet->dts = w.pts;
  w.packet->duration = blocks;
  w.packet->stream_index = 0;
  w.pts += blocks;
  w.dataBytes += bytes;
  // Unlike av_interleaved_write_frame, this call does not take the packet over, so it is released
  // here whether the write succeeded or not.
  const int r = av_write_frame(w.fmt, w.packet);
  av_packet_unref(w.packet);
  if (r < 0) {
    *error = w.Failure(r);
    return false;
  }
  return true;
}

// Finishes in a fixed order: the samples held back, the encoder's last packets, the trailer, the
// AVIO, then patches to the closed file, and Commit last. A failing step returns before Commit, so
// an incomplete file is not put in place.
bool PcmWriter::Close(std::string* error) {
  Impl& w = *impl_;
  if (w.closed) return true;
  // Set before the work begins, so a repeated call does nothing; the first call's result is the
  // one that tells whether the output is good.
  w.closed = true;
  if (w.raw) {
    bool ok = std::fflush(w.raw) == 0;
    // fclose stands first in the condition so that the file is closed even after a failed flush.
    // Clearing raw keeps the destructor from closing it a second time.
    if (!w.rawIsStdout) ok = std::fclose(w.raw) == 0 && ok;
    w.raw = nullptr;
    if (!ok) {
      *error = w.FailureErrno(errno);
      return false;
    }
    return w.path == "-" || w.output.Commit(error);
  }
  if (w.coded && !w.SendCoded(nullptr, 0, true, error)) return false;
  if (w.enc) {
    const size_t left = w.pending.size() / static_cast<size_t>(w.spec.channels);
    if (left > 0 && !w.SendFlacFrame(static_cast<int32_t>(left), error)) return false;
    // A null frame starts draining: the encoder then gives out the packets it delayed, and the
    // receive loop ends with EOF. Coded formats pass here too, with pending empty, after SendCoded
    // has sent their rest.
    avcodec_send_frame(w.enc, nullptr);
    if (!w.WritePacketsFromEncoder(error)) return false;
  }
  if (w.headerWritten) {
    // Must follow the last packet. On a file the muxer goes back here to fill in the sizes it
    // could not know when it wrote the header.
    const int r = av_write_trailer(w.fmt);
    if (r < 0) {
      *error = w.Failure(r);
      return false;
    }
  }
  if (w.fmt && w.fmt->pb) {
    // A file's data chunk ends on an even byte; on a pipe the muxer cannot
    // go back to pad it.
    if (w.sink && w.format == "wav" && (w.dataBytes & 1) != 0) avio_w8(w.fmt->pb, 0);
    avio_flush(w.fmt->pb);
    // Read before CloseIo frees the context. The AVIO keeps an earlier write error, which is
    // reported in preference to one from closing, while CloseIo runs in either case.
    const int pending = w.fmt->pb->error;
    const int closed = w.CloseIo();
    const int e = pending < 0 ? pending : closed;
    if (e < 0) {
      *error = w.Failure(e);
      return false;
    }
  }
  if (w.path == "-") return true;
  // Done after CloseIo, since it works on the file by its path. The padding reserved in Open gives
  // the comments and the cover their place.
  if (w.format == "flac" && (!w.vorbis.empty() || !w.cover.Empty()) && w.output.ToTemporary() &&
      !RewriteFlacTags(w.output.WritePath(), kEncoderName, w.vorbis, w.cover, error)) {
    return false;
  }
  // Only a file of our own can be patched in place (not a pipe or device).
  if (w.format == "w64" && w.output.ToTemporary() &&
      !FixW64DataSize(w.output.WritePath(), w.dataBytes)) {
    *error = w.FailureErrno(errno != 0 ? errno : EIO);
    return false;
  }
  return w.output.Commit(error);
}

// ---------------------------------------------------------------------------
// Reader

struct PcmReader::Impl {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int streamIndex = -1;
  CoverArt cover;
  PcmSpec spec;
  int64_t totalBlocks = -1;
  Metadata tags;
  // draining: the demuxer is at its end and the decoder has been told so. finished: the decoder
  // has nothing left either. Frames can still come between the two.
  bool draining = false;
  bool finished = false;
  int shift = 0;  // right shift from FFmpeg's 32-bit samples to the width

  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }

  void AppendFrame(std::vector<uint8_t>& out) {
    const int channels = spec.channels;
    const int n = frame->nb_samples;
    const auto f = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(f);
    const AVSampleFormat packed = av_get_packed_sample_fmt(f);
    const int bytesPerSample = spec.bitsPerSample / 8;
    const size_t start = out.size();
    // Grown once for the whole frame and then filled through q; existing contents of out stay in
    // front, which lets Read gather several frames.
    out.resize(start + static_cast<size_t>(n) * static_cast<size_t>(channels * bytesPerSample));
    uint8_t* q = out.data() + start;
    // Interleaved samples already in the output's form (8-bit unsigned,
    // 16-bit little-endian) are copied as they are, and 24-bit ones narrowed
    // from FFmpeg's 32-bit form in one plain loop: a WAV source is read at
    // the speed of memory.
    if (!planar && std::endian::native == std::endian::little) {
      const uint8_t* p = frame->extended_data[0];
      const size_t values = static_cast<size_t>(n) * static_cast<size_t>(channels);
      if ((packed == AV_SAMPLE_FMT_S16 && bytesPerSample == 2) ||
          (packed == AV_SAMPLE_FMT_U8 && bytesPerSample == 1)) {
        std::memcpy(q, p, values * static_cast<size_t>(bytesPerSample));
        return;
      }
      if (packed == AV_SAMPLE_FMT_S32 && bytesPerSample == 3) {
        const auto* wide = reinterpret_cast<const int32_t*>(p);
        for (size_t i = 0; i < values; ++i, q += 3) {
          const int32_t v = wide[i] >> shift;
          q[0] = static_cast<uint8_t>(v);
          q[1] = static_cast<uint8_t>(v >> 8);
          q[2] = static_cast<uint8_t>(v >> 16);
        }
        return;
      }
    }
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < channels; ++c) {
        // Planar audio has one plane per channel, indexed by block; packed audio has one plane
        // with the channels side by side. Block 5 of the right channel is index 5 of plane 1, or
        // index 5 * 2 + 1 = 11 of plane 0.
        const int index = planar ? i : i * channels + c;
        const uint8_t* plane = frame->extended_data[planar ? c : 0];
        int32_t v = 0;
        switch (packed) {
          case AV_SAMPLE_FMT_U8:
            // Brought to signed form like the other widths; the 8-bit output below adds the 128
            // again.
            v = static_cast<int32_t>(plane[index]) - 128;
            break;
          case AV_SAMPLE_FMT_S16:
            v = reinterpret_cast<const int16_t*>(plane)[index];
            break;
          case AV_SAMPLE_FMT_S32:
            v = reinterpret_cast<const int32_t*>(plane)[index] >> shift;
            break;
          default:
            break;
        }
        if (bytesPerSample == 1) {
          *q++ = static_cast<uint8_t>(v + 128);
        } else if (bytesPerSample == 2) {
          *q++ = static_cast<uint8_t>(v);
          *q++ = static_cast<uint8_t>(v >> 8);
        } else {
          *q++ = static_cast<uint8_t>(v);
          *q++ = static_cast<uint8_t>(v >> 8);
          *q++ = static_cast<uint8_t>(v >> 16);
        }
      }
    }
  }
};

PcmReader::~PcmReader() = default;

// Tells APE by content, whatever the file is called. A file that cannot be opened gives false, and
// the reader's own open then reports why.
bool LooksLikeApe(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t head[10] = {};
  const size_t got = std::fread(head, 1, sizeof head, f);
  long offset = 0;
  if (got == 10 && std::memcmp(head, "ID3", 3) == 0) {
    // ID3v2 writes its size in four bytes of 7 bits each: 00 00 02 01 is 2 * 128 + 1 = 257. The
    // size leaves out the 10-byte header, and a footer, flagged by 0x10, adds 10 more, so the tag
    // ends at 267 or 277.
    const long size = ((head[6] & 0x7F) << 21) | ((head[7] & 0x7F) << 14) |
                      ((head[8] & 0x7F) << 7) | (head[9] & 0x7F);
    offset = size + ((head[5] & 0x10) ? 20 : 10);
    // Zero bytes after the tag are padding and are skipped before the signature is looked for.
    std::fseek(f, offset, SEEK_SET);
    int c;
    while ((c = std::fgetc(f)) == 0) ++offset;
  }
  uint8_t magic[4] = {};
  std::fseek(f, offset, SEEK_SET);
  const bool ape = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "MAC ", 4) == 0;
  std::fclose(f);
  return ape;
}

std::unique_ptr<PcmReader> PcmReader::Open(const std::string& path, const std::string& formatName,
                                           const PcmSpec* rawSpec, std::string* error) {
  // Checked before FFmpeg sees the file, so the user is pointed to the right command and not told
  // merely that the format is unknown.
  if (LooksLikeApe(path)) {
    *error = path + " is an APE file; decode it with 'apehost decode'";
    return nullptr;
  }
  std::unique_ptr<PcmReader> reader(new PcmReader());
  reader->impl_ = std::make_unique<Impl>();
  Impl& r = *reader->impl_;
  std::string name = Lower(formatName);
  if (name.empty()) {
    const std::string byExt = OutputFormatForPath(path);
    // Only raw is taken from the extension, because it has no header to probe. For the rest name
    // stays empty, input stays null, and the content decides.
    if (byExt == "raw") name = "raw";
  }
  AVDictionary* options = nullptr;
  const AVInputFormat* input = nullptr;
  if (name == "raw") {
    if (!rawSpec || rawSpec->sampleRate <= 0 || rawSpec->channels <= 0) {
      *error = "raw PCM input needs --rate, --channels and --bits";
      return nullptr;
    }
    const char* demuxer = rawSpec->bitsPerSample == 8    ? "u8"
                          : rawSpec->bitsPerSample == 16 ? "s16le"
                          : rawSpec->bitsPerSample == 24 ? "s24le"
                                                         : nullptr;
    if (!demuxer) {
      *error = "raw PCM input must be 8, 16 or 24 bits";
      return nullptr;
    }
    input = av_find_input_format(demuxer);
    av_dict_set_int(&options, "sample_rate", rawSpec->sampleRate, 0);
    av_dict_set_int(&options, "ch_layout", 0, 0);
    char layout[32];
    // The "C" form gives a bare channel count without naming speakers: two channels give "2C".
    std::snprintf(layout, sizeof layout, "%dC", rawSpec->channels);
    av_dict_set(&options, "ch_layout", layout, 0);
  } else if (!name.empty()) {
    input = av_find_input_format(name.c_str());
    // FFmpeg knows far more formats than are allowed here, so finding a demuxer by that name is
    // not enough.
    if (!input || (name != "wav" && name != "w64" && name != "aiff" && name != "flac")) {
      *error = "unsupported input format '" + name + "' (wav, aiff, flac, w64 or raw)";
      av_dict_free(&options);
      return nullptr;
    }
  }
  // Only these demuxers and decoders may ever see the input.
  av_dict_set(&options, "format_whitelist", "wav,w64,aiff,flac,u8,s16le,s24le", 0);
  av_dict_set(&options, "codec_whitelist",
              "pcm_u8,pcm_s8,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,flac", 0);
  int e = avformat_open_input(&r.fmt, FileUrl(path).c_str(), input, &options);
  // Frees whatever options the demuxer did not use; the call has already released r.fmt if it
  // failed.
  av_dict_free(&options);
  if (e < 0) {
    // No demuxer on the whitelist claimed the data: say what it is not.
    const bool unknown = e == AVERROR(EINVAL) || e == AVERROR_INVALIDDATA;
    *error = "cannot read " + path + ": " +
             (unknown ? std::string("it is not a WAV, AIFF, FLAC or W64 file") : AvError(e));
    return nullptr;
  }
  e = avformat_find_stream_info(r.fmt, nullptr);
  if (e < 0) {
    *error = "cannot read " + path + ": " + AvError(e);
    return nullptr;
  }
  r.streamIndex = av_find_best_stream(r.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (r.streamIndex < 0) {
    *error = path + " holds no audio";
    return nullptr;
  }
  AVStream* st = r.fmt->streams[r.streamIndex];
  AVCodecParameters* par = st->codecpar;
  int bits = 0;
  switch (par->codec_id) {
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S8:
      bits = 8;
      break;
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
      bits = 16;
      break;
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
      bits = 24;
      break;
    case AV_CODEC_ID_FLAC:
      // FLAC's coded width is a property of the stream, not of the codec, so 20-bit audio, say,
      // shows up here and is refused below by its number. A codec not listed keeps 0 and is
      // refused by name.
      bits = par->bits_per_raw_sample;
      break;
    default:
      break;
  }
  if (bits != 8 && bits != 16 && bits != 24) {
    *error =
        path + ": only 8-, 16- and 24-bit integer PCM can be stored exactly (this is " +
        (bits > 0 ? std::to_string(bits) + "-bit" : std::string(avcodec_get_name(par->codec_id))) +
        "); convert it first";
    return nullptr;
  }
  if (par->ch_layout.nb_channels < 1 || par->ch_layout.nb_channels > 2) {
    *error = path + ": APE holds one or two channels; this file has " +
             std::to_string(par->ch_layout.nb_channels);
    return nullptr;
  }
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  r.dec = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!r.dec || avcodec_parameters_to_context(r.dec, par) < 0 ||
      avcodec_open2(r.dec, codec, nullptr) < 0) {
    *error = "cannot decode " + path;
    return nullptr;
  }
  r.spec.sampleRate = par->sample_rate;
  r.spec.channels = par->ch_layout.nb_channels;
  r.spec.bitsPerSample = bits;
  // FFmpeg left-justifies 24-bit samples in 32 bits, so the shift is 32 - 24 = 8: 0x12345600
  // becomes 0x123456 in AppendFrame.
  r.shift = 32 - (bits == 8 ? 32 : bits);
  // Without a duration totalBlocks keeps its -1, which stands for an unknown length.
  if (st->duration > 0 && st->time_base.num > 0)
    r.totalBlocks = av_rescale_q(st->duration, st->time_base, AVRational{1, par->sample_rate});
  const AVDictionaryEntry* tag = nullptr;
  while ((tag = av_dict_get(r.fmt->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)))
    r.tags.tags.emplace_back(tag->key, tag->value);
  // A picture is a stream of its own; the front cover (else the first) is kept.
  for (unsigned i = 0; i < r.fmt->nb_streams; ++i) {
    const AVStream* picture = r.fmt->streams[i];
    if ((picture->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 ||
        picture->attached_pic.size <= 0)
      continue;
    const AVDictionaryEntry* kind = av_dict_get(picture->metadata, "comment", nullptr, 0);
    const bool front = kind != nullptr && std::strcmp(kind->value, "Cover (front)") == 0;
    // The first usable picture is kept until a front cover turns up: with a back cover in the
    // first stream and the front one in the second, the second replaces the first and ends the
    // search. Data whose type PictureMime does not recognise changes nothing.
    if (!r.cover.Empty() && !front) continue;
    std::string data(reinterpret_cast<const char*>(picture->attached_pic.data),
                     static_cast<size_t>(picture->attached_pic.size));
    const std::string mime = PictureMime(data);
    if (!mime.empty()) r.cover = CoverArt{mime, std::move(data)};
    if (front) break;
  }
  r.packet = av_packet_alloc();
  r.frame = av_frame_alloc();
  return reader;
}

const PcmSpec& PcmReader::Spec() const { return impl_->spec; }
int64_t PcmReader::TotalBlocks() const { return impl_->totalBlocks; }
const Metadata& PcmReader::Tags() const { return impl_->tags; }
const CoverArt& PcmReader::Cover() const { return impl_->cover; }

// Appends to out without clearing it, in whole decoded frames, so it can pass maxBlocks: with
// frames of 1000 blocks and a limit of 1500, it returns 2000. finished is set only when the
// decoder reports its end, so the last call may add nothing.
bool PcmReader::Read(std::vector<uint8_t>& out, int32_t maxBlocks, bool* finished,
                     std::string* error) {
  Impl& r = *impl_;
  *finished = r.finished;
  const size_t limit =
      out.size() + static_cast<size_t>(maxBlocks) * static_cast<size_t>(r.spec.BlockAlign());
  while (!r.finished && out.size() < limit) {
    // Asked first, before any packet is read, because one packet may yield several frames; EAGAIN
    // is the sign that the decoder needs another.
    const int got = avcodec_receive_frame(r.dec, r.frame);
    if (got == 0) {
      r.AppendFrame(out);
      av_frame_unref(r.frame);
      continue;
    }
    if (got == AVERROR_EOF) {
      r.finished = true;
      break;
    }
    if (got != AVERROR(EAGAIN)) {
      *error = "decoding failed: " + AvError(got);
      return false;
    }
    if (r.draining) {
      r.finished = true;
      break;
    }
    const int e = av_read_frame(r.fmt, r.packet);
    if (e == AVERROR_EOF) {
      r.draining = true;
      // The null packet puts the decoder into draining, so that frames it still holds come out
      // through the receive above before EOF ends the loop.
      avcodec_send_packet(r.dec, nullptr);
      continue;
    }
    if (e < 0) {
      *error = "reading failed: " + AvError(e);
      return false;
    }
    // Packets of other streams, such as an embedded picture, are read and dropped.
    if (r.packet->stream_index == r.streamIndex) {
      const int s = avcodec_send_packet(r.dec, r.packet);
      if (s < 0 && s != AVERROR(EAGAIN)) {
        av_packet_unref(r.packet);
        *error = "decoding failed: " + AvError(s);
        return false;
      }
    }
    av_packet_unref(r.packet);
  }
  *finished = r.finished;
  return true;
}

}  // namespace apehost
