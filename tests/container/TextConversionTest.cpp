// Text conversions: the unit-by-unit UTF-8 coders of tag text, and the byte
// names of files, which must survive a trip through UTF-16 unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "decoder/container/TextConversion.h"

namespace ape {
namespace {

std::u16string Wide(const char16_t* text) {
  WideText owned(const_cast<char16_t*>(text));
  return owned ? std::u16string(owned.get()) : std::u16string(u"<null>");
}

std::string Narrow(const char* text) {
  NarrowText owned(const_cast<char*>(text));
  return owned ? std::string(owned.get()) : std::string("<null>");
}

TEST(TextConversion, Utf8CodersWorkUnitByUnit) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  const Case cases[] = {
      {u"plain ASCII ~", "plain ASCII ~"},
      {u"\u00C4", "\xC3\x84"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      // A surrogate pair is two units, each written as three bytes.
      {u"\xD83D\xDE00", "\xED\xA0\xBD\xED\xB8\x80"},
      {u"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Narrow(WideToUtf8(c.wide.c_str())), c.utf8);
    EXPECT_EQ(Wide(Utf8ToWide(c.utf8.c_str())), c.wide);
  }
}

TEST(TextConversion, Utf8ToWideTakesLeadBytesAtFaceValue) {
  // 0xF0 leads three bytes; the lone 0x80 that is left leads two, and is cut
  // off by the terminator.
  EXPECT_EQ(Wide(Utf8ToWide("\xF0\x9F\x98\x80")), std::u16string(u"\x07D8"));
  // Continuation bytes are not checked.
  EXPECT_EQ(Wide(Utf8ToWide("\xC3\x41")), std::u16string(u"\x00C1"));
  // Sequences cut off by the terminator stop there.
  EXPECT_EQ(Wide(Utf8ToWide("a\xE2\x82")), std::u16string(u"a"));
  EXPECT_EQ(Wide(Utf8ToWide("\xC3")), std::u16string());
}

TEST(TextConversion, EmptyAndNullInputsGiveOnlyTheTerminator) {
  EXPECT_EQ(Wide(AnsiToWide(nullptr)), std::u16string());
  EXPECT_EQ(Wide(AnsiToWide("")), std::u16string());
  EXPECT_EQ(Wide(Utf8ToWide("")), std::u16string());
  EXPECT_EQ(Narrow(WideToUtf8(u"")), std::string());
  EXPECT_EQ(Narrow(AnsiToUtf8("")), std::string());
  EXPECT_EQ(Narrow(WideToAnsi(u"")), std::string());
}

TEST(TextConversion, ByteNamesDecodeStrictlyAndComeBackUnchanged) {
  struct Case {
    std::string bytes;
    std::u16string wide;
  };
  const Case cases[] = {
      {"song.ape", u"song.ape"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},              // astral: a surrogate pair
      {"caf\xE9", u"caf\xDCE9"},                          // legacy code page byte
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                      // overlong
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // above U+10FFFF
      {"\xE2\x82", u"\xDCE2\xDC82"},                      // cut-off sequence
      {"\x80x\xFF", u"\xDC80x\xDCFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Wide(AnsiToWide(c.bytes.c_str())), c.wide) << c.bytes;
    EXPECT_EQ(Narrow(WideToAnsi(c.wide.c_str())), c.bytes) << c.bytes;
  }
}

TEST(TextConversion, RandomByteNamesRoundTrip) {
  std::mt19937 random(1234);
  std::uniform_int_distribution<int> length(1, 24);
  // Bias toward bytes that start or continue sequences.
  std::uniform_int_distribution<int> byte(1, 255);
  for (int round = 0; round < 5000; ++round) {
    std::string name;
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
      int b = byte(random);
      if (round % 2) b = 0x80 | (b & 0x7F);
      name.push_back(static_cast<char>(b));
    }
    WideText wide(AnsiToWide(name.c_str()));
    ASSERT_EQ(Narrow(WideToAnsi(wide.get())), name);
  }
}

TEST(TextConversion, AnsiToUtf8GoesThroughUnits) {
  EXPECT_EQ(Narrow(AnsiToUtf8("caf\xC3\xA9")), "caf\xC3\xA9");
  // Astral characters come out as two three-byte units, as tags store them.
  EXPECT_EQ(Narrow(AnsiToUtf8("\xF0\x9F\x98\x80")), "\xED\xA0\xBD\xED\xB8\x80");
}

}  // namespace
}  // namespace ape
