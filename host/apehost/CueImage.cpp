// The host's side of cue images: a track's tags from its sheet and the
// image's tag, and what an APE image's tag holds (fields, cover, sheet).
#include "host/apehost/CueImage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "decoder/container/LocalFileIo.h"
#include "decoder/container/TagReader.h"
#include "decoder/container/TextConversion.h"
#include "host/apehost/ApeFileWriter.h"
#include "host/apehost/TagConventions.h"
#include "host/apehost/TextCharset.h"

namespace apehost {

namespace {

// Goes through unsigned char because toupper is undefined for the negative values that bytes above
// 0x7F have where char is signed.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// stat follows links, so a link to a regular file counts, while a folder that happens to be named
// cover.jpg does not.
bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// index must be below the number of tracks in the sheet; it is not checked. The sheet's fields go
// in first and the image's tags fill the gaps afterwards, so the order of the steps is the order
// of precedence.
Metadata CueImage::TrackTags(size_t index, const Metadata& imageTags) const {
  const CueTrackText& track = Text().tracks[index];
  Metadata tags;
  auto has = [&](const std::string& key) {
    for (const auto& [k, v] : tags.tags) {
      if (Upper(k) == Upper(key)) return true;
    }
    return false;
  };
  // The first value given for a key stays and later ones are dropped, whatever the case of the
  // key. Empty values are ignored, so callers can pass a field without testing it.
  auto add = [&](const std::string& key, const std::string& value) {
    if (value.empty() || has(key)) return;
    tags.tags.emplace_back(key, CleanTagText(value));
  };
  // REM lines of the track, then of the disc.
  auto rem = [&](const char* what) {
    // An empty value in the track's list does not hide the disc's. Keys are compared exactly here,
    // unlike in has.
    for (const auto* list : {&track.rem, &Text().rem}) {
      for (const auto& [k, v] : *list) {
        if (k == what && !v.empty()) return v;
      }
    }
    return std::string();
  };
  // Numbers of zeros are what rippers write when they know none.
  auto known = [](const std::string& code) {
    // "0000000000000" or "00-000" gives an empty string, which add then drops; one other character
    // is enough to keep the whole code.
    return code.find_first_not_of("0- ") != std::string::npos ? code : std::string();
  };
  add("title", track.title);
  add("artist", track.performer.empty() ? Text().performer : track.performer);
  add("album", Text().title);
  add("album_artist", Text().performer);
  // Track 3 of a sheet with 12 tracks gives "3/12".
  add("track", std::to_string(track.number) + "/" + std::to_string(Text().sheetTracks));
  const std::string disc = rem("DISCNUMBER");
  const std::string discs = rem("TOTALDISCS");
  // Disc "1" with total "2" gives "1/2"; a total without a disc number is not stored.
  if (!disc.empty()) add("disc", discs.empty() ? disc : disc + "/" + discs);
  // The nearest source wins: the track's own songwriter, then a COMPOSER remark of track or disc,
  // then the disc's songwriter.
  const std::string songwriter = !track.songwriter.empty()  ? track.songwriter
                                 : !rem("COMPOSER").empty() ? rem("COMPOSER")
                                                            : Text().songwriter;
  add("composer", songwriter);
  add("genre", Text().genre);
  add("date", Text().date);
  // Every comment of the disc, each a field of its own.
  for (const auto& [k, v] : Text().rem) {
    // Bypasses add, which would keep only the first comment because the key is then taken.
    if (k == "COMMENT" && !v.empty()) tags.tags.emplace_back("comment", CleanTagText(v));
  }
  add("isrc", known(track.isrc));
  add("barcode", known(Text().catalog));
  for (const char* gain : {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK",
                           "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"}) {
    add(gain, rem(gain));
  }
  // What the sheet says wins; every value of a field it leaves open is taken.
  const size_t fromSheet = tags.tags.size();
  // Only the first fromSheet entries are searched below. If the search ran over the growing list,
  // the first of two genres from the image would block the second.
  for (const auto& [key, value] : imageTags.tags) {
    // The image's title and number are the whole disc's, not a track's.
    if (key == "title" || key == "track") continue;
    // The disc's gain is no track's.
    if (Upper(key).rfind("REPLAYGAIN_TRACK", 0) == 0) continue;
    bool said = false;
    for (size_t i = 0; i < fromSheet; ++i) said = said || Upper(tags.tags[i].first) == Upper(key);
    if (!said) tags.tags.emplace_back(key, value);
  }
  return tags;
}

// Runs over the fields twice: first to gather the text from which the code page is guessed, then
// to convert and store. The guess has to be finished before the first value is converted. A null
// tag gives empty metadata.
Metadata MetadataFromTag(ape::TagReader* tag, const std::string& charset) {
  Metadata metadata;
  if (tag == nullptr) return metadata;
  static const std::pair<const char*, const char*> kNames[] = {
      {"title", "title"},         {"artist", "artist"},
      {"album", "album"},         {"album artist", "album_artist"},
      {"year", "date"},           {"date", "date"},
      {"track", "track"},         {"disc", "disc"},
      {"genre", "genre"},         {"comment", "comment"},
      {"composer", "composer"},   {"copyright", "copyright"},
      {"publisher", "publisher"}, {"isrc", "isrc"},
      {"catalog", "barcode"},     {"barcode", "barcode"},
      {"performer", "performer"}, {"albumartist", "album_artist"},
  };
  const int32_t count = tag->FieldCount();
  // Item types other than text (binary, a link) are not tags to copy.
  auto text = [&](int32_t i) -> const ape::TagField* {
    const ape::TagField* field = tag->GetField(i);
    if (field == nullptr || (field->Flags() & 0x6u) != 0 || field->ValueBytes() <= 0)
      return nullptr;
    return field;
  };
  // Legacy text is guessed once for the whole tag, as info does: one short
  // item alone is too little to tell a code page by.
  std::string legacy = charset;
  // A charset from the caller is taken as it is, and no guess is made.
  if (legacy.empty()) {
    std::vector<std::string> texts;
    for (int32_t i = 0; i < count; ++i) {
      if (const ape::TagField* field = text(i)) {
        texts.emplace_back(reinterpret_cast<const char*>(field->Value()),
                           static_cast<size_t>(field->ValueBytes()));
      }
    }
    legacy = GuessCommonCharset(texts);
  }
  for (int32_t i = 0; i < count; ++i) {
    const ape::TagField* field = text(i);
    if (field == nullptr) continue;
    ape::NarrowText name(ape::WideToUtf8(field->Name()));
    if (!name) continue;
    std::string lower = name.get();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* key = nullptr;
    for (const auto& [from, to] : kNames) {
      if (lower == from) key = to;
    }
    // key may point into this string, so it has to live until the values below are stored.
    const std::string upper = Upper(lower);
    if (key == nullptr && upper.rfind("REPLAYGAIN_", 0) == 0) key = upper.c_str();
    if (key == nullptr) continue;
    const std::string value(reinterpret_cast<const char*>(field->Value()),
                            static_cast<size_t>(field->ValueBytes()));
    // A multi-valued APE text holds its values zero-separated: each a field.
    for (size_t from = 0; from < value.size();) {
      const size_t zero = std::min(value.find('\0', from), value.size());
      const std::string item = value.substr(from, zero - from);
      if (item.empty()) {
      } else if (!legacy.empty() && !IsValidUtf8(item)) {
        metadata.tags.emplace_back(key, CleanTagText(TagTextToUtf8(item, legacy)));
      } else {
        metadata.tags.emplace_back(key, CleanTagText(item));
      }
      from = zero + 1;
    }
  }
  return metadata;
}

}  // namespace apehost

namespace apehost {

// The first non-empty text item of that name is taken, in any letter case. Its bytes are returned
// unconverted, so the caller has to deal with their encoding.
std::string EmbeddedCueSheet(ape::TagReader* tag) {
  if (tag == nullptr) return {};
  const int32_t count = tag->FieldCount();
  for (int32_t i = 0; i < count; ++i) {
    const ape::TagField* field = tag->GetField(i);
    if (field == nullptr || (field->Flags() & 0x6u) != 0 || field->ValueBytes() <= 0) continue;
    ape::NarrowText name(ape::WideToUtf8(field->Name()));
    if (!name || Upper(name.get()) != "CUESHEET") continue;
    std::string text(reinterpret_cast<const char*>(field->Value()),
                     static_cast<size_t>(field->ValueBytes()));
    // Cuts at the first zero byte; without one, find gives npos and the whole text is returned.
    return text.substr(0, text.find('\0'));
  }
  return {};
}

// The item's type flags are not looked at; the name selects the item and the picture's own bytes
// decide whether it is accepted.
CoverArt CoverFromTag(ape::TagReader* tag) {
  CoverArt cover;
  if (tag == nullptr) return cover;
  const int32_t count = tag->FieldCount();
  for (int32_t i = 0; i < count; ++i) {
    const ape::TagField* field = tag->GetField(i);
    if (field == nullptr || field->ValueBytes() <= 0) continue;
    ape::NarrowText name(ape::WideToUtf8(field->Name()));
    if (!name || Upper(name.get()) != "COVER ART (FRONT)") continue;
    const std::string value(reinterpret_cast<const char*>(field->Value()),
                            static_cast<size_t>(field->ValueBytes()));
    const size_t zero = value.find('\0');
    // In "cover.jpg", zero, picture, the zero is at 9 and the picture starts at 10. A value with
    // no zero byte is taken as the picture itself.
    cover.data = zero == std::string::npos ? value : value.substr(zero + 1);
    cover.mime = PictureMime(cover.data);
    // The loop ends after the first item of this name, so a refused picture means no cover, even
    // if another such item follows.
    if (cover.mime.empty()) cover = CoverArt{};
    break;
  }
  return cover;
}

// The order of the names counts before that of the extensions: cover.png is preferred to
// folder.jpg. A file that cannot be opened, is too large or is not a known picture is passed over
// and the search goes on.
CoverArt CoverBeside(const std::string& folder) {
  const std::filesystem::path base = folder.empty() ? "." : folder;
  for (const char* name : {"cover", "folder", "front"}) {
    for (const char* extension : {".jpg", ".jpeg", ".png"}) {
      const std::filesystem::path path = base / (std::string(name) + extension);
      if (!IsFile(path.string())) continue;
      std::FILE* file = std::fopen(path.c_str(), "rb");
      if (file == nullptr) continue;
      CoverArt cover;
      char buffer[65536];
      size_t got;
      // Stops reading at 16 MiB, so a huge file is not loaded whole. The test after the loop
      // refuses anything that reached the limit, since it may be cut short.
      while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 &&
             cover.data.size() < (16u << 20)) {
        cover.data.append(buffer, got);
      }
      std::fclose(file);
      cover.mime = PictureMime(cover.data);
      if (!cover.mime.empty() && cover.data.size() < (16u << 20)) return cover;
    }
  }
  return {};
}

// Both results are cleared first, so each early return leaves them empty rather than holding an
// earlier file's values. Neither pointer may be null.
void ReadImageTags(const std::string& apePath, bool noCover, Metadata* tags, CoverArt* cover,
                   const std::string& charset) {
  *tags = Metadata{};
  *cover = CoverArt{};
  std::string extension = std::filesystem::path(apePath).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The content is examined only when the extension is not .ape, so an APE file under another name
  // still takes the tag path below.
  if (extension != ".ape" && !LooksLikeApe(apePath)) {
    // A cue image in another format: its tags as FFmpeg reads them.
    std::string ignored;
    // A failure to open is not reported; the caller just gets empty tags and no cover.
    const std::unique_ptr<PcmReader> reader = PcmReader::Open(apePath, "", nullptr, &ignored);
    if (reader) {
      *tags = reader->Tags();
      if (!noCover) *cover = reader->Cover();
    }
    return;
  }
  ape::WideText name(ape::AnsiToWide(apePath.c_str()));
  if (!name) return;
  ape::LocalFileIo io;
  if (io.OpenReadOnly(name.get()) != ape::ErrorCode::Ok) return;
  // The reader is given a pointer to io, so io is declared first and destroyed after it.
  ape::TagReader tag(&io, 1);
  *tags = MetadataFromTag(&tag, charset);
  if (!noCover) *cover = CoverFromTag(&tag);
}

// Returns the empty string both when the file cannot be opened and when it holds no sheet, so a
// caller cannot tell the two apart.
std::string EmbeddedCueSheetOf(const std::string& apePath) {
  ape::WideText name(ape::AnsiToWide(apePath.c_str()));
  if (!name) return {};
  ape::LocalFileIo io;
  if (io.OpenReadOnly(name.get()) != ape::ErrorCode::Ok) return {};
  ape::TagReader tag(&io, 1);
  return EmbeddedCueSheet(&tag);
}

}  // namespace apehost
