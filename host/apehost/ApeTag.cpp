// The APEv2 tag appended to the APE files we write: FFmpeg's generic tag
// names turned into APE item keys, the cover as a binary item.
#include "host/apehost/ApeTag.h"

#include <algorithm>
#include <cctype>

#include "host/apehost/TextCharset.h"

namespace apehost {

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// FFmpeg's generic names (and the common raw Vorbis names) to APE names.
std::string ApeKeyFor(const std::string& key) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"title", "Title"},
      {"artist", "Artist"},
      {"album", "Album"},
      {"album_artist", "Album Artist"},
      {"albumartist", "Album Artist"},
      {"album artist", "Album Artist"},
      {"date", "Year"},
      {"year", "Year"},
      {"track", "Track"},
      {"tracknumber", "Track"},
      {"disc", "Disc"},
      {"discnumber", "Disc"},
      {"genre", "Genre"},
      {"comment", "Comment"},
      {"description", "Comment"},
      {"composer", "Composer"},
      {"copyright", "Copyright"},
      {"publisher", "Publisher"},
      {"label", "Publisher"},
      {"isrc", "ISRC"},
  };
  const std::string lower = Lower(key);
  for (const auto& [from, to] : kNames) {
    if (lower == from) return to;
  }
  // What a muxer says about itself is not the music's.
  if (lower == "encoder" || lower == "encoded_by") return {};
  // Other keys keep their names when APE can hold them: 2..255 printable
  // ASCII characters, not one of the names other tags start with.
  if (key.size() < 2 || key.size() > 255) return {};
  for (char c : key) {
    if (c < 0x20 || c > 0x7E) return {};
  }
  for (const char* reserved : {"id3", "tag", "oggs", "mp+"}) {
    if (lower == reserved) return {};
  }
  return key;
}

}  // namespace

std::string CleanTagText(const std::string& text) { return CleanText(text); }

std::vector<uint8_t> BuildApeTag(const Metadata& metadata, const CoverArt* cover) {
  std::vector<uint8_t> items;
  std::vector<std::pair<std::string, std::vector<std::string>>> stored;
  uint32_t count = 0;
  std::string trackTotal, discTotal;
  for (const auto& [key, value] : metadata.tags) {
    const std::string lower = Lower(key);
    if (lower == "tracktotal" || lower == "totaltracks") trackTotal = value;
    if (lower == "disctotal" || lower == "totaldiscs") discTotal = value;
  }
  for (const auto& [key, given] : metadata.tags) {
    const std::string lower = Lower(key);
    if (lower == "tracktotal" || lower == "totaltracks" || lower == "disctotal" ||
        lower == "totaldiscs")
      continue;
    std::string value = given;
    const std::string apeKey = ApeKeyFor(key);
    const std::string& total = apeKey == "Track" ? trackTotal : discTotal;
    if ((apeKey == "Track" || apeKey == "Disc") && !total.empty() &&
        value.find('/') == std::string::npos)
      value += "/" + total;
    if (apeKey.empty() || value.empty()) continue;
    // A key given again is another value of the same item.
    const std::string text = CleanTagText(value);
    auto item = std::find_if(stored.begin(), stored.end(),
                             [&](const auto& s) { return Lower(s.first) == Lower(apeKey); });
    if (item == stored.end()) {
      stored.push_back({apeKey, {text}});
    } else if (std::find(item->second.begin(), item->second.end(), text) == item->second.end()) {
      item->second.push_back(text);
    }
  }
  for (const auto& [apeKey, values] : stored) {
    // Several values are one item, zero-separated.
    std::string text;
    for (const std::string& v : values) text += (text.empty() ? "" : std::string(1, '\0')) + v;
    Put32(items, static_cast<uint32_t>(text.size()));
    Put32(items, 0);  // UTF-8 text, read-write
    items.insert(items.end(), apeKey.begin(), apeKey.end());
    items.push_back(0);
    items.insert(items.end(), text.begin(), text.end());
    ++count;
  }
  if (cover != nullptr && !cover->Empty()) {
    // A file name for its extension, a zero byte, the picture.
    const std::string name =
        std::string("cover.") + (cover->mime == "image/png" ? "png" : "jpg") + '\0';
    Put32(items, static_cast<uint32_t>(name.size() + cover->data.size()));
    Put32(items, 2);  // binary
    const std::string key = "Cover Art (Front)";
    items.insert(items.end(), key.begin(), key.end());
    items.push_back(0);
    items.insert(items.end(), name.begin(), name.end());
    items.insert(items.end(), cover->data.begin(), cover->data.end());
    ++count;
  }
  if (count == 0) return {};
  constexpr uint32_t kHasHeader = 0x80000000u;
  constexpr uint32_t kIsHeader = 0x20000000u;
  const auto size = static_cast<uint32_t>(items.size() + 32);  // items and footer
  auto frame = [&](uint32_t flags) {
    std::vector<uint8_t> part = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
    Put32(part, 2000);
    Put32(part, size);
    Put32(part, count);
    Put32(part, flags);
    part.insert(part.end(), 8, 0);
    return part;
  };
  std::vector<uint8_t> tag = frame(kHasHeader | kIsHeader);
  tag.insert(tag.end(), items.begin(), items.end());
  const std::vector<uint8_t> footer = frame(kHasHeader);
  tag.insert(tag.end(), footer.begin(), footer.end());
  return tag;
}

}  // namespace apehost
