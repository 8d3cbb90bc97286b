// Text conversions of the library. The narrow ("ANSI") side is the byte
// encoding of file names here: UTF-8, decoded strictly, with every byte that
// is not part of a well-formed sequence carried as the lone low surrogate
// U+DC00 + byte, so that WideToAnsi gives back the very bytes. The UTF-8 coders
// used for tag text work one UTF-16 unit at a time and know no surrogates;
// stored tags depend on that form, so they stay as they are.
//
// Allocation failure answers null instead of throwing; callers check.
#include "decoder/container/TextConversion.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace ape {

namespace {

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  if (text) {
    while (text[n] != 0) ++n;
  }
  return n;
}

template <typename T>
T* AllocateZeroed(size_t count) {
  T* buffer = new (std::nothrow) T[count];
  if (buffer) std::memset(buffer, 0, count * sizeof(T));
  return buffer;
}

// Length of the well-formed UTF-8 sequence at p (which ends at a zero byte),
// or 0 when the lead byte does not start one. Overlong forms, encoded
// surrogates and values above U+10FFFF are not well-formed.
int WellFormedLength(const unsigned char* p, uint32_t* codePoint) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) {
    *codePoint = b0;
    return 1;
  }
  unsigned low = 0x80, high = 0xBF;
  int length = 0;
  uint32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The terminator is below 0x80, so the range test stops there too.
  for (int i = 1; i < length; ++i) {
    const unsigned b = p[i];
    if (b < low || b > high) return 0;
    value = (value << 6) | (b & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  *codePoint = value;
  return length;
}

void PutUtf8(char*& out, uint32_t value, int length) {
  auto put = [&out](uint32_t byte) {
    *out++ = static_cast<char>(static_cast<unsigned char>(byte));
  };
  switch (length) {
    case 1:
      put(value);
      break;
    case 2:
      put(0xC0 | (value >> 6));
      put(0x80 | (value & 0x3F));
      break;
    case 3:
      put(0xE0 | (value >> 12));
      put(0x80 | ((value >> 6) & 0x3F));
      put(0x80 | (value & 0x3F));
      break;
    default:
      put(0xF0 | (value >> 18));
      put(0x80 | ((value >> 12) & 0x3F));
      put(0x80 | ((value >> 6) & 0x3F));
      put(0x80 | (value & 0x3F));
      break;
  }
}

}  // namespace

char16_t* AnsiToWide(const char* text) {
  const size_t n = text ? std::strlen(text) : 0;
  // Every byte yields at most one unit (a four-byte sequence gives a pair).
  char16_t* out = AllocateZeroed<char16_t>(n + 1);
  if (!out || !text) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t o = 0;
  while (*p != 0) {
    uint32_t value = 0;
    const int length = WellFormedLength(p, &value);
    if (length == 0) {
      out[o++] = static_cast<char16_t>(0xDC00 + *p);
      ++p;
      continue;
    }
    if (value >= 0x10000) {
      value -= 0x10000;
      out[o++] = static_cast<char16_t>(0xD800 + (value >> 10));
      out[o++] = static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    } else {
      out[o++] = static_cast<char16_t>(value);
    }
    p += length;
  }
  return out;
}

// Pairs become four-byte sequences and the escapes their bytes again; any
// other unpaired surrogate is written as three bytes, like any other unit.
char* WideToAnsi(const char16_t* text) {
  const size_t n = WideLength(text);
  // At most three bytes per unit; a pair (two units) needs four.
  char* out = AllocateZeroed<char>(3 * n + 1);
  if (!out || !text) return out;
  char* o = out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      const uint32_t value = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      PutUtf8(o, value, 4);
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      *o++ = static_cast<char>(static_cast<unsigned char>(u - 0xDC00));
    } else {
      PutUtf8(o, u, u < 0x80 ? 1 : (u < 0x800 ? 2 : 3));
    }
  }
  return out;
}

char16_t* Utf8ToWide(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  // One walk to count, one to decode; both stop at the terminator, so a
  // sequence cut off by it yields nothing.
  auto walk = [p](char16_t* out) {
    size_t count = 0;
    size_t i = 0;
    while (p[i] != 0) {
      const unsigned b0 = p[i];
      const int length = b0 < 0x80 ? 1 : ((b0 & 0xE0) == 0xE0 ? 3 : 2);
      for (int k = 1; k < length; ++k) {
        if (p[i + k] == 0) return count;
      }
      if (out) {
        uint32_t unit = b0;
        if (length == 2) unit = ((b0 & 0x3Fu) << 6) | (p[i + 1] & 0x3Fu);
        if (length == 3) unit = (b0 << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
        out[count] = static_cast<char16_t>(unit & 0xFFFF);
      }
      ++count;
      i += static_cast<size_t>(length);
    }
    return count;
  };
  const size_t count = walk(nullptr);
  char16_t* out = AllocateZeroed<char16_t>(count + 1);
  if (out) walk(out);
  return out;
}

char* WideToUtf8(const char16_t* text) {
  const size_t n = WideLength(text);
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) bytes += text[i] < 0x80 ? 1 : (text[i] < 0x800 ? 2 : 3);
  char* out = AllocateZeroed<char>(bytes + 1);
  if (!out) return out;
  char* o = out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = text[i];
    PutUtf8(o, u, u < 0x80 ? 1 : (u < 0x800 ? 2 : 3));
  }
  return out;
}

char* AnsiToUtf8(const char* text) {
  WideText wide(AnsiToWide(text));
  if (!wide) return nullptr;
  return WideToUtf8(wide.get());
}

}  // namespace ape
