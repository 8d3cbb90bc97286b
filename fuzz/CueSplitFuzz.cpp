// Arbitrary bytes as a cue sheet to split: charset conversion, the
// normalising of ripper lines, the sheet reader, then the spans, plans and
// names of whatever loaded. Spans must tile the image; the pieces of a plan
// must lie inside their files and follow each other; names must stay
// relative and valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cue/CueText.h"
#include "cue/TextCharset.h"

namespace {

using namespace ape::cue;

// Names the failed check's line.
void Check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_cue_split: the check on line %d failed\n", line);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CueDisc image;
  std::string error;
  if (!image.LoadText(bytes, "fuzz.cue", "", &error)) {
    Check(!error.empty());
    return 0;
  }
  for (int32_t rate : {8000, 44100, 192000}) {
    const int64_t total = int64_t{80} * 60 * rate;
    std::vector<CueTrackSpan> spans;
    if (!image.Spans(rate, total, &spans, &error)) continue;
    Check(spans.size() == image.TrackCount());
    int64_t at = 0;
    for (const CueTrackSpan& span : spans) {
      Check(span.start == at && span.end > span.start);
      at = span.end;
    }
    Check(at == total);
  }
  const size_t files = image.Text().files.size();
  if (files <= 64) {
    const std::vector<CueFileFacts> facts(files, CueFileFacts{44100, int64_t{20} * 60 * 44100});
    for (PregapMode mode : {PregapMode::Append, PregapMode::Prepend, PregapMode::Drop}) {
      std::vector<CueTrackPlan> plans;
      if (!image.Plan(facts, mode, true, &plans, &error)) continue;
      for (const CueTrackPlan& plan : plans) {
        Check(!plan.pieces.empty());
        for (size_t p = 0; p < plan.pieces.size(); ++p) {
          const CuePiece& piece = plan.pieces[p];
          Check(piece.file < files && piece.start >= 0 && piece.start < piece.end &&
                piece.end <= facts[piece.file].totalBlocks);
          if (p > 0) Check(piece.file > plan.pieces[p - 1].file);
        }
      }
    }
  }
  for (size_t i = 0; i < image.TrackCount() && i < 200; ++i) {
    const std::string name = image.TrackFileName("%p/%a/%n - %t %%", static_cast<int>(i), ".flac");
    Check(!name.empty() && name[0] != '/' && IsValidUtf8(name));
    Check(name.find("/../") == std::string::npos && name.find("/./") == std::string::npos);
  }
  return 0;
}
