// A cue sheet as rippers write it, read leniently: the sheet's bytes turned
// into UTF-8, every line it holds read for what it says (lines of no use for
// splitting are passed over), and then the pieces of audio of every track at
// each file's own rate and the file names of every track. Sheets may name
// several files (vinyl sides, one file per track); data tracks are left out.
// Decoding and writing the tracks is the host's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ape::cue {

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

class CueDisc {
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

  // The audio file named by FILE line file (index in Text().files), found
  // as FindCueAudio finds it (the image itself for an embedded sheet).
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

}  // namespace ape::cue
