// A cue sheet made ready for splitting its image: the sheet's bytes turned
// into UTF-8, the lines the sheet reader's strict grammar refuses but that
// carry no track boundary made harmless, the text parsed by the sheet reader
// (cue/CueSheet.h), and then the track windows at the image's own rate, the
// tags and the file names of every track. Decoding and writing the tracks is
// the split command's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cue/CueSheet.h"
#include "host/apehost/PcmIo.h"

namespace ape {
class TagReader;
}

namespace apehost {

struct CueTrackText {
  std::string title;
  std::string performer;
  std::string songwriter;
  bool hasIndex01 = false;
};

// What a sheet says, in full (the sheet reader keeps 64 bytes of a text).
struct CueText {
  std::string parsed;              // the normalised text handed to the sheet reader
  std::string charset;             // what the bytes were read as
  std::vector<std::string> files;  // distinct FILE names, in order
  std::string title;
  std::string performer;
  std::string songwriter;
  std::string genre;
  std::string date;
  std::string comment;
  std::vector<CueTrackText> tracks;
};

// Converts the bytes (charset "" to guess, see TextToUtf8) and normalises the
// lines: CR and CR LF line ends become LF; keywords are upper-cased; lines
// that the grammar refuses and that set no boundary (REM, PREGAP, POSTGAP,
// FLAGS, ISRC, CATALOG, SONGWRITER, CDTEXTFILE, unknown commands, blank
// lines) are replaced by a one-word line the grammar ignores, so that its
// line numbers stay those of the sheet; unquoted titles are quoted; the last
// line gets its line break. False with a message for sheets that cannot be
// split: several files, data tracks, no FILE, no tracks, a track after the
// first without an INDEX 01.
bool PrepareCueText(const std::string& bytes, const std::string& charset, CueText* out,
                    std::string* error);

struct CueTrackSpan {
  int64_t start = 0;  // first block
  int64_t end = 0;    // block after the last
};

class CueImage {
 public:
  // Reads the sheet at path (16 MiB at most), prepares and parses it. The
  // sheet reader's own message about a syntax error goes to standard error.
  bool Load(const std::string& path, const std::string& charset, std::string* error);
  // The same from text in memory (name: how messages name the sheet).
  bool LoadText(const std::string& bytes, const std::string& name, const std::string& charset,
                std::string* error);

  const CueText& Text() const { return text_; }
  const ape::CueSheet& Sheet() const { return *sheet_; }
  size_t TrackCount() const { return text_.tracks.size(); }

  // The image the sheet names, looked for beside the sheet: the name as
  // written, its last path part, each with the extension .ape, and the
  // sheet's own name with .ape. Empty with a message when none exists.
  std::string FindImage(std::string* error) const;

  // Blocks of every track of an image of totalBlocks at sampleRate, end to
  // end from 0 to totalBlocks. False for windows the image cannot hold.
  bool Spans(int32_t sampleRate, int64_t totalBlocks, std::vector<CueTrackSpan>* out,
             std::string* error) const;

  // Tags of track index (0-based) from the sheet, then from imageTags for
  // what the sheet does not say (genre, date, ...). All UTF-8.
  Metadata TrackTags(size_t index, const Metadata& imageTags) const;

  // The file name of track index from template (%n two-digit number, %t
  // title or "Track NN", %p performer, %a album, %% a percent sign), with
  // the characters file systems refuse replaced by '_', and extension added.
  // '/' in the template itself makes folders.
  std::string TrackFileName(const std::string& pattern, size_t index,
                            const std::string& extension) const;

 private:
  std::string path_;
  CueText text_;
  std::unique_ptr<ape::CueSheet> sheet_;
};

// The fields of an APE file's tag (APE or ID3v1) under FFmpeg's names, as
// UTF-8; binary fields and an embedded cue sheet are left out.
Metadata MetadataFromTag(ape::TagReader* tag);

}  // namespace apehost
