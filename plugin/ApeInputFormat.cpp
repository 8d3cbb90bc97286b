// The "APE" input format: recognises an APE stream by its first bytes, builds
// the decoder library's chain on the framework's byte stream (adapter, source,
// decoder) and hands out packets of up to 4096 blocks of PCM. Decoding itself
// is the decoder library's; the packets go to the pass-through codec as they
// are.
#include <cstring>
#include <new>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "plugin/DamagedPackets.h"
#include "plugin/Formats.h"
#include "plugin/HostStreamIo.h"

namespace ape::plugin {

namespace {

constexpr int32_t kPacketBlocks = 4096;

struct ApeDemuxerState {
  HostStreamIo* adapter;
  BlockDecoder* decoder;  // owns the source
  int32_t blockAlign;
};
static_assert(sizeof(ApeDemuxerState) <= kApeDemuxerStateBytes);

ApeDemuxerState* State(hostfw::AVFormatContext* context) {
  return static_cast<ApeDemuxerState*>(context->priv_data);
}

// Why a stream could not be opened, as the framework says it.
int HeaderFailure(ErrorCode code) {
  switch (code) {
    case ErrorCode::OutOfMemory:
      return hostfw::kErrorNoMemory;
    case ErrorCode::UnsupportedFormat:
    case ErrorCode::UnsupportedLevel:
      return hostfw::kErrorUnsupported;
    case ErrorCode::ReadFailed:
      return hostfw::kErrorIo;
    default:
      return hostfw::kErrorGeneral;
  }
}

}  // namespace

int ApeProbe(const hostfw::AVProbeData* probe) {
  if (probe == nullptr || probe->buf == nullptr || probe->buf_size <= 1024) return 0;
  return std::memcmp(probe->buf, "MAC ", 4) == 0 ? 100 : 0;
}

int ApeReadHeader(hostfw::AVFormatContext* context, hostfw::AVFormatParameters*) {
  ApeDemuxerState* state = State(context);
  hostfw::url_fseek(context->pb, 0, 0);
  // Everything made here is left in the state; the framework runs close
  // after a failed header, which releases it.
  state->adapter = new (std::nothrow) HostStreamIo(context->pb, 0);
  if (state->adapter == nullptr) return hostfw::kErrorNoMemory;
  ErrorCode error = ErrorCode::Ok;
  auto* source = new (std::nothrow) ApeSource(&error, state->adapter);
  if (source == nullptr) return hostfw::kErrorNoMemory;
  if (error != ErrorCode::Ok) {
    delete source;
    return HeaderFailure(error);
  }
  // The factory also takes streams older than 3930 (the legacy decoder).
  std::unique_ptr<BlockDecoder> decoder = CreateBlockDecoder(source, -1, -1, &error);
  if (!decoder) return HeaderFailure(error);
  state->decoder = decoder.release();

  const auto blockAlign = static_cast<int32_t>(state->decoder->GetInfo(InfoKey::BlockAlign));
  if (blockAlign <= 0 || blockAlign > INT32_MAX / kPacketBlocks) return hostfw::kErrorGeneral;
  state->blockAlign = blockAlign;
  if (state->decoder->Seek(0) != ErrorCode::Ok) return hostfw::kErrorIo;

  hostfw::AVStream* stream = hostfw::av_new_stream(context, static_cast<int>(context->nb_streams));
  if (stream == nullptr) return hostfw::kErrorNoMemory;
  const int64_t duration =
      static_cast<int64_t>(static_cast<int32_t>(state->decoder->GetInfo(InfoKey::LengthMs))) * 1000;
  hostfw::av_set_pts_info(stream, 32, 1, 1000000);
  hostfw::AVCodecContext* codec = stream->codec;
  codec->codec_type = hostfw::kMediaTypeAudio;
  codec->codec_id = APE_CODEC_ID;
  std::strcpy(codec->codec_name, "APE");
  codec->channels = static_cast<int>(state->decoder->GetInfo(InfoKey::Channels));
  codec->sample_rate = static_cast<int>(state->decoder->GetInfo(InfoKey::SampleRate));
  // The packets' own width (8, 16 or 24), so hosts need not assume 16.
  codec->bits_per_sample = static_cast<int>(state->decoder->GetInfo(InfoKey::BitsPerSample));
  stream->duration = duration;
  stream->id = 1;
  stream->start_time = 0;
  context->duration = duration;
  return 0;
}

int ApeReadPacket(hostfw::AVFormatContext* context, hostfw::AVPacket* packet) {
  ApeDemuxerState* state = State(context);
  if (state->decoder == nullptr) return hostfw::kErrorGeneral;
  if (hostfw::av_new_packet(packet, state->blockAlign * kPacketBlocks) < 0) {
    return hostfw::kErrorIo;
  }
  int32_t blocks = 0;
  const ErrorCode result = state->decoder->GetData(packet->data, kPacketBlocks, &blocks);
  packet->stream_index = 0;
  if (blocks <= 0) {
    hostfw::av_free_packet(packet);
    // Nothing left is the end of the stream; nothing read for another reason
    // is a failure, not an end.
    return result == ErrorCode::Ok || result == ErrorCode::FrameCorrupt ? hostfw::kErrorGeneral
                                                                        : hostfw::kErrorIo;
  }
  packet->size = state->blockAlign * blocks;
  MarkDamagedFrames(packet, result, *state->decoder);
  return packet->size;
}

int ApeReadClose(hostfw::AVFormatContext* context) {
  ApeDemuxerState* state = State(context);
  // The decoder's source reads through the adapter, so the adapter goes last.
  delete state->decoder;
  state->decoder = nullptr;
  delete state->adapter;
  state->adapter = nullptr;
  return 0;
}

int ApeReadSeek(hostfw::AVFormatContext* context, int, int64_t timestamp, int) {
  ApeDemuxerState* state = State(context);
  if (state->decoder == nullptr || context->nb_streams == 0) return 0;
  hostfw::AVStream* stream = context->streams[0];
  const int64_t rate = static_cast<int32_t>(state->decoder->GetInfo(InfoKey::SampleRate));
  const int64_t total = static_cast<int32_t>(state->decoder->GetInfo(InfoKey::TotalBlocks));
  if (timestamp < 0) timestamp = 0;
  // The block of the requested microsecond, exactly: timestamp * rate / 10^6
  // taken in whole seconds plus the rest, so the product cannot overflow.
  const int64_t seconds = timestamp / 1000000;
  const int64_t block =
      seconds > total ? total : seconds * rate + (timestamp % 1000000) * rate / 1000000;
  if (block >= total) {
    // Past the PCM data: back to the start, stream and decoder alike.
    hostfw::url_fseek(context->pb, 0, 0);
    (void)state->decoder->Seek(0);
    stream->cur_dts = 0;
    return 0;
  }
  (void)state->decoder->Seek(static_cast<int32_t>(block));
  stream->cur_dts = timestamp;
  return 0;
}

int64_t ApeReadTimestamp(hostfw::AVFormatContext*, int, int64_t*, int64_t) {
  return hostfw::kNoPtsValue;
}

}  // namespace ape::plugin
