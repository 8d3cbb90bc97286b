// Loading cue sheets: opening the file, preparing the sheet, running one
// parse with its own state, and the track table steps that the grammar's
// actions call. Also the guarded process-wide current sheet. The token rules
// live in CueLexer.l and the grammar in CueGrammar.y.
#include "cue/CueSheet.h"

#include <cstring>
#include <mutex>
#include <new>

#include "cue/CueParseState.h"

namespace ape {

namespace {

std::mutex currentMutex;
CueSheet* currentSheet = nullptr;  // owned

std::unique_ptr<CueTrack[]> NewTrackTable(uint32_t records) {
  return std::unique_ptr<CueTrack[]>(new (std::nothrow) CueTrack[records]);
}

// Empties sheet and gives it a fresh table; false (sheet untouched) when the
// table cannot be allocated.
bool PrepareSheet(CueSheet* sheet, const char* name) {
  std::unique_ptr<CueTrack[]> table = NewTrackTable(kCueInitialTracks);
  if (!table) {
    std::fputs("Could not allocate memory for tracks\n", stderr);
    return false;
  }
  sheet->performer[0] = '\0';
  sheet->fileName[0] = '\0';
  sheet->fileType[0] = '\0';
  CopyCueText(sheet->title, name);
  sheet->trackCount = 0;
  sheet->trackCapacity = kCueInitialTracks;
  sheet->tracks = std::move(table);
  return true;
}

ErrorCode Parse(std::FILE* file, CueSheet* sheet) {
  CueParseState state;
  state.sheet = sheet;
  int result = ScanAndParseCueSheet(file, &state);
  if (result == 0) return ErrorCode::Ok;
  if (result < 0) return ErrorCode::OutOfMemory;
  if (state.scannerFailed) return ErrorCode::Failed;
  return ErrorCode::InvalidInput;
}

}  // namespace

ErrorCode LoadCueSheetFromStream(std::FILE* file, const char* name, CueSheet* sheet) {
  if (file == nullptr || sheet == nullptr) return ErrorCode::InvalidParameter;
  if (!PrepareSheet(sheet, name != nullptr ? name : "")) return ErrorCode::OutOfMemory;
  return Parse(file, sheet);
}

ErrorCode LoadCueSheetInto(const char* path, CueSheet* sheet) {
  if (path == nullptr || sheet == nullptr) return ErrorCode::InvalidParameter;
  if (!PrepareSheet(sheet, path)) return ErrorCode::OutOfMemory;
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::fprintf(stderr, "Could not open cuefile %s\n", path);
    return ErrorCode::ReadFailed;
  }
  ErrorCode result = Parse(file, sheet);
  std::fclose(file);
  return result;
}

ErrorCode LoadCueSheetFromText(const char* text, size_t size, const char* name, CueSheet* sheet) {
  if (sheet == nullptr || (text == nullptr && size > 0)) return ErrorCode::InvalidParameter;
  static char empty[1] = {};
  // Read-only stream: fmemopen never writes through the pointer in mode "r".
  std::FILE* file = fmemopen(text != nullptr ? const_cast<char*>(text) : empty, size, "r");
  if (file == nullptr) return ErrorCode::OutOfMemory;
  ErrorCode result = LoadCueSheetFromStream(file, name, sheet);
  std::fclose(file);
  return result;
}

ErrorCode LoadCueSheet(const char* path) {
  std::unique_ptr<CueSheet> sheet(new (std::nothrow) CueSheet);
  if (!sheet) return ErrorCode::OutOfMemory;
  ErrorCode result = LoadCueSheetInto(path, sheet.get());
  if (!sheet->tracks) return result;  // no table: the old sheet stays current
  std::lock_guard<std::mutex> lock(currentMutex);
  delete currentSheet;
  currentSheet = sheet.release();
  return result;
}

void ReleaseCueSheet() {
  std::lock_guard<std::mutex> lock(currentMutex);
  delete currentSheet;
  currentSheet = nullptr;
}

namespace cue_detail {
void LockCurrentSheet() { currentMutex.lock(); }
void UnlockCurrentSheet() { currentMutex.unlock(); }
CueSheet* CurrentSheetLocked() { return currentSheet; }
}  // namespace cue_detail

void ReportCueError(const CueParseState* state, const char* message) {
  std::fprintf(stderr, "Parse error on line %d: %s\n", state->line, message);
}

// Once the table has failed to grow, later tracks are read but not recorded
// (unrecordedTracks counts them), so no record beyond the capacity is touched.
void BeginCueTrack(CueParseState* state, int32_t number) {
  CueSheet* sheet = state->sheet;
  if (state->unrecordedTracks > 0 || sheet->trackCount >= sheet->trackCapacity) {
    ++state->unrecordedTracks;
    return;
  }
  CueTrack& track = sheet->tracks[sheet->trackCount];
  track = CueTrack{};
  track.number = number;
}

CueTrack* CurrentCueTrack(CueParseState* state) {
  CueSheet* sheet = state->sheet;
  if (state->unrecordedTracks > 0 || sheet->trackCount >= sheet->trackCapacity) return nullptr;
  return &sheet->tracks[sheet->trackCount];
}

void CompleteCueTrack(CueParseState* state) {
  CueSheet* sheet = state->sheet;
  if (state->unrecordedTracks > 0) return;
  ++sheet->trackCount;
  if (sheet->trackCount < sheet->trackCapacity) return;
  uint32_t capacity = sheet->trackCapacity * 2;
  std::unique_ptr<CueTrack[]> table = NewTrackTable(capacity);
  if (!table) {
    std::fputs("Could not allocate memory for more tracks!\n", stderr);
    return;
  }
  for (uint32_t i = 0; i < sheet->trackCount; ++i) table[i] = sheet->tracks[i];
  sheet->tracks = std::move(table);
  sheet->trackCapacity = capacity;
}

void EndPreviousCueTrack(CueParseState* state, int32_t index, int32_t minutes, int32_t seconds,
                         int32_t frames) {
  CueSheet* sheet = state->sheet;
  // The first unrecorded track still ends the last recorded one.
  if (index != 1 || sheet->trackCount == 0 || state->unrecordedTracks > 1) return;
  CueTrack& previous = sheet->tracks[sheet->trackCount - 1];
  previous.endMinutes = minutes;
  previous.endSeconds = seconds;
  previous.endFrames = frames;
}

}  // namespace ape
