// The one way apehost shows a time, whatever the command: "m:ss.mmm", with
// hours in front when needed ("h:mm:ss.mmm"), always rounded down. The
// times the user types are read by ParseTimeOption (DecodeInput.h).
#pragma once

#include <cstdint>
#include <string>

namespace apehost {

std::string FormatTime(int64_t ms);
// Milliseconds from the start of the file to block (rounded down).
int64_t BlockToMs(int64_t block, int32_t rate);
// FormatTime of blocks at rate.
std::string FormatBlocks(int64_t blocks, int32_t rate);

}  // namespace apehost
