/*
 * Turns text of unknown or named encoding into UTF-8. TextToUtf8 settles the encoding by byte
 * order mark, then by a strict UTF-8 check, then by a statistical guess, and passes the bytes to
 * iconv. TagTextToUtf8 first restores raw bytes that were escaped inside a tag and then takes the
 * same path. Bytes that cannot be decoded become replacement characters; an unknown character set
 * name is what makes a conversion fail.
 */
#include "host/apehost/TextCharset.h"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace apehost {

// Stricter than the bit patterns alone, since its answer decides whether text is passed through
// unconverted. Empty and plain ASCII text count as valid.
bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0 in two bytes), values beyond Unicode and
    // surrogate halves.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {

bool Convert(const std::string& bytes, const std::string& from, std::string* out,
             std::string* error) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (error) *error = "unknown character set '" + from + "'";
    return false;
  }
  std::string result;
  std::vector<char> input(bytes.begin(), bytes.end());
  char* in = input.data();
  size_t inLeft = input.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* o = buffer;
    size_t outLeft = sizeof buffer;
    const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    // iconv may have converted part of the input before it stopped, so the output is kept before
    // the result is examined.
    result.append(buffer, static_cast<size_t>(o - buffer));
    if (r == static_cast<size_t>(-1)) {
      // E2BIG means that buffer is full. The loop goes on with it emptied, and no input is lost.
      if (errno == E2BIG) continue;
      // An undecodable byte: keep going with a replacement character.
      result.append("\xEF\xBF\xBD");
      // Skipping one byte guarantees progress, also for a character cut off at the end of the
      // input.
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  *out = std::move(result);
  return true;
}

std::string Guess(const std::string& bytes) {
  uchardet_t ud = uchardet_new();
  if (!ud) return {};
  uchardet_handle_data(ud, bytes.data(), bytes.size());
  uchardet_data_end(ud);
  // The name belongs to the detector, so it is copied before the detector is deleted.
  std::string name = uchardet_get_charset(ud);
  uchardet_delete(ud);
  return name;
}

}  // namespace

// A charset given by the caller is used as it is, without looking for a byte order mark. detected
// is set even if the conversion then fails.
bool TextToUtf8(const std::string& bytes, const std::string& charset, std::string* out,
                std::string* detected, std::string* error) {
  std::string text = bytes;
  std::string from = charset;
  if (from.empty()) {
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE) {
      from = "UTF-16LE";
      // The mark is removed because the explicit little-endian decoder would turn it into a
      // character.
      text.erase(0, 2);
    } else if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFE &&
               static_cast<unsigned char>(text[1]) == 0xFF) {
      from = "UTF-16BE";
      text.erase(0, 2);
    } else {
      if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
      if (IsValidUtf8(text)) {
        if (detected) *detected = "UTF-8";
        *out = std::move(text);
        return true;
      }
      from = Guess(text);
      // Most rips that are not UTF-8 come from Western code pages.
      if (from.empty() || from == "ASCII" || from == "UTF-8") from = "WINDOWS-1252";
    }
  }
  if (detected) *detected = from;
  return Convert(text, from, out, error);
}

std::string TagTextToUtf8(const std::string& text, const std::string& charset) {
  std::string bytes;
  bytes.reserve(text.size());
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // U+DC80..U+DCFF encode as ED B2 80..ED B3 BF.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 == 0xB2 || b1 == 0xB3) && (b2 & 0xC0) == 0x80) {
        // ED B3 A9 gives 0xDCE9, which stands for the original byte E9.
        const unsigned unit = 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        bytes.push_back(static_cast<char>(unit - 0xDC00u));
        i += 2;
        escaped = true;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // With a charset given, even valid UTF-8 is converted from it.
  if (!escaped && charset.empty() && IsValidUtf8(bytes)) return bytes;
  std::string out;
  if (!TextToUtf8(bytes, charset, &out, nullptr, nullptr)) return bytes;
  return out;
}

}  // namespace apehost
