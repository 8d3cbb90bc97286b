// Cue images in the host: the sheet as the cue library reads it (cue/CueText.h),
// with the tags of each track, and what an APE image's tag holds (fields,
// front cover, an embedded sheet).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cue/CueText.h"
#include "host/apehost/PcmIo.h"

namespace ape {
class TagReader;
}

namespace apehost {

using ape::cue::CheckNameTemplate;
using ape::cue::CueFileFacts;
using ape::cue::CuePiece;
using ape::cue::CueText;
using ape::cue::CueTrackPlan;
using ape::cue::CueTrackSpan;
using ape::cue::CueTrackText;
using ape::cue::PregapMode;
using ape::cue::PrepareCueText;

class CueImage : public ape::cue::CueDisc {
 public:
  // Tags of track index (0-based) from the sheet, then from imageTags for
  // what the sheet does not say (genre, date, ...). All UTF-8.
  Metadata TrackTags(size_t index, const Metadata& imageTags) const;
};

// The fields of an APE file's tag (APE or ID3v1) under FFmpeg's names, as
// UTF-8; binary fields and an embedded cue sheet are left out. Text that is
// not UTF-8 is read as charset (empty: guessed once from all the tag's text
// items together, as info does).
Metadata MetadataFromTag(ape::TagReader* tag, const std::string& charset = "");

// The "Cover Art (Front)" item of an APE tag (a file name, a zero byte, the
// picture); empty when none or when it is neither JPEG nor PNG.
CoverArt CoverFromTag(ape::TagReader* tag);
// cover, folder or front .jpg or .png in folder; empty when none.
CoverArt CoverBeside(const std::string& folder);
// The tags and front cover of an APE file (an empty cover with noCover), or
// of a cue image in another format as FFmpeg reads them.
void ReadImageTags(const std::string& apePath, bool noCover, Metadata* tags, CoverArt* cover,
                   const std::string& charset = "");

// The text of the "Cuesheet" item of an APE file's tag; empty when none.
std::string EmbeddedCueSheet(ape::TagReader* tag);
std::string EmbeddedCueSheetOf(const std::string& apePath);

}  // namespace apehost
