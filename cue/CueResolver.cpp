// The rules from a sheet to its audio (see CueResolver.h).
#include "cue/CueResolver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

namespace ape::cue {

namespace {

// Works byte by byte. The cast keeps toupper defined for bytes of 0x80 and up, which are negative
// where char is signed.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsFile(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts, while a folder or a failed
  // lookup does not.
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string Slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace

CueAudioType CueAudioTypeOf(const char* fileType) {
  if (fileType == nullptr) return CueAudioType::None;
  if (Upper(fileType) == "WAVE") return CueAudioType::Wave;
  if (std::strcmp(fileType, "APE") == 0) return CueAudioType::Ape;
  if (std::strcmp(fileType, "FLAC") == 0) return CueAudioType::Flac;
  if (std::strcmp(fileType, "MP3") == 0) return CueAudioType::Mp3;
  return CueAudioType::None;
}

std::string CueAudioPathAsWritten(const std::string& sheetPath, const std::string& fileName) {
  const std::string named = Slashed(fileName);
  // Tested after the separators are turned, so "\rips\a.wav" is absolute too. "C:\rips\a.wav" is
  // not, and lands below the sheet's folder.
  if (!named.empty() && named[0] == '/') return named;
  return (std::filesystem::path(sheetPath).parent_path() / named).string();
}

std::string FindCueAudio(const std::string& sheetPath, const std::string& fileName, bool oneFile,
                         std::string* error) {
  const std::string named = Slashed(fileName);
  const std::filesystem::path folder = std::filesystem::path(sheetPath).parent_path();
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path asWritten = CueAudioPathAsWritten(sheetPath, fileName);
  // Rescues names carrying another machine's folders: "C:\rips\a.wav" is also looked for as a.wav
  // beside the sheet.
  const std::filesystem::path lastPart = folder / std::filesystem::path(named).filename();
  // The order is the preference, since the first existing file wins. For /m/s.cue naming
  // "cd\a.wav": /m/cd/a.wav, /m/cd/a.ape, /m/a.wav, /m/a.ape. The error message relies on entry 1
  // being the .ape form of the written name.
  for (const std::filesystem::path& path : {asWritten, lastPart}) {
    candidates.push_back(path);
    std::filesystem::path ape = path;
    candidates.push_back(ape.replace_extension(".ape"));
  }
  if (oneFile) {
    std::filesystem::path sheetApe = sheetPath;
    candidates.push_back(sheetApe.replace_extension(".ape"));
  }
  for (const std::filesystem::path& candidate : candidates) {
    // Longer names cannot be opened; a shorter candidate may still be there.
    if (candidate.native().size() < PATH_MAX && IsFile(candidate.string())) {
      return candidate.string();
    }
  }
  // Sheets made on systems whose names ignore case.
  // Errors end the listing, never with an exception: the format's callers are C.
  std::error_code failed;
  // A bare sheet name has an empty parent, which cannot be listed, so "." stands in. The result is
  // still built on folder and gains no "./".
  const std::filesystem::path listed = folder.empty() ? "." : folder;
  for (std::filesystem::directory_iterator entry(listed, failed), end; !failed && entry != end;
       entry.increment(failed)) {
    const std::string have = Upper(entry->path().filename().string());
    for (const std::filesystem::path& candidate : candidates) {
      // Only last parts are compared, and subfolders are not entered. Between names differing only
      // in case, the listing order decides.
      if (have == Upper(candidate.filename().string()) && IsFile(entry->path().string())) {
        return (folder / entry->path().filename()).string();
      }
    }
  }
  *error = sheetPath + " names the image \"" + fileName + "\", which is not there (nor " +
           candidates[1].filename().string() + ")";
  return {};
}

int64_t CueTrackParameter(const char* text) {
  int64_t value = 0;
  if (text == nullptr) return 0;
  for (; *text != '\0'; ++text) {
    const int digit = (*text >= '0' && *text <= '9') ? *text - '0' : 0;
    // value is at most INT32_MAX before this step, so the product fits in 64 bits. A minus sign
    // counts as a 0 digit, so "-1" gives 1 and no result is negative.
    value = value * 10 + digit;
    // Anything that large is out of range anyway.
    if (value > INT32_MAX) return INT32_MAX;
  }
  return value;
}

}  // namespace ape::cue
