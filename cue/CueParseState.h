// State of one parse, shared by the generated scanner and parser and the
// loader that drives them. Nothing here is process-wide: each load makes its
// own, which is what lets sheets be parsed on several threads at once.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cue/CueSheet.h"

namespace ape {

struct CueParseState {
  CueSheet* sheet = nullptr;
  // Line breaks seen so far; the error message prints it.
  int line = 0;
  // A token other than a line break was the last one handed out: at the end
  // of the input the scanner then supplies the missing final line break.
  bool lineOpen = false;
  // Set by the scanner's fatal-error hook before it jumps back to
  // NextCueToken, which turns the failure into an aborted parse.
  bool scannerFailed = false;
  std::jmp_buf scannerFailure;
  // Tracks met after the table could not grow; they are not recorded.
  int32_t unrecordedTracks = 0;
};

// Copies at most 64 characters of text (of at most length characters) and
// terminates the copy.
inline void CopyCueText(char* target, const char* text, size_t length = kCueTextCapacity - 1) {
  length = strnlen(text, length < kCueTextCapacity - 1 ? length : kCueTextCapacity - 1);
  std::memcpy(target, text, length);
  target[length] = '\0';
}

// One whole parse of file into state->sheet: makes the scanner, runs the
// grammar, destroys the scanner. 0 when the input fit the grammar, -1 when
// the scanner could not be made, else the parser's failure result.
int ScanAndParseCueSheet(std::FILE* file, CueParseState* state);
// Hands every token of file to sink, the final End included; -1 after a
// scanner failure. For looking at the scanner on its own.
using CueTokenSink = void (*)(void* context, int token, const CueValue& value);
int ScanCueTokens(std::FILE* file, CueParseState* state, CueTokenSink sink, void* context);
// The scanner as the parser sees it: next token code, value set for numbers
// and strings. Returns the parser's error token after a scanner failure.
int NextCueToken(CueValue* value, void* scanner);
// Runs the grammar over the scanner's tokens; 0 when the whole input fit.
int ParseCueSheet(void* scanner, CueParseState* state);
// The parser's error report: the line-numbered message on standard error.
void ReportCueError(const CueParseState* state, const char* message);
// The grammar's track steps. A TRACK line starts the record at trackCount; a
// complete track is counted and the table grows when full; INDEX 01 gives
// the previous track its end time.
void BeginCueTrack(CueParseState* state, int32_t number);
void CompleteCueTrack(CueParseState* state);
void EndPreviousCueTrack(CueParseState* state, int32_t index, int32_t minutes, int32_t seconds,
                         int32_t frames);
// The record of the track being read, or null when it is not recorded.
CueTrack* CurrentCueTrack(CueParseState* state);

}  // namespace ape
