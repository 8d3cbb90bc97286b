// The APEv2 tag of the APE files we write, and the text rules its items
// follow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/apehost/PcmFormat.h"

namespace apehost {

// An APEv2 tag (32-byte header, items, 32-byte footer) holding the tags whose
// keys have an APE name; values must be UTF-8 (others are converted).
// Empty when nothing is left to store.
// A track or disc number and its total in separate fields ("track" and
// TRACKTOTAL, as Vorbis comments hold them) become one ("3/12"). A cover
// becomes the binary item "Cover Art (Front)". A key given several times is
// one item of several values, separated by zero bytes.
std::vector<uint8_t> BuildApeTag(const Metadata& metadata, const CoverArt* cover = nullptr);

// Text for a tag or a file name: UTF-8 as it is; other bytes are taken for a
// legacy code page and converted; what stays undecodable becomes U+FFFD.
std::string CleanTagText(const std::string& text);

}  // namespace apehost
