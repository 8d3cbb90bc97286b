// The host-side run of one input over the framework's calls.
#include "framework/InputRun.h"

#include <algorithm>

namespace hostfw {

namespace {

// Opens an input by URL or over memory, sets up a decoder for stream 0 and moves packets through
// it into a growing PCM buffer. Both open calls first close the previous input, then pass their
// result to Finish, which either completes the decoder setup or closes everything again. ReadAll
// loops over ReadDecoded, which needs the context and decoder that Finish left in place. The limit
// below ends that loop when packets stay empty.
constexpr int kMaxEmptyPackets = 1000;

const AVInputFormat* FormatByName(const char* name) {
  return name != nullptr ? av_find_input_format(name) : nullptr;
}

}  // namespace

InputRun::~InputRun() { Close(); }

int InputRun::Open(const char* url, const char* format, const char* fallback) {
  Close();
  const AVInputFormat* forced = FormatByName(format);
  // A name that was given but is not registered has to fail here, because a null format passed on
  // would mean probing. An unknown fallback name is not reported; it just counts as none.
  if (format != nullptr && forced == nullptr) return kErrorNoFormat;
  const int result =
      av_open_input_file(&context_, url, forced, FormatByName(fallback), &probeScore_);
  return Finish(result);
}

int InputRun::OpenMemory(const uint8_t* data, size_t size, const char* url, const char* format,
                         const char* fallback) {
  Close();
  const AVInputFormat* forced = FormatByName(format);
  if (format != nullptr && forced == nullptr) return kErrorNoFormat;
  memory_ = url_alloc();
  if (memory_ == nullptr) return kErrorNoMemory;
  // memory_ is already a member here, so when either step fails Finish releases it through Close.
  int result = url_open_memory(memory_, data, size, url);
  if (result == 0) {
    result =
        av_open_input_stream(&context_, memory_, url, forced, FormatByName(fallback), &probeScore_);
  }
  return Finish(result);
}

int InputRun::Finish(int result) {
  if (result < 0) {
    Close();
    return result;
  }
  AVStream* stream = Stream();
  if (stream != nullptr) {
    const AVCodec* codec = avcodec_find_decoder(stream->codec->codec_id);
    // A missing decoder is no error: decoder_ stays null and ReadDecoded then copies packets
    // unchanged.
    if (codec != nullptr) {
      const int opened = avcodec_open(stream->codec, codec);
      if (opened < 0) {
        Close();
        return opened;
      }
      decoder_ = codec;
    }
  }
  return 0;
}

AVStream* InputRun::Stream() const {
  return context_ != nullptr && context_->nb_streams > 0 ? context_->streams[0] : nullptr;
}

int InputRun::ReadDecoded(std::vector<uint8_t>* pcm, int* flags,
                          std::vector<int32_t>* corruptFrames) {
  if (flags != nullptr) *flags = 0;
  if (context_ == nullptr || pcm == nullptr) return kErrorInvalid;
  AVPacket packet;
  const int read = av_read_packet(context_, &packet);
  if (read < 0) return read;
  if (flags != nullptr) *flags = packet.flags;
  if (corruptFrames != nullptr && packet.nb_corrupt_frames > 0) {
    try {
      corruptFrames->insert(corruptFrames->end(), packet.corrupt_frames,
                            packet.corrupt_frames + packet.nb_corrupt_frames);
    } catch (...) {
      av_free_packet(&packet);
      return kErrorNoMemory;
    }
  }
  const size_t old = pcm->size();
  // Goes into the decoder as the room available and comes back as the bytes written. With 100
  // bytes in pcm and a packet of 40, pcm grows to 140; if the decoder writes 24, the last resize
  // trims it to 124.
  int produced = packet.size;
  try {
    pcm->resize(old + static_cast<size_t>(packet.size));
  } catch (...) {
    av_free_packet(&packet);
    return kErrorNoMemory;
  }
  if (decoder_ != nullptr && packet.size > 0) {
    const int used = avcodec_decode_audio2(Stream()->codec, pcm->data() + old, &produced,
                                           packet.data, packet.size);
    if (used < 0) {
      pcm->resize(old);
      av_free_packet(&packet);
      return used;
    }
    // A count outside the offered room is taken as no output, so the resize below drops the whole
    // addition.
    if (produced < 0 || produced > packet.size) produced = 0;
  } else if (packet.size > 0) {
    std::copy(packet.data, packet.data + packet.size, pcm->begin() + static_cast<ptrdiff_t>(old));
  }
  pcm->resize(old + static_cast<size_t>(produced));
  av_free_packet(&packet);
  return produced;
}

int InputRun::ReadAll(std::vector<uint8_t>* pcm, int* packets, int* corrupt) {
  if (packets != nullptr) *packets = 0;
  if (corrupt != nullptr) *corrupt = 0;
  // A format that keeps answering empty packets would never end the loop.
  int emptyInARow = 0;
  for (;;) {
    int flags = 0;
    const int result = ReadDecoded(pcm, &flags);
    if (result == kErrorGeneral) return 0;
    if (result < 0) return result;
    // One packet with output restarts the count; 1000 empty ones in a row pass and the next gives
    // kErrorIo.
    emptyInARow = result == 0 ? emptyInARow + 1 : 0;
    if (emptyInARow > kMaxEmptyPackets) return kErrorIo;
    if (packets != nullptr) ++*packets;
    if (corrupt != nullptr && (flags & kPacketFlagCorrupt) != 0) ++*corrupt;
  }
}

int InputRun::Seek(int64_t timestamp, int flags) {
  if (context_ == nullptr) return kErrorInvalid;
  return av_seek_frame(context_, 0, timestamp, flags);
}

void InputRun::Close() {
  // A context from OpenMemory was opened over memory_, so it is closed before memory_ is freed.
  if (context_ != nullptr) av_close_input_file(&context_);
  url_free(&memory_);
  decoder_ = nullptr;
  probeScore_ = 0;
}

}  // namespace hostfw
