// Conversions between the narrow text of file names (UTF-8 on this platform,
// with undecodable bytes carried as U+DC80..U+DCFF so that any byte name
// survives a round trip), UTF-16 and UTF-8. Each returns a new zero-terminated
// buffer that the caller releases with delete[] (null only when memory runs
// out).
#pragma once

#include <memory>

namespace ape {

char16_t* AnsiToWide(const char* text);
char16_t* Utf8ToWide(const char* text);
char* WideToUtf8(const char16_t* text);
char* AnsiToUtf8(const char* text);
// The inverse of AnsiToWide: UTF-16 back to the platform's byte names.
char* WideToAnsi(const char16_t* text);

using WideText = std::unique_ptr<char16_t[]>;
using NarrowText = std::unique_ptr<char[]>;

}  // namespace ape
