// The tag reader: ID3v1 and APE tags at the end of a stream, the field table
// and its editing rules. A tag with more distinct fields than the table holds
// stops loading at the first field that does not fit, like a malformed one;
// the fields before it stay. Allocation failure while storing a field answers
// -1 in the same way.
#include "decoder/container/TagReader.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "decoder/container/ByteOrder.h"
#include "decoder/container/TextConversion.h"

namespace ape {

namespace {

// Analysis tests the last 128 bytes of the stream for an ID3v1 tag and, failing that, the last 32
// for an APE footer; the first match decides which loader runs. Both loaders feed their values
// through SetField, so loading follows the same duplicate, capacity and read-only rules as later
// edits. Lookups, listings and SetField analyse on first use, and every later call works on the
// same in-memory table. Nothing here writes to the stream.
constexpr int32_t kId3v1Bytes = 128;
constexpr int32_t kApeFooterBytes = 32;
// Bit 31 adds 32 bytes for a header to the reported size; bit 29 marks the block itself as a
// header, and Analyze then ignores it.
constexpr uint32_t kHeaderPresent = 0x80000000u;
constexpr uint32_t kIsHeader = 0x20000000u;

// The genre byte is the index, so the order is part of the format: an entry inserted in the middle
// would rename every genre after it.
const char16_t* const kGenres[] = {
    u"Blues",
    u"Classic Rock",
    u"Country",
    u"Dance",
    u"Disco",
    u"Funk",
    u"Grunge",
    u"Hip-Hop",
    u"Jazz",
    u"Metal",
    u"New Age",
    u"Oldies",
    u"Other",
    u"Pop",
    u"R&B",
    u"Rap",
    u"Reggae",
    u"Rock",
    u"Techno",
    u"Industrial",
    u"Alternative",
    u"Ska",
    u"Death Metal",
    u"Pranks",
    u"Soundtrack",
    u"Euro-Techno",
    u"Ambient",
    u"Trip-Hop",
    u"Vocal",
    u"Jazz+Funk",
    u"Fusion",
    u"Trance",
    u"Classical",
    u"Instrumental",
    u"Acid",
    u"House",
    u"Game",
    u"Sound Clip",
    u"Gospel",
    u"Noise",
    u"AlternRock",
    u"Bass",
    u"Soul",
    u"Punk",
    u"Space",
    u"Meditative",
    u"Instrumental Pop",
    u"Instrumental Rock",
    u"Ethnic",
    u"Gothic",
    u"Darkwave",
    u"Techno-Industrial",
    u"Electronic",
    u"Pop-Folk",
    u"Eurodance",
    u"Dream",
    u"Southern Rock",
    u"Comedy",
    u"Cult",
    u"Gangsta",
    u"Top 40",
    u"Christian Rap",
    u"Pop/Funk",
    u"Jungle",
    u"Native American",
    u"Cabaret",
    u"New Wave",
    u"Psychadelic",
    u"Rave",
    u"Showtunes",
    u"Trailer",
    u"Lo-Fi",
    u"Tribal",
    u"Acid Punk",
    u"Acid Jazz",
    u"Polka",
    u"Retro",
    u"Musical",
    u"Rock & Roll",
    u"Hard Rock",
    u"Folk",
    u"Folk-Rock",
    u"National Folk",
    u"Swing",
    u"Fast Fusion",
    u"Bebop",
    u"Latin",
    u"Revival",
    u"Celtic",
    u"Bluegrass",
    u"Avantgarde",
    u"Gothic Rock",
    u"Progressive Rock",
    u"Psychedelic Rock",
    u"Symphonic Rock",
    u"Slow Rock",
    u"Big Band",
    u"Chorus",
    u"Easy Listening",
    u"Acoustic",
    u"Humour",
    u"Speech",
    u"Chanson",
    u"Opera",
    u"Chamber Music",
    u"Sonata",
    u"Symphony",
    u"Booty Bass",
    u"Primus",
    u"Porn Groove",
    u"Satire",
    u"Slow Jam",
    u"Club",
    u"Tango",
    u"Samba",
    u"Folklore",
    u"Ballad",
    u"Power Ballad",
    u"Rhythmic Soul",
    u"Freestyle",
    u"Duet",
    u"Punk Rock",
    u"Drum Solo",
    u"Acapella",
    u"Euro-House",
    u"Dance Hall",
    u"Goa",
    u"Drum & Bass",
    u"Club House",
    u"Hardcore",
    u"Terror",
    u"Indie",
    u"BritPop",
    u"Black Punk",
    u"Polsk Punk",
    u"Beat",
    u"Christian Gangsta",
    u"Heavy Metal",
    u"Black Metal",
    u"Crossover",
    u"Contemporary C",
    u"Christian Rock",
    u"Merengue",
    u"Salsa",
    u"Thrash Metal",
    u"Anime",
    u"JPop",
    u"SynthPop",
};
static_assert(sizeof kGenres / sizeof kGenres[0] == 148);

char16_t FoldAscii(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

// The mismatch test comes first, so when one name is a prefix of the other the loop ends at the
// shorter one's terminator and reads no further. Neither pointer may be null.
bool SameName(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
    if (*a == 0) return true;
  }
}

// Reads exactly count bytes at the current position, or answers false.
bool ReadWhole(StreamIo* io, void* buffer, int32_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t total = 0;
  while (total < count) {
    int32_t got = 0;
    if (io->Read(out + total, count - total, &got) != ErrorCode::Ok) return false;
    // Zero bytes would make the loop spin forever, and a count above what was asked would push
    // total past the buffer.
    if (got <= 0 || got > count - total) return false;
    total += got;
  }
  return true;
}

}  // namespace

TagField::TagField(const char16_t* name, const void* value, int32_t valueBytes, uint32_t flags)
    : name_(name ? name : u""), valueBytes_(valueBytes < 0 ? 0 : valueBytes), flags_(flags) {
  // Two zero bytes follow the value but are not counted: "ab" occupies four bytes while
  // ValueBytes() answers 2.
  value_.assign(static_cast<size_t>(valueBytes_) + 2, 0);
  if (value && valueBytes_ > 0) std::memcpy(value_.data(), value, static_cast<size_t>(valueBytes_));
}

TagReader::TagReader(StreamIo* stream, int analyseNow) : io_(stream) {
  if (analyseNow) (void)Analyze();
}

TagReader::~TagReader() = default;

const char16_t* TagReader::GenreName(uint8_t genre) {
  // The bound comes from the array: 147 gives "SynthPop", 148 to 255 give "Undefined".
  return genre < sizeof kGenres / sizeof kGenres[0] ? kGenres[genre] : u"Undefined";
}

int32_t TagReader::Analyze() {
  ClearFields();
  tagBytes_ = 0;
  // Set before any loading: the loaders reach GetFieldIndex, whose EnsureAnalyzed would otherwise
  // call Analyze again without end. It also holds for a null stream, which simply leaves an empty
  // table.
  analyzed_ = true;
  if (!io_) return 0;
  const int64_t remembered = io_->Tell();

  uint8_t id3[kId3v1Bytes];
  if (io_->Seek(-kId3v1Bytes, SeekOrigin::End) == ErrorCode::Ok &&
      ReadWhole(io_, id3, kId3v1Bytes) && std::memcmp(id3, "TAG", 3) == 0) {
    tagBytes_ += kId3v1Bytes;
    LoadId3v1(id3);
    (void)io_->Seek(remembered, SeekOrigin::Begin);
    // An APE tag in front of the ID3v1 tag is neither loaded nor counted; the size stays 128.
    return 0;
  }

  uint8_t footer[kApeFooterBytes];
  if (io_->Seek(-kApeFooterBytes, SeekOrigin::End) == ErrorCode::Ok &&
      ReadWhole(io_, footer, kApeFooterBytes) && std::memcmp(footer, "APETAGEX", 8) == 0) {
    const int32_t version = LoadLe32Signed(footer + 8);
    const int32_t tagSize = LoadLe32Signed(footer + 12);
    const int32_t fieldCount = LoadLe32Signed(footer + 16);
    const uint32_t flags = LoadLe32(footer + 20);
    // A negative size cannot describe a tag; it would count bytes the
    // stream does not have.
    if (version <= 2000 && fieldCount <= 0x10000 && tagSize >= 0 &&
        static_cast<int64_t>(tagSize) - kApeFooterBytes <= 0x1000000 && (flags & kIsHeader) == 0) {
      // The stored size covers fields and footer but not the header. A size of 100 with the header
      // bit set reports 132 bytes and leaves 68 for fields. The total is fixed before the fields
      // load, so a malformed field does not change it.
      tagBytes_ += tagSize;
      if (flags & kHeaderPresent) tagBytes_ += kApeFooterBytes;
      LoadApeFields(tagSize, fieldCount);
    }
  }
  (void)io_->Seek(remembered, SeekOrigin::Begin);
  return 0;
}

void TagReader::LoadId3v1(const uint8_t* tag) {
  const char* text = reinterpret_cast<const char*>(tag);
  // The order of these calls becomes the table order, which differs from the byte order in the
  // tag. Text that is blank after trimming adds no field.
  SetFieldFromFixedText(u"Artist", text + 33, 30);
  SetFieldFromFixedText(u"Album", text + 63, 30);
  SetFieldFromFixedText(u"Title", text + 3, 30);
  // Only 28 bytes are taken, because byte 126 is read as the track number below.
  SetFieldFromFixedText(u"Comment", text + 97, 28);
  SetFieldFromFixedText(u"Year", text + 93, 4);
  char track[8];
  std::snprintf(track, sizeof track, "%d", tag[126]);
  SetFieldString(u"Track", track, 0);
  SetFieldWide(u"Genre", GenreName(tag[127]));
}

void TagReader::LoadApeFields(int32_t tagSize, int32_t fieldCount) {
  // Analyze has already limited this to 16 MiB.
  const int32_t areaBytes = tagSize - kApeFooterBytes;
  if (areaBytes <= 0) return;
  // The seek fails for a tag larger than the stream, before anything is
  // allocated for it.
  if (io_->Seek(-tagSize, SeekOrigin::End) != ErrorCode::Ok) return;
  std::vector<uint8_t> area;
  try {
    area.resize(static_cast<size_t>(areaBytes));
  } catch (...) {
    return;
  }
  if (!ReadWhole(io_, area.data(), areaBytes)) return;
  int32_t offset = 0;
  for (int32_t i = 0; i < fieldCount; ++i) {
    int32_t consumed = 0;
    // The offset cannot pass the end of the area, since a successful parse consumes at most the
    // bytes it was given. If the count promises more fields than are stored, the next parse sees
    // fewer than 8 bytes and ends the loop.
    if (ParseField(area.data() + offset, areaBytes - offset, &consumed) != 0) break;
    offset += consumed;
  }
}

// A field is a 4-byte value length, 4 bytes of flags, the name, a zero byte and the value. "Title"
// with a 3-byte value consumes 8 + 5 + 1 + 3 = 17 bytes.
int32_t TagReader::ParseField(const uint8_t* data, int32_t bytesLeft, int32_t* consumed) {
  int32_t ignored = 0;
  if (!consumed) consumed = &ignored;
  *consumed = 0;
  if (!data || bytesLeft < 8) return -1;
  const uint32_t valueBytes = LoadLe32(data);
  const uint32_t flags = LoadLe32(data + 4);
  // Room for the name and its terminator once the value is set aside.
  const int64_t room = static_cast<int64_t>(bytesLeft) - valueBytes - 8;
  int64_t nameLength = -1;
  // An oversized value length makes room negative in 64-bit arithmetic, so the loop never runs and
  // the field is rejected. With a terminator found inside room, the value is known to fit too.
  for (int64_t i = 0; i < room; ++i) {
    const uint8_t c = data[8 + i];
    if (c == 0) {
      nameLength = i;
      break;
    }
    if (c < 0x20 || c > 0x7E) return -1;
  }
  if (nameLength < 0) return -1;
  *consumed = static_cast<int32_t>(8 + nameLength + 1 + valueBytes);
  WideText name(Utf8ToWide(reinterpret_cast<const char*>(data + 8)));
  if (!name) return -1;
  // A repeated name replaces the earlier field, and a zero-length value removes it or does
  // nothing. A repeat of a read-only field answers -1, which ends loading.
  return SetField(name.get(), data + 8 + nameLength + 1, static_cast<int32_t>(valueBytes), flags);
}

int32_t TagReader::GetTagBytes() {
  EnsureAnalyzed();
  return tagBytes_;
}

int32_t TagReader::GetFieldIndex(const char16_t* name) {
  EnsureAnalyzed();
  if (!name) return -1;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (SameName(fields_[i]->Name(), name)) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TagReader::SetField(const char16_t* name, const void* value, int32_t valueBytes,
                            uint32_t flags) {
  if (!name) return -1;
  const bool removal = !value || valueBytes <= 0;
  // The lookup also triggers a pending analysis, so an edit made first is not wiped by a later
  // load.
  const int32_t index = GetFieldIndex(name);
  if (index < 0) {
    if (removal) return 0;
    // Only new names meet the limit; a full table still accepts replacements.
    if (static_cast<int32_t>(fields_.size()) >= kMaxFields) return -1;
    try {
      fields_.push_back(std::make_unique<TagField>(name, value, valueBytes, flags));
    } catch (...) {
      return -1;
    }
    return 0;
  }
  if (fields_[static_cast<size_t>(index)]->IsReadOnly()) return -1;
  if (removal) return RemoveField(index);
  try {
    // The replacement keeps the old index and is built before the old field is released, so name
    // and value may point into the field being replaced.
    fields_[static_cast<size_t>(index)] =
        std::make_unique<TagField>(name, value, valueBytes, flags);
  } catch (...) {
    // The old field was to be deleted either way.
    (void)RemoveField(index);
    return -1;
  }
  return 0;
}

int32_t TagReader::SetFieldString(const char16_t* name, const char* text, int isUtf8) {
  // Empty text for a name not in the table answers -1, as RemoveField receives index -1.
  if (!text || text[0] == 0) return RemoveField(GetFieldIndex(name));
  if (isUtf8) return SetField(name, text, static_cast<int32_t>(std::strlen(text)), 0);
  // A byte outside well-formed UTF-8 is kept as an escape: a stray 0xE9 becomes U+DCE9 and is
  // stored as ED B3 A9.
  NarrowText utf8(AnsiToUtf8(text));
  if (!utf8) return -1;
  return SetField(name, utf8.get(), static_cast<int32_t>(std::strlen(utf8.get())), 0);
}

int32_t TagReader::SetFieldWide(const char16_t* name, const char16_t* text) {
  if (!text || text[0] == 0) return RemoveField(GetFieldIndex(name));
  NarrowText utf8(WideToUtf8(text));
  if (!utf8) return -1;
  // The text is already UTF-8, so the flag 1 skips the narrow conversion.
  return SetFieldString(name, utf8.get(), 1);
}

int32_t TagReader::SetFieldFromFixedText(const char16_t* name, const char* bytes, int32_t length) {
  if (!bytes || length < 0) length = 0;
  std::vector<char> copy;
  try {
    // The extra zero byte terminates text that fills its whole width.
    copy.assign(static_cast<size_t>(length) + 1, 0);
  } catch (...) {
    return 0;
  }
  if (length > 0) std::memcpy(copy.data(), bytes, static_cast<size_t>(length));
  // Cutting runs from the end, so inner spaces survive: "My Song" padded with spaces keeps its
  // middle one.
  for (int32_t i = length - 1; i >= 0 && (copy[i] == ' ' || copy[i] == 0); --i) copy[i] = 0;
  (void)SetFieldString(name, copy.data(), 0);
  return 0;
}

int32_t TagReader::RemoveField(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(fields_.size())) return -1;
  // Later fields move down by one, so indices obtained earlier may now name other fields.
  fields_.erase(fields_.begin() + index);
  return 0;
}

// The analysed state and tag size stay, so a table cleared after analysis is not reloaded by the
// next lookup.
void TagReader::ClearFields() { fields_.clear(); }

int32_t TagReader::FieldCount() {
  EnsureAnalyzed();
  return static_cast<int32_t>(fields_.size());
}

const TagField* TagReader::GetField(int32_t index) {
  EnsureAnalyzed();
  if (index < 0 || index >= static_cast<int32_t>(fields_.size())) return nullptr;
  // The table keeps ownership; the pointer lasts until that field is replaced or removed, or the
  // table is cleared or analysed afresh. Adding other fields does not move it.
  return fields_[static_cast<size_t>(index)].get();
}

}  // namespace ape
