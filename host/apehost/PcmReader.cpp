// PCM sources through FFmpeg's demuxers and PCM/FLAC decoders. APE data is
// kept away from FFmpeg by whitelists on every input we open.
#include "host/apehost/PcmReader.h"

#include <sys/stat.h>

#include <bit>
#include <cstdio>
#include <cstring>

#include "host/apehost/FfmpegMedia.h"
#include "host/apehost/FfmpegText.h"
#include "host/apehost/TagConventions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace apehost {

struct FfmpegReaderImpl {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int streamIndex = -1;
  CoverArt cover;
  PcmSpec spec;
  int64_t totalBlocks = -1;
  int64_t claimedBlocks = -1;
  Metadata tags;
  bool draining = false;
  bool finished = false;
  bool seekable = false;  // a container whose timestamps count blocks
  // Blocks decoded past a seek's target, handed out by the next Read.
  std::vector<uint8_t> pending;
  int shift = 0;  // right shift from FFmpeg's 32-bit samples to the width

  ~FfmpegReaderImpl() {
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
        const int index = planar ? i : i * channels + c;
        const uint8_t* plane = frame->extended_data[planar ? c : 0];
        int32_t v = 0;
        switch (packed) {
          case AV_SAMPLE_FMT_U8:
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

namespace {

class FfmpegPcmReader final : public PcmReader {
 public:
  const PcmSpec& Spec() const override { return impl_->spec; }
  int64_t TotalBlocks() const override { return impl_->totalBlocks; }
  int64_t ClaimedBlocks() const override { return impl_->claimedBlocks; }
  const Metadata& Tags() const override { return impl_->tags; }
  const CoverArt& Cover() const override { return impl_->cover; }
  bool Read(std::vector<uint8_t>& out, int32_t maxBlocks, bool* finished,
            std::string* error) override;
  bool SeekToBlock(int64_t block) override;

  std::unique_ptr<FfmpegReaderImpl> impl_ = std::make_unique<FfmpegReaderImpl>();
};

// The size a WAV file's data chunk claims, else -1 (none found, or a size
// that means "to the end", as streams write).
int64_t WavDataBytes(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  uint8_t head[12] = {};
  int64_t found = -1;
  if (std::fread(head, 1, 12, f) == 12 && std::memcmp(head, "RIFF", 4) == 0 &&
      std::memcmp(head + 8, "WAVE", 4) == 0) {
    // A bounded walk: a hostile file cannot keep it going.
    for (int chunks = 0; chunks < 64; ++chunks) {
      uint8_t chunk[8];
      if (std::fread(chunk, 1, 8, f) != 8) break;
      const uint32_t size =
          chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (static_cast<uint32_t>(chunk[7]) << 24);
      if (std::memcmp(chunk, "data", 4) == 0) {
        if (size != 0 && size != 0xFFFFFFFFu) found = size;
        break;
      }
      if (std::fseek(f, static_cast<long>(size) + (size & 1), SEEK_CUR) != 0) break;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

std::unique_ptr<PcmReader> OpenFfmpegReader(const std::string& path, std::optional<Container> kind,
                                            const PcmSpec* rawSpec, std::string* error) {
  auto reader = std::make_unique<FfmpegPcmReader>();
  FfmpegReaderImpl& r = *reader->impl_;
  if (!kind && ContainerForPath(path) == Container::Raw) kind = Container::Raw;
  AVDictionary* options = nullptr;
  const AVInputFormat* input = nullptr;
  if (kind == Container::Raw) {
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
    std::snprintf(layout, sizeof layout, "%dC", rawSpec->channels);
    av_dict_set(&options, "ch_layout", layout, 0);
  } else if (kind) {
    const bool readable = *kind == Container::Wav || *kind == Container::W64 ||
                          *kind == Container::Aiff || *kind == Container::Flac;
    input = readable ? av_find_input_format(ContainerName(*kind)) : nullptr;
    if (!input) {
      *error = std::string("unsupported input format '") + ContainerName(*kind) +
               "' (wav, aiff, flac, w64 or raw)";
      av_dict_free(&options);
      return nullptr;
    }
  }
  // Only these demuxers and decoders may ever see the input.
  av_dict_set(&options, "format_whitelist", "wav,w64,aiff,flac,u8,s16le,s24le", 0);
  av_dict_set(&options, "codec_whitelist",
              "pcm_u8,pcm_s8,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,flac", 0);
  // Seeks are rare (one per track of a split) and the demuxers find their
  // place without it: the index the demuxer keeps for seeking (up to 1 MiB
  // by default) would only cost memory, as much for every track at once.
  av_dict_set_int(&options, "indexmem", 32 << 10, 0);
  int e = avformat_open_input(&r.fmt, FileUrl(path).c_str(), input, &options);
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
  r.shift = 32 - (bits == 8 ? 32 : bits);
  if (st->duration > 0 && st->time_base.num > 0)
    r.totalBlocks = av_rescale_q(st->duration, st->time_base, AVRational{1, par->sample_rate});
  r.claimedBlocks = r.totalBlocks;
  // Only a regular file can be read twice: a FIFO's bytes are FFmpeg's.
  struct stat info {};
  if (std::strcmp(r.fmt->iformat->name, "wav") == 0 && stat(path.c_str(), &info) == 0 &&
      S_ISREG(info.st_mode)) {
    const int64_t bytes = WavDataBytes(path);
    r.claimedBlocks = bytes > 0 ? bytes / r.spec.BlockAlign() : -1;
  }
  const AVDictionaryEntry* tag = nullptr;
  while ((tag = av_dict_get(r.fmt->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)))
    r.tags.tags.emplace_back(tag->key, tag->value);
  // FFmpeg joins a repeated Vorbis comment into one value; the file's own
  // comments say where the values part.
  if (std::strcmp(r.fmt->iformat->name, "flac") == 0)
    SplitRepeatedFields(ReadFlacComments(path), &r.tags);
  // A picture is a stream of its own; the front cover (else the first) is kept.
  for (unsigned i = 0; i < r.fmt->nb_streams; ++i) {
    const AVStream* picture = r.fmt->streams[i];
    if ((picture->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 ||
        picture->attached_pic.size <= 0)
      continue;
    const AVDictionaryEntry* role = av_dict_get(picture->metadata, "comment", nullptr, 0);
    const bool front = role != nullptr && std::strcmp(role->value, "Cover (front)") == 0;
    if (!r.cover.Empty() && !front) continue;
    std::string data(reinterpret_cast<const char*>(picture->attached_pic.data),
                     static_cast<size_t>(picture->attached_pic.size));
    const std::string mime = PictureMime(data);
    if (!mime.empty()) r.cover = CoverArt{mime, std::move(data)};
    if (front) break;
  }
  // Timestamps count blocks only in the rate's own time base, from a first
  // block at zero: then a seek can be checked against them exactly. The
  // uncompressed containers reckon them from the data's byte offset (and
  // may leave the start unset); a FLAC stream's come from its frames.
  const char* demuxer = r.fmt->iformat->name;
  const bool bytes = std::strcmp(demuxer, "wav") == 0 || std::strcmp(demuxer, "w64") == 0 ||
                     std::strcmp(demuxer, "aiff") == 0;
  const bool flac = std::strcmp(demuxer, "flac") == 0;
  r.seekable = kind != Container::Raw && st->time_base.num == 1 &&
               st->time_base.den == par->sample_rate &&
               ((bytes && (st->start_time == 0 || st->start_time == AV_NOPTS_VALUE)) ||
                (flac && st->start_time == 0));
  r.packet = av_packet_alloc();
  r.frame = av_frame_alloc();
  return reader;
}

bool FfmpegPcmReader::Read(std::vector<uint8_t>& out, int32_t maxBlocks, bool* finished,
                           std::string* error) {
  FfmpegReaderImpl& r = *impl_;
  if (!r.pending.empty()) {
    out.insert(out.end(), r.pending.begin(), r.pending.end());
    r.pending.clear();
    r.pending.shrink_to_fit();
  }
  *finished = r.finished;
  const size_t limit =
      out.size() + static_cast<size_t>(maxBlocks) * static_cast<size_t>(r.spec.BlockAlign());
  while (!r.finished && out.size() < limit) {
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
      avcodec_send_packet(r.dec, nullptr);
      continue;
    }
    if (e < 0) {
      *error = "reading failed: " + AvError(e);
      return false;
    }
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

bool FfmpegPcmReader::SeekToBlock(int64_t block) {
  FfmpegReaderImpl& r = *impl_;
  if (block == 0) return true;
  if (!r.seekable || block < 0 || r.draining || r.finished) return false;
  // The demuxer is asked for a place well before the block (more than the
  // largest FLAC frame) and lands at its own granularity; the decoded
  // frames' timestamps then say where the block is. The frame that holds it
  // must not be the one landed on: FFmpeg reckons a FLAC frame's place from
  // its number times its size, wrong for a short last frame, and only a
  // frame with another after it is sure to be full.
  constexpr int64_t kMargin = 1 << 16;
  const bool sought = block > kMargin;
  if (sought) {
    if (av_seek_frame(r.fmt, r.streamIndex, block - kMargin, AVSEEK_FLAG_BACKWARD) < 0)
      return false;
    avcodec_flush_buffers(r.dec);
  }
  const auto align = static_cast<int64_t>(r.spec.BlockAlign());
  int64_t expected = AV_NOPTS_VALUE;  // where the next frame must start
  for (;;) {
    const int got = avcodec_receive_frame(r.dec, r.frame);
    if (got == 0) {
      const int64_t pts = r.frame->pts;
      const int64_t n = r.frame->nb_samples;
      const bool first = expected == AV_NOPTS_VALUE;
      if (pts == AV_NOPTS_VALUE || n <= 0 || pts > block || (!first && pts != expected) ||
          (first && !sought && pts != 0)) {
        av_frame_unref(r.frame);
        return false;
      }
      expected = pts + n;
      if (expected > block) {
        if (first && sought) {
          av_frame_unref(r.frame);
          return false;
        }
        r.AppendFrame(r.pending);
        av_frame_unref(r.frame);
        if (r.pending.size() != static_cast<size_t>(n * align)) return false;
        const auto skip = static_cast<ptrdiff_t>((block - pts) * align);
        r.pending.erase(r.pending.begin(), r.pending.begin() + skip);
        return true;
      }
      av_frame_unref(r.frame);
      continue;
    }
    if (got != AVERROR(EAGAIN)) return false;
    // The end, a read error or a damaged frame before the block: reading
    // from the start reports it as it always has.
    const int e = av_read_frame(r.fmt, r.packet);
    if (e < 0) return false;
    if (r.packet->stream_index == r.streamIndex) {
      const int s = avcodec_send_packet(r.dec, r.packet);
      if (s < 0 && s != AVERROR(EAGAIN)) {
        av_packet_unref(r.packet);
        return false;
      }
    }
    av_packet_unref(r.packet);
  }
}

}  // namespace apehost
