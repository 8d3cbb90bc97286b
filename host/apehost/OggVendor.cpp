// Rewriting the vendor string of an Ogg Vorbis or Opus comment header.
#include "host/apehost/OggVendor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace apehost {

namespace {

constexpr size_t kPageHeader = 27;
// Held bytes past which the headers are taken to be none we know.
constexpr size_t kHoldLimit = 16u << 20;

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  return table;
}

uint32_t Le32(const char* p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24);
}

void SetLe32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// Sets a whole page's checksum (computed with the field zeroed).
void SetCrc(std::string& page) {
  SetLe32(page.data() + 22, 0);
  uint32_t crc = 0;
  for (char c : page) crc = (crc << 8) ^ CrcTable()[((crc >> 24) ^ static_cast<uint8_t>(c)) & 0xFF];
  SetLe32(page.data() + 22, crc);
}

// The length of the whole page at the start of bytes, or 0 while it is not
// all there; -1 when it is no page.
int64_t PageLength(const std::string& bytes, size_t at) {
  if (bytes.size() - at < kPageHeader) return 0;
  if (bytes.compare(at, 4, "OggS") != 0 || bytes[at + 4] != 0) return -1;
  const auto segments = static_cast<uint8_t>(bytes[at + 26]);
  if (bytes.size() - at < kPageHeader + segments) return 0;
  size_t length = kPageHeader + segments;
  for (size_t i = 0; i < segments; ++i) length += static_cast<uint8_t>(bytes[at + kPageHeader + i]);
  return bytes.size() - at < length ? 0 : static_cast<int64_t>(length);
}

}  // namespace

OggVendorFilter::OggVendorFilter(std::string vendor, std::vector<std::string> fields,
                                 int headerPackets)
    : vendor_(std::move(vendor)), fields_(std::move(fields)), headerPackets_(headerPackets) {}

void OggVendorFilter::Take(const uint8_t* data, size_t size, std::string* out) {
  if (gaveUp_ || (rewritten_ && sequenceShift_ == 0 && held_.empty())) {
    out->append(reinterpret_cast<const char*>(data), size);
    return;
  }
  held_.append(reinterpret_cast<const char*>(data), size);
  if (!rewritten_ && !RewriteHeaders(out)) {
    if (held_.size() > kHoldLimit) gaveUp_ = true;
    if (gaveUp_) {
      out->append(held_);
      held_.clear();
    }
    return;
  }
  PassPages(out);
}

void OggVendorFilter::Finish(std::string* out) {
  out->append(held_);
  held_.clear();
}

// Pages after the headers: renumbered when the headers changed their count.
void OggVendorFilter::PassPages(std::string* out) {
  if (sequenceShift_ == 0) {
    out->append(held_);
    held_.clear();
    return;
  }
  size_t at = 0;
  for (int64_t length; (length = PageLength(held_, at)) > 0; at += static_cast<size_t>(length)) {
    std::string page = held_.substr(at, static_cast<size_t>(length));
    SetLe32(page.data() + 18, Le32(page.data() + 18) + static_cast<uint32_t>(sequenceShift_));
    SetCrc(page);
    out->append(page);
  }
  if (PageLength(held_, at) < 0) {
    // Not pages after all: the rest goes on untouched.
    gaveUp_ = true;
    out->append(held_, at);
    held_.clear();
    return;
  }
  held_.erase(0, at);
}

// True once the header pages were whole and went out, rewritten (or as
// they were, when they are not what we know).
bool OggVendorFilter::RewriteHeaders(std::string* out) {
  // The header packets and the pages they fill.
  std::vector<std::string> packets(1);
  size_t at = 0;
  int pages = 0;
  std::string first;  // the first page's header, a model for the new ones
  while (static_cast<int>(packets.size()) <= headerPackets_) {
    const int64_t length = PageLength(held_, at);
    if (length < 0) {
      gaveUp_ = true;
      return false;
    }
    if (length == 0) return false;
    if (pages == 1) first = held_.substr(at, kPageHeader);
    const auto segments = static_cast<uint8_t>(held_[at + 26]);
    size_t data = at + kPageHeader + segments;
    for (size_t i = 0; i < segments; ++i) {
      const auto lace = static_cast<uint8_t>(held_[at + kPageHeader + i]);
      packets.back().append(held_, data, lace);
      data += lace;
      if (lace < 255) packets.emplace_back();
    }
    at += static_cast<size_t>(length);
    ++pages;
    // The muxer ends a page with the last header packet.
    if (static_cast<int>(packets.size()) > headerPackets_ + 1 ||
        (static_cast<int>(packets.size()) == headerPackets_ + 1 && !packets.back().empty())) {
      gaveUp_ = true;
      return false;
    }
  }
  packets.pop_back();
  // The comment packet: a signature, then the vendor's length and bytes.
  std::string& comment = packets[1];
  const size_t magic = comment.compare(0, 7, "\x03vorbis") == 0 ? 7
                       : comment.compare(0, 8, "OpusTags") == 0 ? 8
                                                                : 0;
  if (pages < 2 || magic == 0 || comment.size() < magic + 4 ||
      comment.size() - magic - 4 < Le32(comment.data() + magic)) {
    gaveUp_ = true;
    return false;
  }
  // Vendor, field count and fields give way to ours; what follows them
  // (Vorbis: the framing bit, Opus: binary data) stays.
  size_t pos = magic + 4 + Le32(comment.data() + magic);
  if (comment.size() - pos < 4) {
    gaveUp_ = true;
    return false;
  }
  const uint32_t count = Le32(comment.data() + pos);
  pos += 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (comment.size() - pos < 4 || comment.size() - pos - 4 < Le32(comment.data() + pos)) {
      gaveUp_ = true;
      return false;
    }
    pos += 4 + Le32(comment.data() + pos);
  }
  std::string rebuilt = comment.substr(0, magic);
  auto put = [&](const std::string& text) {
    std::string length(4, '\0');
    SetLe32(length.data(), static_cast<uint32_t>(text.size()));
    rebuilt += length + text;
  };
  put(vendor_);
  std::string number(4, '\0');
  SetLe32(number.data(), static_cast<uint32_t>(fields_.size()));
  rebuilt += number;
  for (const std::string& field : fields_) put(field);
  rebuilt.append(comment, pos, std::string::npos);
  comment = std::move(rebuilt);

  // The first page (the identification header) as it was; the others anew.
  const int64_t firstLength = PageLength(held_, 0);
  out->append(held_, 0, static_cast<size_t>(firstLength));
  std::string laces, body;
  uint32_t sequence = Le32(first.data() + 18);
  int made = 0;
  bool continued = false;
  auto flush = [&](bool next) {
    std::string page = first;
    page[5] = static_cast<char>(continued ? 0x01 : 0x00);
    SetLe32(page.data() + 18, sequence++);
    page[26] = static_cast<char>(laces.size());
    page += laces;
    page += body;
    SetCrc(page);
    out->append(page);
    laces.clear();
    body.clear();
    continued = next;
    ++made;
  };
  for (size_t p = 1; p < packets.size(); ++p) {
    const std::string& packet = packets[p];
    size_t from = 0;
    for (;;) {
      const size_t lace = std::min<size_t>(packet.size() - from, 255);
      laces.push_back(static_cast<char>(lace));
      body.append(packet, from, lace);
      from += lace;
      const bool ended = lace < 255;
      if (laces.size() == 255) flush(!ended);
      if (ended) break;
    }
  }
  if (!laces.empty()) flush(false);
  sequenceShift_ = made - (pages - 1);
  held_.erase(0, at);
  rewritten_ = true;
  return true;
}

}  // namespace apehost
