// Tags at the end of a stream: ID3v1, APE tags with header and footer rules,
// field parsing and the editing rules of the field table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/container/TagReader.h"
#include "tests/support/MemoryStreamIo.h"
#include "tests/support/StreamWriter.h"

namespace ape {
namespace {

using test::ApeTagItem;
using test::ApeTagLayout;
using test::ByteWriter;
using test::MemoryStreamIo;
using test::TextBytes;

std::vector<uint8_t> Audio() { return std::vector<uint8_t>(300, 0x41); }

std::vector<uint8_t> WithApeTag(const ApeTagLayout& spec) {
  ByteWriter w;
  w.Bytes(Audio());
  test::WriteApeTag(w, spec);
  return w.Take();
}

// Returns the value bytes without their terminators; the marker text keeps a missing field apart
// from an empty one.
std::string Value(TagReader& tags, const char16_t* name) {
  const int32_t index = tags.GetFieldIndex(name);
  if (index < 0) return "<absent>";
  const TagField* field = tags.GetField(index);
  return std::string(reinterpret_cast<const char*>(field->Value()),
                     static_cast<size_t>(field->ValueBytes()));
}

// Table order is kept, so comparing the result checks the order of the fields as well as their
// names.
std::vector<std::u16string> Names(TagReader& tags) {
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < tags.FieldCount(); ++i) names.emplace_back(tags.GetField(i)->Name());
  return names;
}

TEST(TagReader, NoTag) {
  // 31 and 32 lie on either side of the size of an APE tag footer, and 200 leaves room for a
  // 128-byte ID3v1 tag as well. A run of T matches just the first letter of the TAG mark.
  for (size_t size : {0, 10, 31, 32, 200}) {
    MemoryStreamIo io(std::vector<uint8_t>(size, 'T'));
    TagReader tags(&io, 1);
    EXPECT_EQ(tags.GetTagBytes(), 0) << size;
    EXPECT_EQ(tags.FieldCount(), 0);
  }
}

TEST(TagReader, Id3v1Fields) {
  ByteWriter w;
  w.Bytes(Audio());
  test::Id3v1Spec spec;
  // Trailing spaces and zeros are stripped as one run, so the zero in between does not save the
  // spaces before it: only Four is left.
  spec.title = std::string("Four   ") + '\0' + "  ";
  spec.artist = std::string(30, ' ');
  spec.album = "Album";
  spec.year = "1999";
  spec.comment = "nice";
  spec.track = 0;
  spec.genre = 67;
  test::WriteId3v1(w, spec);
  MemoryStreamIo io(w.Take());
  ASSERT_EQ(io.Seek(17, SeekOrigin::Begin), ErrorCode::Ok);
  TagReader tags(&io, 1);
  // Analysis moves around in the stream, so the reader must put back the caller's position, here
  // 17.
  EXPECT_EQ(io.Tell(), 17);
  EXPECT_EQ(tags.GetTagBytes(), 128);
  // All-space artist is not stored; the order is the reader's own.
  EXPECT_EQ(Names(tags), (std::vector<std::u16string>{u"Album", u"Title", u"Comment", u"Year",
                                                      u"Track", u"Genre"}));
  EXPECT_EQ(Value(tags, u"Title"), "Four");
  EXPECT_EQ(Value(tags, u"Track"), "0");
  EXPECT_EQ(Value(tags, u"Genre"), "Psychadelic");
  EXPECT_EQ(Value(tags, u"year"), "1999");
}

TEST(TagReader, Id3v1Genres) {
  // 147 and 148 sit on either side of the end of the genre names. A number past the end still
  // yields a field, with the value Undefined.
  const std::pair<uint8_t, std::string> cases[] = {
      {0, "Blues"}, {67, "Psychadelic"}, {147, "SynthPop"}, {148, "Undefined"}, {255, "Undefined"}};
  for (const auto& [genre, name] : cases) {
    ByteWriter w;
    test::WriteId3v1(w, {.track = 12, .genre = genre});
    MemoryStreamIo io(w.Take());
    TagReader tags(&io, 1);
    EXPECT_EQ(Value(tags, u"Genre"), name);
    EXPECT_EQ(Value(tags, u"Track"), "12");
  }
}

TEST(TagReader, ApeTagSizesWithAndWithoutHeader) {
  // 8 + "Title" + 1 + 54 value bytes = 68 bytes of fields: size 100.
  ApeTagLayout spec;
  spec.items = {{"Title", std::vector<uint8_t>(54, 'v')}};
  for (bool header : {false, true}) {
    spec.header = header;
    MemoryStreamIo io(WithApeTag(spec));
    TagReader tags(&io, 1);
    // The footer takes 32 bytes and counts in the size: 68 + 32 = 100. A header adds 32 more.
    EXPECT_EQ(tags.GetTagBytes(), header ? 132 : 100);
    ASSERT_EQ(tags.FieldCount(), 1);
    EXPECT_EQ(tags.GetField(0)->ValueBytes(), 54);
    // Values end in two zero bytes.
    EXPECT_EQ(tags.GetField(0)->Value()[54], 0);
    EXPECT_EQ(tags.GetField(0)->Value()[55], 0);
  }
}

TEST(TagReader, Id3v1BehindAnApeTagWins) {
  ApeTagLayout spec;
  spec.items = {{"Artist", TextBytes("ape")}};
  spec.header = true;
  ByteWriter w;
  w.Bytes(WithApeTag(spec));
  test::WriteId3v1(w, {.title = "id3"});
  MemoryStreamIo io(w.Take());
  TagReader tags(&io, 1);
  // Only the tag at the very end is taken: neither the size nor the fields of the APE tag in front
  // of it are added.
  EXPECT_EQ(tags.GetTagBytes(), 128);
  EXPECT_EQ(Value(tags, u"Title"), "id3");
  EXPECT_EQ(Value(tags, u"Artist"), "<absent>");
}

TEST(TagReader, FooterValidity) {
  const ApeTagItem item{"Artist", TextBytes("x")};
  // Eight bytes in front of the name, Artist with its terminator and one value byte make 16. With
  // a footer the tag has 48 bytes, with a header as well 80.
  const int32_t fields = 8 + 7 + 1;
  struct Case {
    const char* what;
    ApeTagLayout spec;
    int32_t tagBytes;
    int32_t fieldCount;
  };
  // Limits come in pairs, the last accepted value and the first refused: version 2000 and 2001,
  // 65536 and 65537 fields, 0x1000020 and 0x1000021 bytes. The header flag alone adds 32 bytes,
  // though no header is in the stream. A size that passes the checks is reported even when the
  // fields cannot be read: the stream has just 300 + 48 = 348 bytes, so a size of 5000 yields 5000
  // and no fields.
  const Case cases[] = {
      {"plain", {.items = {item}}, fields + 32, 1},
      {"version 2000", {.items = {item}, .version = 2000}, fields + 32, 1},
      {"version 2001", {.items = {item}, .version = 2001}, 0, 0},
      {"65536 fields", {.items = {item}, .fieldCount = 0x10000}, fields + 32, 1},
      {"65537 fields", {.items = {item}, .fieldCount = 0x10001}, 0, 0},
      {"footer says header", {.items = {item}, .footerFlags = 0x20000000}, 0, 0},
      {"header flag, no header", {.items = {item}, .footerFlags = 0x80000000}, fields + 64, 1},
      {"size at the limit", {.items = {item}, .tagSize = 0x1000020}, 0x1000020, 0},
      {"size past the limit", {.items = {item}, .tagSize = 0x1000021}, 0, 0},
      {"size below a footer", {.tagSize = 20}, 20, 0},
      // The tag is counted, but its field area cannot be read.
      {"size beyond the stream", {.items = {item}, .tagSize = 5000}, 5000, 0},
      {"negative size", {.items = {item}, .tagSize = -64}, 0, 0},
  };
  for (const Case& c : cases) {
    MemoryStreamIo io(WithApeTag(c.spec));
    TagReader tags(&io, 1);
    EXPECT_EQ(tags.GetTagBytes(), c.tagBytes) << c.what;
    EXPECT_EQ(tags.FieldCount(), c.fieldCount) << c.what;
    EXPECT_EQ(io.Tell(), 0) << c.what;
  }
}

TEST(TagReader, FieldParsingRules) {
  const auto ro = [](std::string name, std::string value) {
    // The 1 is the flags value that makes an item read-only; items that leave it out can be
    // replaced.
    return ApeTagItem{std::move(name), TextBytes(value), 1};
  };
  struct Case {
    const char* what;
    std::vector<ApeTagItem> items;
    std::vector<std::u16string> names;
    std::string firstValue;
  };
  // A repeat takes over the slot and brings its own spelling, so ARTIST stands first. Parsing ends
  // at the first item that fails, and the fields read before it stay: Album after the refused
  // Artist and C after the bad name are never stored. Name bytes 0x20 and 0x7E are accepted, while
  // their outer neighbours 0x1F and 0x7F are not.
  const Case cases[] = {
      {"repeated name replaces in place",
       {{"Artist", TextBytes("a")}, {"Title", TextBytes("t")}, {"ARTIST", TextBytes("b")}},
       {u"ARTIST", u"Title"},
       "b"},
      {"empty value removes",
       {{"Artist", TextBytes("a")}, {"Title", TextBytes("t")}, {"artist", {}}},
       {u"Title"},
       "t"},
      {"read-only repeat stops parsing",
       {ro("Artist", "a"),
        {"Title", TextBytes("t")},
        {"Artist", TextBytes("b")},
        {"Album", TextBytes("x")}},
       {u"Artist", u"Title"},
       "a"},
      {"name bytes 0x20 and 0x7E", {{" ~", TextBytes("v")}}, {u" ~"}, "v"},
      {"name byte 0x7F",
       {{"A", TextBytes("a")}, {"B\x7F", TextBytes("b")}, {"C", TextBytes("c")}},
       {u"A"},
       "a"},
      {"name byte 0x80", {{"A", TextBytes("a")}, {"\x80", TextBytes("b")}}, {u"A"}, "a"},
      {"name byte 0x1F", {{"A", TextBytes("a")}, {"\x1F", TextBytes("b")}}, {u"A"}, "a"},
      {"value longer than the tag",
       {{"A", TextBytes("a")}, {"B", TextBytes("b"), 0, 0x7FFFFFF0}},
       {u"A"},
       "a"},
  };
  for (const Case& c : cases) {
    ApeTagLayout spec;
    spec.items = c.items;
    MemoryStreamIo io(WithApeTag(spec));
    TagReader tags(&io, 1);
    EXPECT_EQ(Names(tags), c.names) << c.what;
    if (tags.FieldCount() > 0) {
      EXPECT_EQ(Value(tags, c.names[0].c_str()), c.firstValue) << c.what;
    }
  }
}

TEST(TagReader, ParseFieldBounds) {
  // ParseField works on the bytes passed in, so no stream is needed.
  TagReader tags(nullptr, 0);
  std::vector<uint8_t> field = test::ApeTagFieldBytes({{"Name", TextBytes("value")}});
  int32_t consumed = -1;
  EXPECT_EQ(tags.ParseField(field.data(), static_cast<int32_t>(field.size()), &consumed), 0);
  EXPECT_EQ(consumed, 8 + 5 + 5);
  // One byte short: the terminator no longer fits beside the value.
  EXPECT_EQ(tags.ParseField(field.data(), static_cast<int32_t>(field.size()) - 1, &consumed), -1);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(tags.ParseField(field.data(), 7, &consumed), -1);
  // A name without terminator in the room left.
  std::vector<uint8_t> open = {0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'};
  EXPECT_EQ(tags.ParseField(open.data(), static_cast<int32_t>(open.size()), &consumed), -1);
}

TEST(TagReader, FieldCountInTheFooterLimitsParsing) {
  ApeTagLayout spec;
  spec.items = {{"A", TextBytes("1")}, {"B", TextBytes("2")}, {"C", TextBytes("3")}};
  // The third item is in the stream but beyond the count, so it is ignored.
  spec.fieldCount = 2;
  MemoryStreamIo io(WithApeTag(spec));
  TagReader tags(&io, 1);
  EXPECT_EQ(Names(tags), (std::vector<std::u16string>{u"A", u"B"}));
}

TEST(TagReader, TableHolds256FieldsAndStopsAtTheNext) {
  ApeTagLayout spec;
  for (int i = 0; i < 256; ++i) spec.items.push_back({"F" + std::to_string(i), TextBytes("v")});
  spec.items.push_back({"Extra", TextBytes("e")});
  spec.items.push_back({"F0", TextBytes("replaced")});
  MemoryStreamIo io(WithApeTag(spec));
  TagReader tags(&io, 1);
  EXPECT_EQ(tags.FieldCount(), 256);
  EXPECT_EQ(tags.GetFieldIndex(u"Extra"), -1);
  // F0 keeps its first value because parsing stopped at Extra, the 257th name. The replacement
  // behind it was never reached, though it needs no new slot.
  EXPECT_EQ(Value(tags, u"F0"), "v");
  EXPECT_EQ(Value(tags, u"f255"), "v");
  EXPECT_NE(tags.SetField(u"Another", "x", 1, 0), 0);
  EXPECT_EQ(tags.SetField(u"F1", "y", 1, 0), 0);  // replacing still works
}

TEST(TagReader, EditingRules) {
  MemoryStreamIo io;
  TagReader tags(&io, 0);
  EXPECT_EQ(tags.SetField(nullptr, "x", 1, 0), -1);
  EXPECT_EQ(tags.SetField(u"Missing", nullptr, 0, 0), 0);  // removal of nothing
  EXPECT_EQ(tags.SetField(u"Locked", "abc", 3, TagField::kReadOnly), 0);
  EXPECT_EQ(tags.SetField(u"Open", "abc", 3, 0), 0);
  // The read-only flag blocks both replacing and removing through SetField, whatever the case of
  // the name.
  EXPECT_EQ(tags.SetField(u"LOCKED", "new", 3, 0), -1);
  EXPECT_EQ(tags.SetField(u"locked", nullptr, 0, 0), -1);
  EXPECT_EQ(Value(tags, u"Locked"), "abc");
  // Empty text goes through RemoveField and so ignores the read-only flag.
  EXPECT_EQ(tags.SetFieldString(u"Locked", "", 1), 0);
  // Removing an absent field is an error here, while SetField returns 0 for it.
  EXPECT_EQ(tags.SetFieldString(u"Locked", nullptr, 1), -1);  // gone already
  EXPECT_EQ(tags.SetField(u"open", "x", -5, 0), 0);           // removal
  EXPECT_EQ(tags.FieldCount(), 0);

  // Wide text is stored as UTF-8: U+00C4 becomes C3 84 and U+20AC becomes E2 82 AC.
  EXPECT_EQ(tags.SetFieldWide(u"Wide", u"\u00C4\u20AC"), 0);
  EXPECT_EQ(Value(tags, u"Wide"), "\xC3\x84\xE2\x82\xAC");
  EXPECT_EQ(tags.SetFieldString(u"Narrow", "caf\xC3\xA9", 0), 0);
  EXPECT_EQ(Value(tags, u"Narrow"), "caf\xC3\xA9");
  // The eight bytes are a, b, space, zero, c, space, zero, space. Stripping spaces and zeros from
  // the end stops at c; then the text is cut at the first zero, so the space after b stays. The
  // other order would lose it.
  EXPECT_EQ(tags.SetFieldFromFixedText(u"Fixed", "ab \0c \0 ", 8), 0);
  EXPECT_EQ(Value(tags, u"Fixed"), "ab ");  // cut at the inner zero
  // Nothing is left after stripping, and empty text removes the field set just before.
  EXPECT_EQ(tags.SetFieldFromFixedText(u"Fixed", "    ", 4), 0);
  EXPECT_EQ(Value(tags, u"Fixed"), "<absent>");
  EXPECT_EQ(tags.RemoveField(-1), -1);
  EXPECT_EQ(tags.RemoveField(tags.FieldCount()), -1);
  // Wide goes and Narrow moves down to index 0, so an index taken before a removal may no longer
  // fit.
  EXPECT_EQ(tags.RemoveField(0), 0);
  EXPECT_EQ(Names(tags), std::vector<std::u16string>{u"Narrow"});
  tags.ClearFields();
  EXPECT_EQ(tags.FieldCount(), 0);

  // A negative length counts as zero, and the terminator is still there to read.
  const TagField negative(u"N", "abc", -3, 0);
  EXPECT_EQ(negative.ValueBytes(), 0);
  EXPECT_EQ(negative.Value()[0], 0);
}

TEST(TagReader, DeferredAnalysisAndReanalysis) {
  ApeTagLayout spec;
  spec.items = {{"Artist", TextBytes("a")}};
  MemoryStreamIo io(WithApeTag(spec));
  // With 0 the constructor leaves the stream unread; the first GetTagBytes runs the analysis.
  TagReader tags(&io, 0);
  EXPECT_FALSE(tags.Analyzed());
  EXPECT_EQ(io.ReadCalls(), 0);
  EXPECT_EQ(tags.GetTagBytes(), 8 + 7 + 1 + 32);
  EXPECT_TRUE(tags.Analyzed());
  EXPECT_EQ(tags.SetField(u"Added", "x", 1, 0), 0);
  // Analyzing again discards edits: Added is lost, as it was never in the stream.
  EXPECT_EQ(tags.Analyze(), 0);  // starts from an empty table
  EXPECT_EQ(Names(tags), std::vector<std::u16string>{u"Artist"});
}

}  // namespace
}  // namespace ape
