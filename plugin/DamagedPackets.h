// The input formats' common last step of a packet: damaged frames arrive as
// silence, so the packet says so and names them for hosts that report them.
#pragma once

#include <vector>

#include "decoder/container/BlockDecoder.h"
#include "framework/Framework.h"

namespace ape::plugin {

inline void MarkDamagedFrames(hostfw::AVPacket* packet, ErrorCode result, BlockDecoder& decoder) {
  if (result == ErrorCode::FrameCorrupt) packet->flags |= hostfw::kPacketFlagCorrupt;
  // Losing the names to a full heap loses only the report.
  const std::vector<int32_t> damaged = decoder.TakeCorruptFrames();
  if (!damaged.empty()) {
    (void)hostfw::av_packet_add_corrupt_frames(packet, damaged.data(),
                                               static_cast<int>(damaged.size()));
  }
}

}  // namespace ape::plugin
