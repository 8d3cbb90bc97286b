// From a sheet to the audio it stands for, one set of rules for the CUE input
// format and for apehost: which file a FILE line names, which FILE types play
// as APE files and which track numbers a sheet has. Track windows are
// GetCueTrackWindow's (CueTime.h) for the strict sheet and CueDisc::Plan's
// (CueText.h) for sheets as rippers write them.
#pragma once

#include <cstdint>
#include <string>

namespace ape::cue {

// FILE types by the sheet's word (the values are the format's state).
enum class CueAudioType : int32_t { None = 0, Mp3 = 1, Ape = 2, Flac = 3, Wave = 4 };
// "WAVE" in any case; "APE", "FLAC" and "MP3" in upper case only.
CueAudioType CueAudioTypeOf(const char* fileType);
// Rippers write WAVE for every image, so both play as APE files.
inline bool PlaysAsApe(CueAudioType type) {
  return type == CueAudioType::Ape || type == CueAudioType::Wave;
}

// The FILE name as the sheet means it: beside the sheet (in the folder of
// sheetPath), "\" separators read as "/"; an absolute name stands alone.
std::string CueAudioPathAsWritten(const std::string& sheetPath, const std::string& fileName);

// The audio file a FILE line names, as found on disk: the name as written,
// its last path part, each with the extension .ape, for a one-file sheet the
// sheet's own name with .ape, then a case-insensitive match of any of them
// in the sheet's folder. Empty with a message when none is there.
std::string FindCueAudio(const std::string& sheetPath, const std::string& fileName, bool oneFile,
                         std::string* error);

// Tracks are 0 (the whole file) to trackCount; URL parameters are read
// digit by digit, any other character counting as 0 ("3a" is 30).
int64_t CueTrackParameter(const char* text);
inline bool CueTrackInRange(int64_t track, uint32_t trackCount) {
  return track >= 0 && track <= trackCount;
}

}  // namespace ape::cue
