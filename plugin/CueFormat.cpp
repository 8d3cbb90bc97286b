// The "CUE" input format's operations as the plugin's record names them: the
// cue library's format, given the plugin's codec and its report of damaged
// frames.
#include "cue/format/CueInputFormat.h"
#include "plugin/DamagedPackets.h"
#include "plugin/Formats.h"

namespace ape::plugin {

namespace {

const cue::CuePacketLinks kLinks{APE_CODEC_ID, MarkDamagedFrames};

}  // namespace

static_assert(cue::kCueFormatStateBytes <= kCueDemuxerStateBytes);

int CueProbe(const hostfw::AVProbeData* probe) { return cue::CueFormatProbe(probe); }

int CueReadHeader(hostfw::AVFormatContext* context, hostfw::AVFormatParameters*) {
  return cue::CueFormatReadHeader(context, kLinks);
}

int CueReadPacket(hostfw::AVFormatContext* context, hostfw::AVPacket* packet) {
  return cue::CueFormatReadPacket(context, packet, kLinks);
}

int CueReadClose(hostfw::AVFormatContext* context) { return cue::CueFormatReadClose(context); }

int64_t CueReadTimestamp(hostfw::AVFormatContext*, int, int64_t*, int64_t) { return 0; }

}  // namespace ape::plugin
