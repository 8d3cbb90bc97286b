// Tag names per format and the FLAC metadata blocks written by hand.
#include "host/apehost/TagConventions.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace apehost {

namespace {

// The cast to unsigned char matters because toupper is undefined for the negative values a plain
// char can hold, such as the bytes of UTF-8 text.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Numbers in a PICTURE block are big-endian, most significant byte first. The tag block needs
// PutLe32 instead, so the two are not interchangeable.
void PutBe32(std::string* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

// Least significant byte first, as Vorbis comments store their lengths: 259 (0x103) becomes 03 01
// 00 00.
void PutLe32(std::string* out, uint32_t value) {
  for (int shift = 0; shift <= 24; shift += 8) out->push_back(static_cast<char>(value >> shift));
}

// Reads the 24-bit length in a FLAC block header. The caller must have three bytes at p; the
// callers here pass head + 1 of a complete four-byte header.
uint32_t Be24(const unsigned char* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// Puts the four-byte header before body: the type in the low seven bits of the first byte, then
// the body's size, which leaves out the header itself. The top bit, which marks the last block,
// stays clear, so whoever places the block at the end must set it.
std::string Block(unsigned type, const std::string& body) {
  std::string out(1, static_cast<char>(type));
  out += static_cast<char>(body.size() >> 16);
  out += static_cast<char>(body.size() >> 8);
  out += static_cast<char>(body.size());
  return out + body;
}

}  // namespace

// The comment block comes first, with the cover's block behind it. RewriteFlacHeader depends on
// this order to cut the result in two again.
std::string FlacTagBlocks(const std::string& vendor,
                          const std::vector<std::pair<std::string, std::string>>& comments,
                          const CoverArt& cover) {
  std::string comment;
  PutLe32(&comment, static_cast<uint32_t>(vendor.size()));
  comment += vendor;
  PutLe32(&comment, static_cast<uint32_t>(comments.size()));
  for (const auto& [key, value] : comments) {
    const std::string field = key + "=" + value;
    // The length covers the name, the equals sign and the value: TITLE=Hi is stored with 8.
    PutLe32(&comment, static_cast<uint32_t>(field.size()));
    comment += field;
  }
  std::string blocks = Block(4, comment);
  if (!cover.Empty()) blocks += Block(6, FlacPictureBlock(cover));
  return blocks;
}

// Works in two passes: the old blocks are sorted into those to keep and the padding, then the new
// header is joined and put over the old one. Nothing in bytes changes before the final replace, so
// after a 0 the caller can append more data and try again.
size_t RewriteFlacHeader(std::string* bytes, const std::string& vendor,
                         const std::vector<std::pair<std::string, std::string>>& comments,
                         const CoverArt& cover) {
  const std::string& in = *bytes;
  // Eight bytes are the marker and one block header, the least that the loop below can start with.
  if (in.size() < 8 || in.compare(0, 4, "fLaC") != 0) return 0;
  // Whole blocks, their last-block flags cleared: STREAMINFO and the kept
  // ones, then ours, then the padding.
  std::vector<std::string> front, padding;
  size_t at = 4;
  for (bool last = false; !last;) {
    // at never passes the end, because the length check below comes before each advance; the
    // unsigned subtraction therefore cannot wrap.
    if (in.size() - at < 4) return 0;
    const auto* head = reinterpret_cast<const unsigned char*>(in.data() + at);
    last = (head[0] & 0x80) != 0;
    const unsigned type = head[0] & 0x7F;
    const size_t length = Be24(head + 1);
    if (in.size() - at - 4 < length) return 0;
    std::string whole = in.substr(at, 4 + length);
    // The type alone clears the last-block flag, since a block that ended the old header may end
    // up in the middle of the new one.
    whole[0] = static_cast<char>(type);
    // Padding is set aside to go behind the new tags. Old comment (4) and picture (6) blocks land
    // in neither list and so disappear.
    if (type == 1) {
      padding.push_back(std::move(whole));
    } else if (type != 4 && type != 6) {
      front.push_back(std::move(whole));
    }
    at += 4 + length;
  }
  // STREAMINFO is type 0 and must lead the kept blocks. The check also guarantees that blocks is
  // not empty when its last entry is flagged below.
  if (front.empty() || front[0][0] != 0) return 0;
  std::vector<std::string> blocks = front;
  const std::string tags = FlacTagBlocks(vendor, comments, cover);
  // The length of the comment block, header included, is where the picture block starts, if there
  // is one. Splitting there makes each entry of blocks one whole block, so that the flag set below
  // hits the header of the last block.
  const size_t comment = 4 + Be24(reinterpret_cast<const unsigned char*>(tags.data()) + 1);
  blocks.push_back(tags.substr(0, comment));
  if (tags.size() > comment) blocks.push_back(tags.substr(comment));
  for (std::string& pad : padding) blocks.push_back(std::move(pad));
  blocks.back()[0] = static_cast<char>(blocks.back()[0] | 0x80);
  std::string joined = "fLaC";
  for (const std::string& block : blocks) joined += block;
  const size_t end = joined.size();
  // at is the end of the old header, so the audio bytes already read move behind the new one
  // unchanged. The returned end is the offset at which they now start.
  bytes->replace(0, at, joined);
  return end;
}

// Each tag takes one of two ways: track and disc numbers are split at the slash, and other keys
// are renamed by kNames or merely put in upper case. Order is kept, as both ways append through
// add.
std::vector<std::pair<std::string, std::string>> VorbisComments(const Metadata& tags) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"title", "TITLE"},
      {"artist", "ARTIST"},
      {"album", "ALBUM"},
      {"album_artist", "ALBUMARTIST"},
      {"date", "DATE"},
      {"genre", "GENRE"},
      {"comment", "COMMENT"},
      {"description", "COMMENT"},
      {"composer", "COMPOSER"},
      {"performer", "PERFORMER"},
      {"copyright", "COPYRIGHT"},
      {"publisher", "PUBLISHER"},
      {"encoder", "ENCODER"},
      {"isrc", "ISRC"},
      {"barcode", "BARCODE"},
      {"catalog", "BARCODE"},
      {"totaltracks", "TRACKTOTAL"},
      {"totaldiscs", "DISCTOTAL"},
  };
  std::vector<std::pair<std::string, std::string>> out;
  // Drops empty values and exact repeats, but keeps a second value under the same name. A comment
  // and a description with the same text thus give one COMMENT, while different texts give two.
  auto add = [&](const std::string& key, const std::string& value) {
    if (value.empty()) return;
    for (const auto& [k, v] : out) {
      if (k == key && v == value) return;
    }
    out.emplace_back(key, value);
  };
  for (const auto& [key, value] : tags.tags) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "3/12" is two fields.
    if (lower == "track" || lower == "disc" || lower == "tracknumber" || lower == "discnumber") {
      const bool track = lower[0] == 't';
      const size_t slash = value.find('/');
      // Without a slash, find gives npos and substr takes the whole value. "3/" yields a number
      // and no total, because add ignores the empty rest.
      add(track ? "TRACKNUMBER" : "DISCNUMBER", value.substr(0, slash));
      if (slash != std::string::npos)
        add(track ? "TRACKTOTAL" : "DISCTOTAL", value.substr(slash + 1));
      continue;
    }
    std::string name = Upper(key);
    for (const auto& [from, to] : kNames) {
      if (lower == from) name = to;
    }
    // Names are ASCII 0x20..0x7D without '='.
    bool usable = !name.empty();
    // Bytes above 0x7F fail whether char is signed (they are negative) or unsigned (they exceed
    // 0x7D). A tag with such a name is left out rather than renamed.
    for (char c : name) usable = usable && c >= 0x20 && c <= 0x7D && c != '=';
    if (usable) add(name, value);
  }
  return out;
}

// Looks at the leading bytes alone and does not parse the picture, so a file cut short after its
// signature still gets a type.
std::string PictureMime(const std::string& data) {
  if (data.size() > 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
      static_cast<unsigned char>(data[1]) == 0xD8)
    return "image/jpeg";
  if (data.size() > 8 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "image/png";
  return {};
}

// Width, height and depth stay 0 when they cannot be read from the picture; the block is built all
// the same. Which parser runs depends on cover.mime, not on the bytes.
std::string FlacPictureBlock(const CoverArt& cover) {
  std::string body;
  PutBe32(&body, 3);  // front cover
  PutBe32(&body, static_cast<uint32_t>(cover.mime.size()));
  body += cover.mime;
  PutBe32(&body, 0);  // no description
  uint32_t width = 0, height = 0, depth = 0;
  const std::string& d = cover.data;
  // Reads a big-endian number without a bounds check, so each caller must first make sure that the
  // bytes exist.
  auto be = [&](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
    return v;
  };
  // After the 8-byte signature and the 8 bytes of chunk length and name, IHDR holds width at 16,
  // height at 20, bits per sample at 24 and colour type at 25; hence the minimum of 26.
  if (cover.mime == "image/png" && d.size() >= 26) {
    width = be(16, 4);
    height = be(20, 4);
    // Bits per pixel are bits per sample times channels: colour type 2 is RGB, 6 is RGB with
    // alpha, 4 is grey with alpha, and the rest have one channel. 8-bit RGB gives 24.
    depth = static_cast<uint32_t>(static_cast<unsigned char>(d[24])) * (d[25] == 2   ? 3
                                                                        : d[25] == 6 ? 4
                                                                        : d[25] == 4 ? 2
                                                                                     : 1);
  } else if (cover.mime == "image/jpeg") {
    // The first start-of-frame marker holds the size.
    for (size_t at = 2; at + 9 < d.size();) {
      if (static_cast<unsigned char>(d[at]) != 0xFF) break;
      const unsigned marker = static_cast<unsigned char>(d[at + 1]);
      const uint32_t length = be(at + 2, 2);
      // C4, C8 and CC lie in the start-of-frame range but are no frame headers, so reading a size
      // from them would give nonsense.
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        height = be(at + 5, 2);
        width = be(at + 7, 2);
        depth = static_cast<uint32_t>(static_cast<unsigned char>(d[at + 4])) *
                static_cast<unsigned char>(d[at + 9]);
        break;
      }
      // The segment length counts its own two bytes but not the two of the marker. Even a length
      // of 0 moves on by 2, so the loop ends.
      at += 2 + length;
    }
  }
  PutBe32(&body, width);
  PutBe32(&body, height);
  PutBe32(&body, depth);
  PutBe32(&body, 0);  // not indexed
  PutBe32(&body, static_cast<uint32_t>(d.size()));
  body += d;
  return body;
}

// The audio frames never move: the new blocks and one padding block must fill exactly the bytes
// the old ones took. Everything is read and measured before the first write, so a file that does
// not fit is refused untouched.
bool RewriteFlacTags(const std::string& path, const std::string& vendor,
                     const std::vector<std::pair<std::string, std::string>>& comments,
                     const CoverArt& cover, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The blocks before the frames, kept but for those replaced.
  std::string kept;
  long room = 0;  // bytes from the first block after STREAMINFO to the frames
  unsigned char head[4];
  bool ok = std::fread(head, 1, 4, file) == 4 && std::memcmp(head, "fLaC", 4) == 0;
  long at = 4;
  long firstAfterInfo = -1;
  for (bool last = false; ok && !last;) {
    ok = std::fread(head, 1, 4, file) == 4;
    if (!ok) break;
    last = (head[0] & 0x80) != 0;
    const unsigned type = head[0] & 0x7F;
    const uint32_t length = Be24(head + 1);
    std::string body(length, '\0');
    ok = std::fread(body.data(), 1, length, file) == length;
    if (!ok) break;
    // Everything from the first block that is not STREAMINFO is rewritten. If there is none, this
    // stays -1 and the file is refused, as it has no room to use.
    if (type != 0 && firstAfterInfo < 0) firstAfterInfo = at;
    if (type != 0 && type != 1 && type != 4 && type != 6) {
      // The header is rebuilt with its last-block flag clear, because padding follows the kept
      // blocks; the three length bytes are copied as they were.
      kept += static_cast<char>(type);
      kept += std::string(reinterpret_cast<const char*>(head + 1), 3);
      kept += body;
    }
    at += 4 + static_cast<long>(length);
  }
  if (!ok || firstAfterInfo < 0) {
    std::fclose(file);
    *error = path + " is not a FLAC file whose tags can be written";
    return false;
  }
  room = at - firstAfterInfo;
  std::string blocks = kept + FlacTagBlocks(vendor, comments, cover);
  // The 4 is the padding block's own header. With a room of 1000 and 600 bytes of blocks, 396
  // zeros remain; exactly 0 is fine and leaves a bare header. The upper limit is the largest
  // length 24 bits can hold.
  const long padding = room - static_cast<long>(blocks.size()) - 4;
  if (padding < 0 || padding > 0xFFFFFF) {
    std::fclose(file);
    *error = "the tags of " + path + " do not fit the room its header keeps for them";
    return false;
  }
  std::string pad = Block(1, std::string(static_cast<size_t>(padding), '\0'));
  pad[0] = static_cast<char>(0x81);  // the last block
  blocks += pad;
  // STREAMINFO is no longer the last block.
  unsigned char first = 0;
  ok = std::fseek(file, 4, SEEK_SET) == 0 && std::fread(&first, 1, 1, file) == 1;
  first &= 0x7F;
  // The seek back is needed twice over: the read moved the position, and C requires a seek between
  // reading and writing the same stream.
  ok = ok && std::fseek(file, 4, SEEK_SET) == 0 && std::fwrite(&first, 1, 1, file) == 1 &&
       std::fseek(file, firstAfterInfo, SEEK_SET) == 0 &&
       std::fwrite(blocks.data(), 1, blocks.size(), file) == blocks.size();
  // fclose comes first so that the file is closed whatever ok says. Buffered data may be written
  // only here, so its failure counts as a failed write.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) *error = "cannot write the tags of " + path + ": " + std::strerror(errno);
  return ok;
}

// Stops at the first comment block and seeks over the others, so pictures are not loaded. A file
// that cannot be opened or read gives an empty list, with no error reported.
std::vector<std::pair<std::string, std::string>> ReadFlacComments(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> comments;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return comments;
  unsigned char head[4];
  bool ok = std::fread(head, 1, 4, file) == 4 && std::memcmp(head, "fLaC", 4) == 0;
  std::string body;
  for (bool last = false; ok && !last;) {
    ok = std::fread(head, 1, 4, file) == 4;
    if (!ok) break;
    last = (head[0] & 0x80) != 0;
    const uint32_t length = Be24(head + 1);
    if ((head[0] & 0x7F) != 4) {
      ok = std::fseek(file, static_cast<long>(length), SEEK_CUR) == 0;
      continue;
    }
    body.resize(length);
    ok = std::fread(body.data(), 1, length, file) == length;
    break;
  }
  std::fclose(file);
  if (!ok) return comments;
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(body[at + i]);
    return v;
  };
  // Vendor, count, then each field as its length and NAME=value.
  size_t at = 0;
  // With no comment block, body is still empty and ends here. Otherwise the vendor's length must
  // leave room for itself and the count, four bytes each.
  if (body.size() < 8 || body.size() - 4 - 4 < le32(0)) return comments;
  at = 4 + le32(0);
  const uint32_t count = le32(at);
  at += 4;
  // The count comes from the file, so the remaining bytes limit the loop too. A field that runs
  // past the end stops it, and the fields before are kept.
  for (uint32_t i = 0; i < count && body.size() - at >= 4; ++i) {
    const uint32_t length = le32(at);
    if (body.size() - at - 4 < length) break;
    const std::string field = body.substr(at + 4, length);
    at += 4 + length;
    const size_t eq = field.find('=');
    // The first equals sign splits the field, so a value may contain more of them. Fields with no
    // sign or no name are skipped.
    if (eq != std::string::npos && eq > 0)
      comments.emplace_back(field.substr(0, eq), field.substr(eq + 1));
  }
  return comments;
}

// Each tag's stored values are collected and joined again in the same way; if the result equals
// the tag's value, the tag is split. ARTIST=A and ARTIST=B turn "A;B" into two tags, while a
// single stored "A;B" stays whole.
void SplitRepeatedFields(const std::vector<std::pair<std::string, std::string>>& stored,
                         Metadata* tags) {
  // FFmpeg's generic names for the Vorbis names it converts.
  static const std::pair<const char*, const char*> kGeneric[] = {
      {"ALBUMARTIST", "ALBUM_ARTIST"},
      {"TRACKNUMBER", "TRACK"},
      {"DISCNUMBER", "DISC"},
      {"DESCRIPTION", "COMMENT"},
  };
  auto generic = [](std::string name) {
    name = Upper(name);
    for (const auto& [from, to] : kGeneric) {
      if (name == from) return std::string(to);
    }
    return name;
  };
  Metadata out;
  for (const auto& [key, value] : tags->tags) {
    std::vector<std::string> values;
    std::string joined;
    for (const auto& [name, text] : stored) {
      if (generic(name) != Upper(key)) continue;
      values.push_back(text);
      // Counting values as well as testing joined keeps the separator after an empty first value:
      // "" and "b" give ";b".
      joined += (joined.empty() && values.size() == 1 ? "" : ";") + text;
    }
    // Any difference, such as a value changed since it was read, leaves the tag as one.
    if (values.size() > 1 && joined == value) {
      for (const std::string& text : values) out.tags.emplace_back(key, text);
    } else {
      out.tags.emplace_back(key, value);
    }
  }
  *tags = std::move(out);
}

}  // namespace apehost
