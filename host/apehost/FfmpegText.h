// Small FFmpeg helpers the PCM reader and writer share.
#pragma once

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace apehost {

inline std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// A plain path must never be taken for a protocol ("a:b.wav", "pipe:...").
inline std::string FileUrl(const std::string& path) {
  if (path == "-") return "pipe:1";
  return "file:" + path;
}

}  // namespace apehost
