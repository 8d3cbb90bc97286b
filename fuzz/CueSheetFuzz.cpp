// Arbitrary text through the cue sheet loader (from memory, through the same
// buffered stream reading as a file), then every track window of what it
// recorded at a few sample rates. A loaded sheet must keep its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cue/CueSheet.h"
#include "cue/CueTime.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckText(const char* text) {
  Check(std::memchr(text, '\0', ape::kCueTextCapacity) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ape::CueSheet sheet;
  (void)ape::LoadCueSheetFromText(reinterpret_cast<const char*>(data), size, "fuzz.cue", &sheet);
  Check(sheet.trackCount <= sheet.trackCapacity);
  CheckText(sheet.performer);
  CheckText(sheet.title);
  CheckText(sheet.fileName);
  CheckText(sheet.fileType);
  for (uint32_t i = 0; i < sheet.trackCount; ++i) {
    CheckText(sheet.tracks[i].title);
    CheckText(sheet.tracks[i].performer);
  }
  for (int32_t rate : {8000, 44100, 96000, 2147483647}) {
    for (uint32_t track = 0; track <= sheet.trackCount; ++track) {
      ape::CueTrackWindow window = ape::GetCueTrackWindow(sheet, track, rate);
      Check(window.start >= -1 && window.end >= -1);
      Check(ape::CueTrackDurationUs(window, 2147483647) >= 0);
    }
  }
  return 0;
}
