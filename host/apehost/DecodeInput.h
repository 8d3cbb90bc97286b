// What the reading commands (info, decode, verify) share about an input: the
// option texts for times and tracks, the APE file or cue track it names with
// its stream facts and block window (a cue track may lie in several files,
// and a cue image may be WAV, FLAC, AIFF or W64, read through FFmpeg), and
// the time texts of reports. Decoding APE data is DecodeRun's; the commands
// own their output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cue/CueText.h"
#include "host/apehost/TimeText.h"

namespace apehost {

class CueImage;

// A --start/--end value, read as sox and FFmpeg read times: seconds
// ("90", "1.5"), "mm:ss[.xx]" or "hh:mm:ss[.xx]", or a sample count with
// the suffix s ("44100s").
struct TimeOption {
  bool isSamples = false;
  int64_t samples = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;  // below one second
  // Blocks at rate from the start, rounded down; at most INT32_MAX.
  int32_t ToBlocks(int32_t rate) const;
};
bool ParseTimeOption(const std::string& text, TimeOption* out, std::string* error);

// Cue times "mm:ss:ff" from frames, for the sheet's own notation in JSON.
std::string FormatCueFrames(int64_t frames);

enum class InputKind { Ape, Cue };

// True when path is a file that can be opened for reading; else false with
// the reason in error.
bool CanOpen(const std::string& path, std::string* error);

// A command-line input: a path, or a cue URL "SHEET.cue|N".
struct InputName {
  std::string path;  // the file: the URL up to its first "|"
  bool hasTrack = false;
  uint32_t track = 0;  // parameter 0 of a cue URL
};
bool ParseInputName(const std::string& url, InputName* out, std::string* error);
// An APE stream by its first bytes; else a URL with a track or a ".cue"
// file is a cue sheet.
InputKind GuessKind(const InputName& name);
// The input format that the extension names (".ape" "APE", ".cue" "CUE"), or
// null: what the framework falls back to when no probe claims the data.
const char* FallbackFormat(const std::string& path);

// The stream behind an input, with the block window to deliver.
struct ResolvedInput {
  InputKind kind = InputKind::Ape;
  std::string path;       // as given (the sheet for a cue input)
  std::string audioPath;  // the APE file (the image of a cue sheet)
  uint32_t track = 0;     // 0: the whole file
  int32_t sampleRate = 0;
  int32_t channels = 0;
  int32_t bitsPerSample = 0;
  int32_t blockAlign = 0;
  int32_t blocksPerFrame = 0;
  int32_t totalFrames = 0;
  int32_t totalBlocks = 0;
  int32_t first = 0;  // window [first, last) in blocks of the APE file
  int32_t last = 0;
  std::shared_ptr<const CueImage> sheet;  // cue inputs (and APE files holding a sheet)
  std::string note;                       // which sheet was taken, when there was a choice
  int sheetTrack = -1;                    // index in the sheet's tracks; -1: the whole file
  // audioPath is a cue image that is no APE file, read through FFmpeg.
  bool pcm = false;
  // A cue track in several files (or the whole image of a sheet of several
  // files: each file whole), or in an image read through FFmpeg: its
  // pieces in order, each with the facts of its file and the piece as its
  // window. [first, last) then starts like the first piece and holds them
  // all. Empty: the window is [first, last) of audioPath.
  std::vector<ResolvedInput> pieces;
  bool ByPieces() const { return !pieces.empty(); }
  int32_t WindowBlocks() const { return last - first; }
};

// Opens the APE file (or the sheet and its image) far enough to know the
// facts and the window; the decoders are made later. pregap: how a cue
// track's gaps are placed, as split places them. False with error set.
bool ResolveInput(const InputName& name, InputKind kind, ResolvedInput* out, std::string* error,
                  ape::cue::PregapMode pregap = ape::cue::PregapMode::Append);

// The whole of a cue image: an APE file, or WAV, FLAC, AIFF or W64.
bool ResolveImage(const std::string& path, ResolvedInput* out, std::string* error);

struct DecodeCallbacks;
// Blocks [from, to) of an input read by its pieces: APE pieces on threads
// workers, the others through FFmpeg (from the start of their file, as not
// every demuxer seeks exactly). Damaged frames go to callbacks.damaged, but
// for those past the end of a cut file (DescribeInputTruncation tells them);
// with several pieces, whose files number their frames each from 0, they go
// to callbacks.damagedStretch as blocks of the track instead.
bool DecodePieces(const ResolvedInput& input, int32_t from, int32_t to, int threads,
                  const DecodeCallbacks& callbacks, std::string* error);

// What blocks [from, to) of the input miss where its APE files are cut
// short, each piece counted against its own file ("a.ape is truncated: ...",
// one note per file, joined by "; "); empty when nothing is missing.
// written: the missing audio was written as silence.
std::string DescribeInputTruncation(const ResolvedInput& input, int32_t from, int32_t to,
                                    bool written = true);

// Decodes a whole image that is read through FFmpeg and checks what its
// format can check: FLAC's MD5 signature of the audio, else that every
// block the container announces decodes. checked: what was checked, for the
// report. False with error set when the image does not pass.
bool CheckPcmImage(const std::string& path, const std::function<void(int64_t blocks)>& progress,
                   std::string* checked, std::string* error);

// The sheet of an APE image: the sheet beside it (its name with .cue) or the
// one its tag holds; the one beside it wins, with a note. False with error
// empty when there is neither.
bool LoadImageSheet(const std::string& apePath, const std::string& charset, CueImage* out,
                    std::string* note, std::string* error);

}  // namespace apehost
