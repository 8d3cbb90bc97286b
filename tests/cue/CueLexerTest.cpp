// The cue scanner on its own: which tokens and values a text gives, the line
// count, and that stray characters are dropped rather than echoed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cue/CueParseState.h"

namespace ape {
namespace {

// Tokens as compact text: keywords by name, #n numbers, 'text' strings, NL.
struct Scan {
  std::string tokens;
  int lines = 0;
  int result = 0;
};

// The scanner calls this for each token, with the context pointing at the output string. Token 0
// marks the end and must return before the separator is added, or every result would end in a
// blank.
void AppendToken(void* context, int token, const CueValue& value) {
  std::string& out = *static_cast<std::string*>(context);
  if (token == 0) return;
  if (!out.empty()) out += ' ';
  switch (static_cast<CueToken>(token)) {
    case CueToken::Number:
      out += '#' + std::to_string(value.number);
      break;
    case CueToken::String:
      out += '\'' + std::string(value.text) + '\'';
      break;
    case CueToken::Newline:
      out += "NL";
      break;
    case CueToken::Colon:
      out += ':';
      break;
    case CueToken::Performer:
      out += "PERFORMER";
      break;
    case CueToken::File:
      out += "FILE";
      break;
    case CueToken::Index:
      out += "INDEX";
      break;
    case CueToken::Track:
      out += "TRACK";
      break;
    case CueToken::Audio:
      out += "AUDIO";
      break;
    case CueToken::Title:
      out += "TITLE";
      break;
    case CueToken::Isrc:
      out += "ISRC";
      break;
    case CueToken::Catalog:
      out += "CATALOG";
      break;
    default:
      // A token without a case here shows up as "?" and its number, so it fails the comparison
      // instead of vanishing.
      out += "?" + std::to_string(token);
      break;
  }
}

// Scans a text from memory through a FILE, as the scanner reads from one. Mode "r" never writes to
// the buffer, which makes the const_cast harmless, and passing the size lets zero bytes through.
// The file is closed before the text goes out of scope.
Scan ScanText(const std::string& text) {
  Scan scan;
  std::FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  EXPECT_NE(file, nullptr);
  CueParseState state;
  scan.result = ScanCueTokens(file, &state, AppendToken, &scan.tokens);
  scan.lines = state.line;
  std::fclose(file);
  return scan;
}

struct TokenCase {
  const char* name;
  std::string text;
  const char* tokens;
  int lines;
};

TEST(CueLexer, TokensOfTexts) {
  // The line count follows the NL tokens, not the breaks in the text. A comment swallows its own
  // line break, so "REM GENRE Rock\nTITLE \"T\"\n" has two breaks but counts one line. An unpaired
  // quote is dropped and its text becomes a bare word.
  const TokenCase cases[] = {
      {"index line", "INDEX 01 04:32:17\n", "INDEX #1 #4 : #32 : #17 NL", 1},
      {"keywords", "PERFORMER FILE TRACK INDEX AUDIO TITLE CATALOG ISRC\n",
       "PERFORMER FILE TRACK INDEX AUDIO TITLE CATALOG ISRC NL", 1},
      // Keywords are upper case whole words only.
      {"keyword case", "file Track TRACKS FILE1 REMARK isrc\n",
       "'file' 'Track' 'TRACKS' 'FILE1' 'REMARK' 'isrc' NL", 1},
      {"word with digits", "FLAGS 4CH DCP\n", "'FLAGS' '4CH' 'DCP' NL", 1},
      {"quoted keeps blanks and CR", "TITLE \"a b\tc\rd\"\n", "TITLE 'a b\tc\rd' NL", 1},
      {"quoted keyword is a string", "\"FILE\" \"01\"\n", "'FILE' '01' NL", 1},
      {"punctuation dropped", "a.b-c/d\\e_f\n", "'a' 'b' 'c' 'd' 'e' 'f' NL", 1},
      {"empty quotes dropped", "TITLE \"\"\n", "TITLE NL", 1},
      {"unpaired quote", "TITLE \"abc\nX\"\n", "TITLE 'abc' NL 'X' NL", 2},
      {"lone CR dropped", "A\rB\r\n", "'A' 'B' NL", 1},
      {"CR LF and LF alike", "TITLE \"x\"\r\nFILE a WAVE\n", "TITLE 'x' NL FILE 'a' 'WAVE' NL", 2},
      {"comment line", "REM GENRE Rock\nTITLE \"T\"\n", "TITLE 'T' NL", 1},
      {"comment eats the line break", "TITLE \"T\" REM note\nPERFORMER \"P\"\n",
       "TITLE 'T' PERFORMER 'P' NL", 1},
      {"comment with CR LF", "REM A\r\nISRC X\r\n", "ISRC 'X' NL", 1},
      {"comment at the end", "TITLE T\nREM last", "TITLE 'T' NL", 1},
      {"leading zeros", "007 0\n", "#7 #0 NL", 1},
      {"long number saturates", "CATALOG 99999999999999\n", "CATALOG #2147483647 NL", 1},
      {"bytes from 0x7F up dropped", "\xEF\xBB\xBFTITLE \x7F\xE9t\xE9\n", "TITLE 't' NL", 1},
      {"zero byte dropped", std::string("A\0B\n", 4), "'A' 'B' NL", 1},
      {"blank lines", "\n\r\n\n", "NL NL NL", 3},
      {"empty", "", "", 0},
      // The missing final line break is supplied and counted.
      {"no final line break", "TITLE \"T\"", "TITLE 'T' NL", 1},
      {"only blanks after the last break", "A\n  \t", "'A' NL", 1},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Flex's default rule copies unmatched characters to standard output, so a gap in the
    // scanner's rules would show up here even when the tokens are right.
    testing::internal::CaptureStdout();
    Scan scan = ScanText(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing may be echoed";
    EXPECT_EQ(scan.result, 0);
    EXPECT_EQ(scan.lines, c.lines);
    EXPECT_EQ(scan.tokens, c.tokens);
  }
}

TEST(CueLexer, TextsAreCutTo64Characters) {
  const std::string sixtyFour(64, 'x');
  // The limit holds for quoted text and bare words alike. The characters beyond it are consumed
  // with the value, so they do not come back as a second string.
  EXPECT_EQ(ScanText("\"" + std::string(70, 'x') + "\"\n").tokens, "'" + sixtyFour + "' NL");
  EXPECT_EQ(ScanText(std::string(70, 'x') + "\n").tokens, "'" + sixtyFour + "' NL");
  // Longer than the scanner's 16 KiB buffer: the buffer grows, the value is cut.
  EXPECT_EQ(ScanText("\"" + std::string(40000, 'y') + "\" Z\n").tokens,
            "'" + std::string(64, 'y') + "' 'Z' NL");
}

// The text is 49890 bytes, so it takes several reads. Lines are 14 to 17 bytes long, depending on
// the digits of the number, so the boundaries do not keep falling at the same place in a line.
TEST(CueLexer, TextAcrossManyReadsScansLikeOneLine) {
  // 8 KiB reads: tokens that straddle a read boundary must come out whole.
  std::string text;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    text += "TRACK " + std::to_string(i) + " AUDIO\n";
    // The separator is left out before the first token only, to match how AppendToken joins them.
    expected += (i ? " " : "") + std::string("TRACK #") + std::to_string(i) + " AUDIO NL";
  }
  Scan scan = ScanText(text);
  EXPECT_EQ(scan.tokens, expected);
  EXPECT_EQ(scan.lines, 3000);
}

}  // namespace
}  // namespace ape
