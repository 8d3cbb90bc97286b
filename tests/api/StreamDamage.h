// Damaging streams of our encoder on purpose, for the tests of the public
// libraries.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "tests/support/MemoryStreamIo.h"

namespace ape::test {

// Flips bytes inside the given frames so that their check fails.
inline std::vector<uint8_t> DamageFrames(std::vector<uint8_t> bytes,
                                         const std::vector<int32_t>& frames) {
  MemoryStreamIo io(bytes);
  ErrorCode rc = ErrorCode::Ok;
  ApeSource source(&rc, &io);
  if (rc != ErrorCode::Ok) return bytes;
  const SourceFacts& facts = source.Facts();
  for (int32_t frame : frames) {
    const auto f = static_cast<size_t>(frame);
    const size_t at = facts.seekByteTable[f] + facts.prefixBytes;
    const size_t end = f + 1 < facts.seekByteTable.size()
                           ? facts.seekByteTable[f + 1] + facts.prefixBytes
                           : bytes.size();
    for (size_t i = at + (end - at) / 3; i < at + (end - at) / 3 + 8; ++i) bytes[i] ^= 0x5A;
  }
  return bytes;
}

}  // namespace ape::test
