/*
 * Turns bytes of unknown encoding into UTF-8, for whole texts and for single tag strings. A strict
 * UTF-8 check comes first; what fails it gets a charset from its byte order mark or from uchardet
 * and goes through iconv, unless the caller names the charset. Tag strings first have their
 * escaped bytes restored and then take the same path. Undecodable bytes become replacement
 * characters, so conversion itself fails only when iconv does not know the charset name. Nothing
 * is kept between calls.
 */
#include "cue/TextCharset.h"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace ape::cue {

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
    // Rejects overlong forms (C0 80 would decode to 0), values past the Unicode range and
    // surrogates. The surrogate test also makes any text with U+DC80..U+DCFF escapes invalid,
    // which is how CleanText notices them.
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
  // A mutable copy, because iconv takes a non-const input pointer.
  std::vector<char> input(bytes.begin(), bytes.end());
  char* in = input.data();
  size_t inLeft = input.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* o = buffer;
    size_t outLeft = sizeof buffer;
    const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    // iconv moves the pointers and counts even when it stops with an error, so what it produced so
    // far is kept before the result is examined.
    result.append(buffer, static_cast<size_t>(o - buffer));
    if (r == static_cast<size_t>(-1)) {
      // Only the output buffer was full; the next round goes on from the same input position with
      // an empty buffer.
      if (errno == E2BIG) continue;
      // An undecodable byte: keep going with a replacement character.
      result.append("\xEF\xBF\xBD");
      // Stepping over one byte guarantees progress, also for a sequence cut off at the end of the
      // input, such as the odd last byte of UTF-16 text.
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
  // Copied into a string before the detector, which owns the name, is deleted. The name is empty
  // when uchardet recognises nothing.
  std::string name = uchardet_get_charset(ud);
  uchardet_delete(ud);
  return name;
}

}  // namespace

bool TextToUtf8(const std::string& bytes, const std::string& charset, std::string* out,
                std::string* detected, std::string* error) {
  std::string text = bytes;
  std::string from = charset;
  if (from.empty()) {
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE) {
      from = "UTF-16LE";
      // The mark has done its work; left in, it would be converted to a U+FEFF at the start of the
      // text.
      text.erase(0, 2);
    } else if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFE &&
               static_cast<unsigned char>(text[1]) == 0xFF) {
      from = "UTF-16BE";
      text.erase(0, 2);
    } else {
      if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
      // Plain ASCII and empty text pass here too and are reported as UTF-8.
      if (IsValidUtf8(text)) {
        if (detected) *detected = "UTF-8";
        *out = std::move(text);
        return true;
      }
      // The text has already failed the UTF-8 check, so an answer of ASCII or UTF-8 cannot be
      // right and is replaced like an empty one.
      from = Guess(text);
      // Most rips that are not UTF-8 come from Western code pages.
      if (from.empty() || from == "ASCII" || from == "UTF-8") from = "WINDOWS-1252";
      // The guess names the standard; sheets come from Windows, whose code
      // pages add to it (①, Ⅱ and ～ of Japanese titles, quotes of Western ones).
      for (const auto& [standard, windows] :
           {std::pair<const char*, const char*>{"SHIFT_JIS", "CP932"},
            {"EUC-KR", "CP949"},
            {"BIG5", "CP950"},
            {"ISO-8859-1", "WINDOWS-1252"}}) {
        if (from == standard) from = windows;
      }
    }
  }
  if (detected) *detected = from;
  return Convert(text, from, out, error);
}

namespace {

// The bytes behind the decoder library's U+DC80..U+DCFF escapes (ED B2 80 ..
// ED B3 BF in UTF-8) of bytes the system code page did not decode.
std::string Unescape(const std::string& text, bool* escaped) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 == 0xB2 || b1 == 0xB3) && (b2 & 0xC0) == 0x80) {
        // Rebuilds the code unit from its three bytes: ED B2 80 gives 0xDC80, and taking off
        // 0xDC00 leaves the byte 0x80.
        const unsigned unit = 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        bytes.push_back(static_cast<char>(unit - 0xDC00u));
        i += 2;
        *escaped = true;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

}  // namespace

std::string TagTextToUtf8(const std::string& text, const std::string& charset) {
  bool escaped = false;
  const std::string bytes = Unescape(text, &escaped);
  if (!escaped && charset.empty() && IsValidUtf8(bytes)) return bytes;
  std::string out;
  // When iconv does not know the charset, the restored bytes are returned unconverted, so the
  // result may not be valid UTF-8; CleanText checks for this.
  if (!TextToUtf8(bytes, charset, &out, nullptr, nullptr)) return bytes;
  return out;
}

std::string GuessCommonCharset(const std::vector<std::string>& texts) {
  std::string all;
  bool escaped = false;
  for (const std::string& text : texts) {
    bool any = false;
    const std::string bytes = Unescape(text, &any);
    // Texts that are already UTF-8 say nothing about the code page of the others and stay out of
    // the sample.
    if (!any && IsValidUtf8(bytes)) continue;
    escaped = true;
    all += bytes;
    all += '\n';
  }
  if (!escaped) return "";
  std::string out, detected;
  if (!TextToUtf8(all, "", &out, &detected, nullptr)) return "";
  // Restored bytes can turn out to be valid UTF-8 together; that too is answered with "".
  return detected == "UTF-8" ? "" : detected;
}

std::string CleanText(const std::string& text) {
  const std::string utf8 = IsValidUtf8(text) ? text : TagTextToUtf8(text, "");
  if (IsValidUtf8(utf8)) return utf8;
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    size_t length = 1;
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xC0) length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c < 0x80) {
      out.push_back(utf8[i]);
    } else if (i + length <= utf8.size() && IsValidUtf8(utf8.substr(i, length))) {
      out.append(utf8, i, length);
    } else {
      out.append("\xEF\xBF\xBD");
      // Only the lead byte is given up, so the bytes after it are examined afresh: E3 41 42
      // becomes U+FFFD, A, B.
      length = 1;
    }
    i += length;
  }
  return out;
}

}  // namespace ape::cue
