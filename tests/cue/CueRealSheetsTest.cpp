// Cue sheets collected from real rips and hand-written files (kept in the
// shared folder outside the repository, read in place). Each
// loads, or is refused with the parser's message where the grammar does not
// accept it; none may end the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "cue/CueSheet.h"
#include "tests/support/SharedMaterial.h"

namespace ape {
namespace {

struct Expected {
  uint32_t tracks;      // when loaded
  const char* message;  // null: loads
};

// Refusals, by what the grammar does not take: a second FILE line (one audio
// file per sheet), PREGAP and other lines with numbers, an ISRC or CATALOG
// that is not one bare word, blank lines before the tracks end, tracks that
// are not AUDIO, lower-case keywords, a last track without lines, UTF-16 text
// and CR-only line ends.
const std::map<std::string, Expected> kOutcomes = {
    {"01-eac-single-file-cp1252-index00-pregaps.cue", {11, nullptr}},
    {"02-eac-noncompliant-file-per-track-isrc-data-track-stub.cue",
     {0, "Parse error on line 9: parse error\n"}},  // second FILE
    {"03-eac-single-file-21-tracks-zero-isrc-catalog.cue",
     {0, "Parse error on line 7: parse error\n"}},  // ISRC 000000000000 is a number
    {"04-eac-file-per-track-gaps-as-pregap.cue", {0, "Parse error on line 7: parse error\n"}},
    {"05-eac-single-track-flags-dcp-pregap.cue", {0, "Parse error on line 7: parse error\n"}},
    {"06-ripper-isrc-catalog-no-titles.cue", {13, nullptr}},
    {"07-ripper-track-one-pregap-hidden-audio.cue", {0, "Parse error on line 2: parse error\n"}},
    {"08-hidden-track-one-audio-index01-late.cue", {2, nullptr}},
    {"09-eac-latin1-file-per-track-no-final-newline.cue",
     {0, "Parse error on line 13: parse error\n"}},
    {"10-eac-latin1-flags-dcp-file-per-track.cue", {0, "Parse error on line 15: parse error\n"}},
    {"11-utf8-songwriter-replaygain-file-per-track.cue",
     {0, "Parse error on line 15: parse error\n"}},
    {"12-eac-single-file-25-tracks-crlf.cue", {25, nullptr}},
    {"13-ninety-nine-tracks.cue", {99, nullptr}},
    {"14-cp1251-two-files-blank-lines-crlf.cue", {0, "Parse error on line 3: parse error\n"}},
    {"15-gbk-crlf-unknown-keyword.cue", {4, nullptr}},
    {"16-utf8-bom-cjk-lf.cue", {12, nullptr}},
    {"17-utf8-bom-crlf-no-final-newline-isrc-catalog.cue", {4, nullptr}},
    {"18-utf8-japanese-lf-no-final-newline.cue", {12, nullptr}},
    {"19-utf16le-bom-crlf-file-per-track.cue", {0, "Parse error on line 1: parse error\n"}},
    {"20-utf8-double-encoded-cyrillic-mojibake.cue", {4, nullptr}},
    {"21-vinyl-sides-two-files-utf8-crlf.cue", {0, "Parse error on line 16: parse error\n"}},
    {"22-catalog-flags-pre-isrc-99-indexes-28-tracks.cue",
     {0, "Parse error on line 109: parse error\n"}},  // ISRC with dashes
    {"23-crlf-quoted-catalog-no-final-newline.cue", {0, "Parse error on line 0: parse error\n"}},
    {"24-vcd-mode2-data-tracks-crlf.cue", {0, "Parse error on line 1: parse error\n"}},
    {"25-mode1-data-track-then-audio.cue", {0, "Parse error on line 1: parse error\n"}},
    {"26-extended-cdtext-keywords-pregap-postgap.cue", {0, "Parse error on line 9: parse error\n"}},
    {"27-scene-rip-flags-dcp-unindented-first-track.cue", {11, nullptr}},
    {"28-cdtextfile-songwriter-all-flags.cue", {2, nullptr}},
    {"29-tabs-crlf-globals-after-file-rem-args.cue", {2, nullptr}},
    {"30-mixed-case-keywords-mp3-file.cue", {0, "Parse error on line 4: parse error\n"}},
    {"31-tabs-and-mixed-indentation.cue", {2, nullptr}},
    {"32-malformed-empty-file.cue", {0, "Parse error on line 0: parse error\n"}},
    {"33-malformed-cr-only-line-endings-bare-numbers.cue",
     {0, "Parse error on line 0: parse error\n"}},
    {"34-malformed-file-per-track-index00-only-unquoted-titles.cue",
     {0, "Parse error on line 6: parse error\n"}},
    {"35-malformed-comment-styles-unknown-keywords.cue",
     {0, "Parse error on line 7: parse error\n"}},  // quoted CATALOG
    {"36-malformed-frame-over-74-no-final-newline.cue",
     {0, "Parse error on line 7: parse error\n"}},  // TITLE Title 2
    {"37-malformed-unknown-track-mode.cue", {0, "Parse error on line 1: parse error\n"}},
    {"38-malformed-several-indexes-on-one-line.cue", {0, "Parse error on line 1: parse error\n"}},
    {"39-malformed-unpadded-times-repeated-track-number.cue",
     {0, "Parse error on line 6: parse error\n"}},  // last track without lines
};

TEST(CueRealSheets, LoadOrAreRefusedWithAMessage) {
  const std::filesystem::path folder = test::RealSheetsOrSkip();
  if (folder.empty()) return;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".cue") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++seen;
    CueSheet sheet;
    testing::internal::CaptureStderr();
    ErrorCode result = LoadCueSheetInto(entry.path().c_str(), &sheet);
    const std::string messages = testing::internal::GetCapturedStderr();
    auto expected = kOutcomes.find(name);
    if (expected == kOutcomes.end()) {
      // A sheet added later: it must load or be refused with a message.
      EXPECT_TRUE(result == ErrorCode::Ok ? messages.empty() : !messages.empty()) << messages;
      continue;
    }
    if (expected->second.message == nullptr) {
      EXPECT_EQ(result, ErrorCode::Ok) << messages;
      EXPECT_EQ(messages, "");
      EXPECT_EQ(sheet.trackCount, expected->second.tracks);
    } else {
      EXPECT_EQ(result, ErrorCode::InvalidInput);
      EXPECT_EQ(messages, expected->second.message);
    }
  }
  EXPECT_GE(seen, static_cast<int>(kOutcomes.size()));
}

}  // namespace
}  // namespace ape
