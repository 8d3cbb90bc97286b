// The "CUE" input format: recognises cue text, loads the sheet named by the
// URL (the path up to "|"; parameter 0 is the track, 0 for the whole file),
// turns the track's times into a block window at the audio file's own rate,
// opens the APE file the sheet names and delivers that window in packets of
// up to 10240 blocks. Parsing, the audio path and the type and track rules
// are the cue library's, decoding the decoder library's.
//
// Each stream loads its own sheet, used only while its header is read, so
// cue streams may be opened on several threads at once.
#include "cue/format/CueInputFormat.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cue/CueResolver.h"
#include "cue/CueSheet.h"
#include "cue/CueTime.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/TextConversion.h"

namespace ape::cue {

namespace {

constexpr int32_t kPacketBlocks = 10240;
constexpr int kProbeMinimumBytes = 200;
constexpr int kProbeScore = 80;

struct CueDemuxerState {
  BlockDecoder* decoder;  // owned
  int32_t end;
  int32_t start;
  int32_t blockAlign;
  CueAudioType type;
};
static_assert(sizeof(CueDemuxerState) <= kCueFormatStateBytes);

CueDemuxerState* State(hostfw::AVFormatContext* context) {
  return static_cast<CueDemuxerState*>(context->priv_data);
}

char Upper(uint8_t c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

bool MatchesIgnoringCase(const uint8_t* at, const char* word) {
  for (size_t i = 0; word[i] != '\0'; ++i) {
    if (Upper(at[i]) != word[i]) return false;
  }
  return true;
}

void DestroyDecoder(CueDemuxerState* state) {
  delete state->decoder;
  state->decoder = nullptr;
}

}  // namespace

int CueFormatProbe(const hostfw::AVProbeData* probe) {
  if (probe == nullptr || probe->buf == nullptr || probe->buf_size <= kProbeMinimumBytes) return 0;
  const uint8_t* buf = probe->buf;
  const size_t size = static_cast<size_t>(probe->buf_size);
  // FILE is looked for up to the first zero byte, TRACK after it up to the end.
  const size_t textEnd = [&] {
    const void* zero = std::memchr(buf, 0, size);
    return zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - buf) : size;
  }();
  size_t file = 0;
  while (file + 4 <= textEnd && !MatchesIgnoringCase(buf + file, "FILE")) ++file;
  if (file + 4 > textEnd) return 0;
  size_t track = file;
  while (track + 5 <= size && !MatchesIgnoringCase(buf + track, "TRACK")) ++track;
  if (track + 5 > size) return 0;
  // TRACK must open a line, after up to four blanks.
  for (size_t back = 1; back <= 4; ++back) {
    if (back > track) return 0;
    uint8_t c = buf[track - back];
    if (c == '\r' || c == '\n') return kProbeScore;
    if (c != ' ' && c != '\t') return 0;
  }
  return kProbeScore;
}

int CueFormatReadHeader(hostfw::AVFormatContext* context, const CuePacketLinks& links) {
  CueDemuxerState* state = State(context);
  const int64_t track = CueTrackParameter(hostfw::url_get_parm(context->pb, 0));
  if (context->filename == nullptr) return hostfw::kErrorGeneral;
  const std::string cuePath(context->filename, std::strcspn(context->filename, "|"));
  if (cuePath.size() >= PATH_MAX) return hostfw::kErrorGeneral;

  CueSheet sheet;
  switch (LoadCueSheetInto(cuePath.c_str(), &sheet)) {
    case ErrorCode::Ok:
    case ErrorCode::ReadFailed:  // no tracks: only track 0 passes
      break;
    case ErrorCode::OutOfMemory:
      return hostfw::kErrorNoMemory;
    default:  // a syntax error or a scanner failure, already reported
      return hostfw::kErrorGeneral;
  }
  if (!CueTrackInRange(track, sheet.trackCount)) return hostfw::kErrorInvalid;

  state->type = CueAudioTypeOf(sheet.fileType);
  if (!PlaysAsApe(state->type)) return hostfw::kErrorUnsupported;
  std::string unfound;
  const std::string audioPath = FindCueAudio(cuePath, sheet.fileName, true, &unfound);
  if (audioPath.empty()) return hostfw::kErrorGeneral;

  WideText wideName(AnsiToWide(audioPath.c_str()));
  if (!wideName) return hostfw::kErrorGeneral;
  ErrorCode error = ErrorCode::Ok;
  auto* source = new (std::nothrow) ApeSource(&error, wideName.get());
  if (source == nullptr) return hostfw::kErrorGeneral;
  if (error != ErrorCode::Ok) {
    delete source;
    return hostfw::kErrorGeneral;
  }
  const auto sampleRate = static_cast<int32_t>(source->GetInfo(InfoKey::SampleRate));
  const CueTrackWindow window = GetCueTrackWindow(sheet, static_cast<uint32_t>(track), sampleRate);
  std::unique_ptr<BlockDecoder> decoder =
      CreateBlockDecoder(source, window.start, window.end, &error);
  if (!decoder) return hostfw::kErrorGeneral;
  const auto blockAlign = static_cast<int32_t>(decoder->GetInfo(InfoKey::BlockAlign));
  if (blockAlign <= 0 || blockAlign > INT32_MAX / kPacketBlocks) return hostfw::kErrorGeneral;
  if (decoder->Seek(0) != ErrorCode::Ok) return hostfw::kErrorIo;

  hostfw::AVStream* stream = hostfw::av_new_stream(context, static_cast<int>(context->nb_streams));
  if (stream == nullptr) return hostfw::kErrorNoMemory;
  hostfw::av_set_pts_info(stream, 32, 1, 1000000);
  stream->duration =
      CueTrackDurationUs(window, static_cast<int64_t>(decoder->GetInfo(InfoKey::LengthMs)));
  hostfw::AVCodecContext* codec = stream->codec;
  codec->codec_type = hostfw::kMediaTypeAudio;
  codec->codec_id = links.codecId;
  std::strcpy(codec->codec_name, "APE");
  codec->channels = static_cast<int>(decoder->GetInfo(InfoKey::Channels));
  codec->sample_rate = static_cast<int>(decoder->GetInfo(InfoKey::SampleRate));
  codec->bits_per_sample = static_cast<int>(decoder->GetInfo(InfoKey::BitsPerSample));
  stream->id = 1;
  stream->start_time = 0;

  state->end = window.end;
  state->start = window.start;
  state->blockAlign = blockAlign;
  state->decoder = decoder.release();
  return 0;
}

int CueFormatReadPacket(hostfw::AVFormatContext* context, hostfw::AVPacket* packet,
                        const CuePacketLinks& links) {
  CueDemuxerState* state = State(context);
  if (state->decoder == nullptr) return hostfw::kErrorGeneral;
  if (hostfw::av_new_packet(packet, state->blockAlign * kPacketBlocks) < 0) {
    return hostfw::kErrorGeneral;
  }
  int32_t blocks = 0;
  const ErrorCode result = state->decoder->GetData(packet->data, kPacketBlocks, &blocks);
  packet->stream_index = 0;
  if (blocks <= 0) {
    hostfw::av_free_packet(packet);
    return hostfw::kErrorGeneral;  // end of the window
  }
  packet->size = state->blockAlign * blocks;
  if (links.markDamaged != nullptr) links.markDamaged(packet, result, *state->decoder);
  return packet->size;
}

int CueFormatReadClose(hostfw::AVFormatContext* context) {
  DestroyDecoder(State(context));
  return 0;
}

}  // namespace ape::cue
