/*
 * Formats times and block counts, rounding down by integer division; negative times show as zero
 * and a rate of zero or less as "?".
 */
#include "host/apehost/TimeText.h"

#include <cstdio>

namespace apehost {

std::string FormatTime(int64_t ms) {
  if (ms < 0) ms = 0;
  const auto h = static_cast<long long>(ms / 3600000), m = static_cast<long long>(ms / 60000 % 60),
             s = static_cast<long long>(ms / 1000 % 60), f = static_cast<long long>(ms % 1000);
  char text[48];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", h, m, s, f);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", m, s, f);
  }
  return text;
}

// 1000 blocks at 44100 give 1000000 / 44100, cut to 22 ms.
int64_t BlockToMs(int64_t block, int32_t rate) { return rate > 0 ? block * 1000 / rate : 0; }

std::string FormatBlocks(int64_t blocks, int32_t rate) {
  return rate > 0 ? FormatTime(BlockToMs(blocks, rate)) : std::string("?");
}

}  // namespace apehost
