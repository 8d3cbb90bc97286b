/* The cue grammar: header lines (performer, title, the one audio file,
 * catalog, lines of plain words), then the tracks, each a TRACK n AUDIO line
 * and one or more lines of title, performer, INDEX, ISRC or plain words, then
 * optionally blank lines. The lists are right-recursive, so the parser stack
 * grows with the number of lines; the stack starts at 200 entries and stops
 * at 10,000 ("parser stack overflow"). Recording tracks and growing the table
 * is CueSheet.cpp's work; tokens come from the scanner (CueLexer.l). */

%require "3.8"
%expect 0
%define api.pure full
%define api.prefix {cueyy}
%define api.token.prefix {CUE_TOKEN_}
%define api.value.type {ape::CueValue}
%lex-param {void* scanner}
%parse-param {void* scanner} {ape::CueParseState* state}

%code requires {
#include "cue/CueParseState.h"
}

%code top {
#include <cstring>
}

%code {
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
#define cueyylex(value, scanner) ape::NextCueToken(value, scanner)

namespace {

// The parser's messages as the reader has always printed them.
const char* ParserMessage(const char* message) {
  if (std::strcmp(message, "syntax error") == 0) return "parse error";
  if (std::strcmp(message, "memory exhausted") == 0) return "parser stack overflow";
  return message;
}

void cueyyerror(void*, ape::CueParseState* state, const char* message) {
  ape::ReportCueError(state, message);
}

}  // namespace

#define YY_(message) ParserMessage(message)
}

%token <number> NUMBER 258
%token NEWLINE 259
%token <text> STRING 260
%token PERFORMER 261
%token FILE 262
%token INDEX 263
%token TRACK 264
%token AUDIO 265
%token COLON 266
%token TITLE 267
%token ISRC 268
%token CATALOG 269

%%

sheet
  : header_lines tracks
  | header_lines tracks blank_lines
  ;

blank_lines
  : NEWLINE
  | NEWLINE blank_lines
  ;

header_lines
  : header_line NEWLINE
  | header_line NEWLINE header_lines
  ;

header_line
  : disc_performer
  | disc_title
  | file
  | catalog
  | words
  ;

catalog
  : CATALOG NUMBER
  ;

disc_performer
  : PERFORMER STRING  { ape::CopyCueText(state->sheet->performer, $2); }
  ;

disc_title
  : TITLE STRING  { ape::CopyCueText(state->sheet->title, $2); }
  ;

file
  : FILE STRING STRING {
      ape::CopyCueText(state->sheet->fileName, $2);
      ape::CopyCueText(state->sheet->fileType, $3);
    }
  ;

words
  : STRING
  | STRING words
  ;

tracks
  : track
  | track tracks
  ;

track
  : track_header NEWLINE track_lines  { ape::CompleteCueTrack(state); }
  ;

track_header
  : TRACK NUMBER AUDIO  { ape::BeginCueTrack(state, $2); }
  ;

track_lines
  : track_line NEWLINE
  | track_line NEWLINE track_lines
  ;

track_line
  : track_title
  | track_performer
  | index
  | isrc
  | words
  ;

track_title
  : TITLE STRING {
      if (ape::CueTrack* track = ape::CurrentCueTrack(state)) ape::CopyCueText(track->title, $2);
    }
  ;

track_performer
  : PERFORMER STRING {
      if (ape::CueTrack* track = ape::CurrentCueTrack(state)) ape::CopyCueText(track->performer, $2);
    }
  ;

isrc
  : ISRC STRING
  ;

index
  : INDEX NUMBER NUMBER COLON NUMBER COLON NUMBER  { ape::EndPreviousCueTrack(state, $2, $3, $5, $7); }
  ;

%%

namespace ape {

static_assert(CUE_TOKEN_NUMBER == static_cast<int>(CueToken::Number));
static_assert(CUE_TOKEN_NEWLINE == static_cast<int>(CueToken::Newline));
static_assert(CUE_TOKEN_STRING == static_cast<int>(CueToken::String));
static_assert(CUE_TOKEN_PERFORMER == static_cast<int>(CueToken::Performer));
static_assert(CUE_TOKEN_FILE == static_cast<int>(CueToken::File));
static_assert(CUE_TOKEN_INDEX == static_cast<int>(CueToken::Index));
static_assert(CUE_TOKEN_TRACK == static_cast<int>(CueToken::Track));
static_assert(CUE_TOKEN_AUDIO == static_cast<int>(CueToken::Audio));
static_assert(CUE_TOKEN_COLON == static_cast<int>(CueToken::Colon));
static_assert(CUE_TOKEN_TITLE == static_cast<int>(CueToken::Title));
static_assert(CUE_TOKEN_ISRC == static_cast<int>(CueToken::Isrc));
static_assert(CUE_TOKEN_CATALOG == static_cast<int>(CueToken::Catalog));
static_assert(CUE_TOKEN_YYEOF == static_cast<int>(CueToken::End));

int ParseCueSheet(void* scanner, CueParseState* state) { return cueyyparse(scanner, state); }

}  // namespace ape
