// The "CUE" input format: plays one track of a cue sheet whose audio file is
// an APE file. The plugin registers these operations in its record and hands
// them what is its own: the codec its packets are for and how a packet names
// the damaged frames it holds. The sheet and its rules are the cue library's.
#pragma once

#include <cstdint>

#include "decoder/container/BlockDecoder.h"
#include "framework/Framework.h"

namespace ape::cue {

struct CuePacketLinks {
  hostfw::CodecID codecId = 0;
  void (*markDamaged)(hostfw::AVPacket* packet, ErrorCode result, BlockDecoder& decoder) = nullptr;
};

// The private state the format needs from the framework.
constexpr int kCueFormatStateBytes = 24;

int CueFormatProbe(const hostfw::AVProbeData* probe);
int CueFormatReadHeader(hostfw::AVFormatContext* context, const CuePacketLinks& links);
int CueFormatReadPacket(hostfw::AVFormatContext* context, hostfw::AVPacket* packet,
                        const CuePacketLinks& links);
int CueFormatReadClose(hostfw::AVFormatContext* context);

}  // namespace ape::cue
