// Tags as the players of each format read them. The commands carry tags
// under FFmpeg's generic names ("title", "track" = "3/12", ...) plus the
// upper-case names that have none (ISRC, REPLAYGAIN_TRACK_GAIN, ...); the
// writers turn them into each format's own convention here: Vorbis comments
// (upper case, TRACKNUMBER and TRACKTOTAL apart, a field per value) and the
// FLAC metadata blocks FFmpeg's muxer cannot write (our vendor string, a
// PICTURE block).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/apehost/PcmFormat.h"

namespace apehost {

// Vorbis comment fields for generic tags, in order; repeated keys stay
// repeated.
std::vector<std::pair<std::string, std::string>> VorbisComments(const Metadata& tags);

// The Vorbis comments of the FLAC file at path, as stored; empty when it
// has none or is no FLAC file.
std::vector<std::pair<std::string, std::string>> ReadFlacComments(const std::string& path);

// Tags as FFmpeg's demuxer gives them, where a field the file repeats is one
// value joined with ";": such a value becomes a tag per value again, by the
// comments as stored.
void SplitRepeatedFields(const std::vector<std::pair<std::string, std::string>>& stored,
                         Metadata* tags);

// The body of a FLAC PICTURE block (type 3, front cover) for cover.
std::string FlacPictureBlock(const CoverArt& cover);

// Replaces the VORBIS_COMMENT, PICTURE and PADDING blocks of the FLAC file
// at path (in place, in the room they and the padding take) by comments
// with vendor and, when given, a front cover. False when the room is short
// or the file is no FLAC file; the file is then as it was.
bool RewriteFlacTags(const std::string& path, const std::string& vendor,
                     const std::vector<std::pair<std::string, std::string>>& comments,
                     const CoverArt& cover, std::string* error);

// The VORBIS_COMMENT block of vendor and comments, and a PICTURE block for
// a cover (when given): whole blocks, none marked the last.
std::string FlacTagBlocks(const std::string& vendor,
                          const std::vector<std::pair<std::string, std::string>>& comments,
                          const CoverArt& cover);

// The same replacement in a FLAC stream's first bytes, for a stream that
// cannot be patched afterwards (a pipe): bytes must hold every metadata
// block; the blocks may grow. The end of the new blocks in bytes, or 0
// while the blocks are not all there (or bytes are no FLAC stream).
size_t RewriteFlacHeader(std::string* bytes, const std::string& vendor,
                         const std::vector<std::pair<std::string, std::string>>& comments,
                         const CoverArt& cover);

// The MIME type of picture bytes by their signature; empty when neither
// JPEG nor PNG.
std::string PictureMime(const std::string& data);

}  // namespace apehost
