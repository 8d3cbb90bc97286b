// Arbitrary bytes as a cue sheet to split: charset conversion, the
// normalising of ripper lines, the sheet reader, then the spans, names and
// tags of whatever loaded. Spans must tile the image; names must stay
// relative and valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/apehost/CueImage.h"
#include "host/apehost/TextCharset.h"

namespace {

// Names the failed check's line.
void Check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_cue_split: the check on line %d failed\n", line);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  apehost::CueImage image;
  std::string error;
  if (!image.LoadText(bytes, "fuzz.cue", "", &error)) {
    Check(!error.empty());
    return 0;
  }
  for (int32_t rate : {8000, 44100, 192000}) {
    const int64_t total = int64_t{80} * 60 * rate;
    std::vector<apehost::CueTrackSpan> spans;
    if (!image.Spans(rate, total, &spans, &error)) continue;
    Check(spans.size() == image.TrackCount());
    int64_t at = 0;
    for (const apehost::CueTrackSpan& span : spans) {
      Check(span.start == at && span.end > span.start);
      at = span.end;
    }
    Check(at == total);
  }
  for (size_t i = 0; i < image.TrackCount() && i < 200; ++i) {
    const std::string name = image.TrackFileName("%p/%a/%n - %t %%", i, ".flac");
    Check(!name.empty() && name[0] != '/' && apehost::IsValidUtf8(name));
    Check(name.find("/../") == std::string::npos && name.find("/./") == std::string::npos);
    for (const auto& [key, value] : image.TrackTags(i, {}).tags) {
      Check(apehost::IsValidUtf8(value));
    }
  }
  return 0;
}
