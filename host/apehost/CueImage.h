// A cue sheet as rippers write it, read leniently: the sheet's bytes turned
// into UTF-8, every line it holds read for what it says (lines of no use for
// splitting are passed over), and then the pieces of audio of every track at
// each file's own rate, the tags and the file names of every track. Sheets
// may name several files (vinyl sides, one file per track); data tracks are
// left out. Decoding and writing the tracks is the commands'.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/apehost/PcmIo.h"

namespace ape {
class TagReader;
}

namespace apehost {

struct CueTrackText {
  std::string title;
  std::string performer;
  std::string songwriter;
  std::string isrc;
  // REM lines of the track: upper-case keyword and value.
  std::vector<std::pair<std::string, std::string>> rem;
  int number = 0;        // as the sheet numbers it
  int line = 0;          // of its TRACK line
  size_t file = 0;       // index in CueText::files of the file that holds INDEX 01
  int64_t index01 = -1;  // cue frames into that file
  size_t pregapFile = 0;
  int64_t index00 = -1;  // -1: none
  bool hasIndex01 = false;
  // Where a data track after it begins (in the file of INDEX 01); -1: none.
  int64_t stop = -1;
};

// What a sheet says, in full.
struct CueText {
  std::string parsed;              // the text normalised for the strict sheet grammar (one file)
  std::string charset;             // what the bytes were read as
  std::vector<std::string> files;  // distinct FILE names, in order
  std::string title;
  std::string performer;
  std::string songwriter;
  std::string genre;
  std::string date;
  std::string comment;  // the first REM COMMENT
  std::string catalog;
  // REM lines of the disc: upper-case keyword and value.
  std::vector<std::pair<std::string, std::string>> rem;
  std::vector<CueTrackText> tracks;  // the audio tracks
  size_t sheetTracks = 0;            // TRACK lines, data tracks included
  bool dataFirst = false;            // the sheet's first track is a data track
  std::vector<std::string> notes;    // what was left out (data tracks)
};

// Converts the bytes (charset "" to guess, see TextToUtf8) and reads the
// lines. False with a message (naming the line where there is one) for
// sheets that cannot be split: no FILE, no audio tracks, a track without
// INDEX 01, a time that is no time, starts that go backwards.
bool PrepareCueText(const std::string& bytes, const std::string& charset, CueText* out,
                    std::string* error);

struct CueTrackSpan {
  int64_t start = 0;  // first block
  int64_t end = 0;    // block after the last
};

// Where the audio between one track's INDEX 00 and its INDEX 01 goes.
enum class PregapMode { Append, Prepend, Drop };

// Blocks [start, end) of one file of the sheet.
struct CuePiece {
  size_t file = 0;
  int64_t start = 0;
  int64_t end = 0;
};

struct CueTrackPlan {
  int number = 0;    // 0: the audio before track 1 (a hidden track)
  size_t track = 0;  // index in CueText::tracks (unused for number 0)
  std::vector<CuePiece> pieces;
  int64_t Blocks() const {
    int64_t sum = 0;
    for (const CuePiece& p : pieces) sum += p.end - p.start;
    return sum;
  }
};

struct CueFileFacts {
  int32_t sampleRate = 0;
  int64_t totalBlocks = 0;
};

class CueImage {
 public:
  // Reads the sheet at path (16 MiB at most) and prepares it.
  bool Load(const std::string& path, const std::string& charset, std::string* error);
  // The same from text in memory (name: how messages name the sheet, and
  // where its files are looked for).
  bool LoadText(const std::string& bytes, const std::string& name, const std::string& charset,
                std::string* error);
  // A sheet held in the APE tag of image: its FILE line names image itself.
  bool LoadEmbedded(const std::string& text, const std::string& image, std::string* error);

  const CueText& Text() const { return text_; }
  size_t TrackCount() const { return text_.tracks.size(); }
  const std::string& Path() const { return path_; }
  bool Embedded() const { return !embeddedImage_.empty(); }

  // The audio file named by FILE line file (index in Text().files), looked
  // for beside the sheet: the name as written, its last path part, each with
  // the extension .ape, the sheet's own name with .ape (one-file sheets), and
  // a case-insensitive match of each. Empty with a message when none exists.
  std::string FindImage(std::string* error, size_t file = 0) const;

  // Blocks of every track of a one-file image of totalBlocks at sampleRate,
  // end to end from 0 to totalBlocks. False for windows the image cannot
  // hold, and for sheets of several files or with data tracks (see Plan).
  bool Spans(int32_t sampleRate, int64_t totalBlocks, std::vector<CueTrackSpan>* out,
             std::string* error) const;

  // The pieces of every track over the sheet's files (facts in the order of
  // Text().files). hiddenTrack: the audio before track 1's start becomes
  // track 0; else track 1 starts at the start of its file.
  bool Plan(const std::vector<CueFileFacts>& files, PregapMode mode, bool hiddenTrack,
            std::vector<CueTrackPlan>* out, std::string* error) const;

  // Index in Text().tracks of the track the sheet numbers number; -1 if none.
  int FindTrack(int number) const;

  // Tags of track index (0-based) from the sheet, then from imageTags for
  // what the sheet does not say (genre, date, ...). All UTF-8.
  Metadata TrackTags(size_t index, const Metadata& imageTags) const;

  // The file name of track index from template (%n two-digit number, %t
  // title or "Track NN", %p performer, %a album, %% a percent sign), with
  // the characters file systems refuse replaced by '_', and extension added.
  // '/' in the template itself makes folders. index -1: the hidden track 00.
  std::string TrackFileName(const std::string& pattern, int index,
                            const std::string& extension) const;

 private:
  std::string path_;
  std::string embeddedImage_;
  CueText text_;
};

// Checks a --name template: false with a message for an unknown %x or an
// absolute path.
bool CheckNameTemplate(const std::string& pattern, std::string* error);

// The fields of an APE file's tag (APE or ID3v1) under FFmpeg's names, as
// UTF-8; binary fields and an embedded cue sheet are left out. Text that is
// not UTF-8 is read as charset (empty: guessed, as info does).
Metadata MetadataFromTag(ape::TagReader* tag, const std::string& charset = "");

// The "Cover Art (Front)" item of an APE tag (a file name, a zero byte, the
// picture); empty when none or when it is neither JPEG nor PNG.
CoverArt CoverFromTag(ape::TagReader* tag);
// cover, folder or front .jpg or .png in folder; empty when none.
CoverArt CoverBeside(const std::string& folder);
// The tags and front cover of an APE file (an empty cover with noCover).
void ReadImageTags(const std::string& apePath, bool noCover, Metadata* tags, CoverArt* cover,
                   const std::string& charset = "");

// The text of the "Cuesheet" item of an APE file's tag; empty when none.
std::string EmbeddedCueSheet(ape::TagReader* tag);
std::string EmbeddedCueSheetOf(const std::string& apePath);

}  // namespace apehost
