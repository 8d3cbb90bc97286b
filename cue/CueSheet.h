// The cue sheet reader's public face: the sheet and track records, the token
// catalogue shared by the scanner and the grammar, and the loaders. A sheet
// holds the disc's performer and title, the one audio file and a table of
// track end times; turning those times into blocks is CueTime.h's job, and
// playing a track is the CUE input format's.
//
// Every parse has its own scanner and parser state, so sheets may be loaded on
// several threads at once into caller-owned CueSheet objects. The process-wide
// current sheet (LoadCueSheet / ReleaseCueSheet) is kept for callers that want
// one shared sheet; it is guarded by a lock.
//
// Messages go to the standard error stream exactly as the reader has always
// written them ("Parse error on line %d: %s", the scanner's own messages, the
// open and allocation failures); the process is never ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "decoder/container/Conventions.h"

namespace ape {

// Texts are cut to 64 characters and always terminated.
constexpr size_t kCueTextCapacity = 65;
constexpr uint32_t kCueInitialTracks = 20;

enum class CueToken : int32_t {
  End = 0,
  Number = 258,
  Newline = 259,
  String = 260,
  Performer = 261,
  File = 262,
  Index = 263,
  Track = 264,
  Audio = 265,
  Colon = 266,
  Title = 267,
  Isrc = 268,
  Catalog = 269,
};

// The semantic value of a token: a number or a text (they share storage).
union CueValue {
  int32_t number;
  char text[kCueTextCapacity];
};

struct CueTrack {
  int32_t number = 0;
  char title[kCueTextCapacity] = {};
  char performer[kCueTextCapacity] = {};
  // The time this track ends: the INDEX 01 of the next track; 0:0:0 for the
  // last one, meaning the end of the audio file.
  int32_t endMinutes = 0;
  int32_t endSeconds = 0;
  int32_t endFrames = 0;
};

struct CueSheet {
  CueSheet() = default;
  CueSheet(const CueSheet&) = delete;
  CueSheet& operator=(const CueSheet&) = delete;

  char performer[kCueTextCapacity] = {};
  // Before parsing: the first 64 characters of the sheet's path.
  char title[kCueTextCapacity] = {};
  char fileName[kCueTextCapacity] = {};
  char fileType[kCueTextCapacity] = {};
  uint32_t trackCount = 0;  // complete tracks
  uint32_t trackCapacity = 0;
  std::unique_ptr<CueTrack[]> tracks;
};

// Loads the sheet at path into sheet (replacing what it held). Results:
// Ok; ReadFailed when the file cannot be opened (the sheet is then empty
// apart from its title); InvalidInput for a syntax error or a parser stack
// overflow; Failed for a scanner failure; OutOfMemory when the first track
// table cannot be made (the sheet is then untouched).
ErrorCode LoadCueSheetInto(const char* path, CueSheet* sheet);
// The same from an open stream (not closed here); name fills the title.
ErrorCode LoadCueSheetFromStream(std::FILE* file, const char* name, CueSheet* sheet);
// The same from text in memory.
ErrorCode LoadCueSheetFromText(const char* text, size_t size, const char* name, CueSheet* sheet);

// The process-wide current sheet. LoadCueSheet releases the sheet that was
// current and makes the newly loaded one current (also when parsing it
// failed, so that its title and what was read stay visible); only a failed
// table allocation leaves the old sheet in place.
ErrorCode LoadCueSheet(const char* path);
void ReleaseCueSheet();
// Runs visit on the current sheet (null when there is none) under the lock.
template <typename Visit>
void VisitCurrentCueSheet(Visit&& visit);

namespace cue_detail {
void LockCurrentSheet();
void UnlockCurrentSheet();
CueSheet* CurrentSheetLocked();
}  // namespace cue_detail

template <typename Visit>
void VisitCurrentCueSheet(Visit&& visit) {
  cue_detail::LockCurrentSheet();
  struct Unlock {
    ~Unlock() { cue_detail::UnlockCurrentSheet(); }
  } unlock;
  visit(static_cast<const CueSheet*>(cue_detail::CurrentSheetLocked()));
}

}  // namespace ape
