// Inputs of the reading commands: option texts, cue sheets and their images,
// windows and time texts.
#include "host/apehost/DecodeInput.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/TextConversion.h"
#include "host/apehost/CueImage.h"
#include "host/apehost/PcmIo.h"

namespace apehost {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Extension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(path.substr(dot + 1));
}

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, at most 18 of them, so the value fits in 64 bits.
bool ParseCount(const std::string& text, int64_t* out) {
  if (!AllDigits(text) || text.size() > 18) return false;
  *out = std::stoll(text);
  return true;
}

}  // namespace

int32_t TimeOption::ToBlocks(int32_t rate) const {
  if (rate <= 0) return 0;
  int64_t blocks = 0;
  if (isSamples) {
    blocks = samples;
  } else {
    if (seconds > INT32_MAX) return INT32_MAX;
    blocks = seconds * rate + nanoseconds * rate / 1000000000;
  }
  return static_cast<int32_t>(std::clamp<int64_t>(blocks, 0, INT32_MAX));
}

bool ParseTimeOption(const std::string& text, TimeOption* out, std::string* error) {
  *out = TimeOption{};
  const auto bad = [&] {
    *error = "'" + text +
             "' is not a time (seconds as 90 or 1.5, mm:ss.xx, hh:mm:ss.xx, or samples as 44100s)";
    return false;
  };
  if (text.size() > 1 && text.back() == 's') {
    out->isSamples = true;
    return ParseCount(text.substr(0, text.size() - 1), &out->samples) ? true : bad();
  }
  // [[h:]m:]s[.fraction]
  std::string rest = text;
  std::string fraction;
  const size_t dot = rest.find('.');
  if (dot != std::string::npos) {
    fraction = rest.substr(dot + 1);
    rest.erase(dot);
    if (!AllDigits(fraction)) return bad();
  }
  int64_t parts[3] = {0, 0, 0};
  int count = 0;
  size_t from = 0;
  for (;;) {
    const size_t colon = rest.find(':', from);
    const std::string piece = rest.substr(from, colon == std::string::npos ? colon : colon - from);
    if (count == 3 || !ParseCount(piece, &parts[count]) || piece.size() > 9) return bad();
    ++count;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  // Every part after the first counts up to 59.
  for (int i = 1; i < count; ++i) {
    if (parts[i] > 59) return bad();
  }
  int64_t seconds = 0;
  for (int i = 0; i < count; ++i) seconds = seconds * 60 + parts[i];
  int64_t nanoseconds = 0;
  for (size_t i = 0; i < 9; ++i) {
    nanoseconds = nanoseconds * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  out->seconds = seconds;
  out->nanoseconds = nanoseconds;
  return true;
}

std::string FormatCueFrames(int64_t frames) {
  if (frames < 0) frames = 0;
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(frames / 4500),
                static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75));
  return text;
}

bool CanOpen(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(file);
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    *error = "cannot open " + path + ": it is a directory";
    return false;
  }
  return true;
}

bool ParseInputName(const std::string& url, InputName* out, std::string* error) {
  *out = InputName{};
  const size_t bar = url.find('|');
  out->path = url.substr(0, bar);
  if (bar == std::string::npos) return true;
  const std::string parameter = url.substr(bar + 1, url.find('|', bar + 1) - bar - 1);
  int64_t track = 0;
  if (!ParseCount(parameter, &track) || track > INT32_MAX) {
    *error = "'" + url + "': the track after '|' must be a number";
    return false;
  }
  out->hasTrack = true;
  out->track = static_cast<uint32_t>(track);
  return true;
}

InputKind GuessKind(const InputName& name) {
  if (LooksLikeApe(name.path)) return InputKind::Ape;
  return name.hasTrack || Extension(name.path) == "cue" ? InputKind::Cue : InputKind::Ape;
}

const char* FallbackFormat(const std::string& path) {
  const std::string extension = Extension(path);
  if (extension == "ape") return "APE";
  if (extension == "cue") return "CUE";
  return nullptr;
}

bool LoadImageSheet(const std::string& apePath, const std::string& charset, CueImage* out,
                    std::string* note, std::string* error) {
  error->clear();
  note->clear();
  const std::string embedded = EmbeddedCueSheetOf(apePath);
  std::filesystem::path beside = apePath;
  beside.replace_extension(".cue");
  std::error_code ignored;
  if (std::filesystem::is_regular_file(beside, ignored)) {
    if (!embedded.empty()) {
      *note = apePath + " holds a cue sheet in its tag; the sheet beside it, " + beside.string() +
              ", is used";
    }
    if (!out->Load(beside.string(), charset, error)) return false;
    return true;
  }
  if (embedded.empty()) return false;
  return out->LoadEmbedded(embedded, apePath, error);
}

bool ResolveInput(const InputName& name, InputKind kind, ResolvedInput* out, std::string* error) {
  *out = ResolvedInput{};
  out->kind = kind;
  out->path = name.path;
  out->track = name.track;
  int trackIndex = -1;
  auto pickTrack = [&](const CueImage& sheet) {
    if (name.track == 0) return true;
    trackIndex = sheet.FindTrack(static_cast<int>(name.track));
    if (trackIndex >= 0) return true;
    const auto& tracks = sheet.Text().tracks;
    *error = sheet.Path() + " has " + std::to_string(tracks.size()) + " track" +
             (tracks.size() == 1 ? "" : "s") + " (" + std::to_string(tracks.front().number) +
             (tracks.size() > 1 ? "-" + std::to_string(tracks.back().number) : "") +
             "); there is no track " + std::to_string(name.track);
    return false;
  };
  if (kind == InputKind::Ape) {
    out->audioPath = name.path;
    if (name.hasTrack && name.track != 0) {
      auto sheet = std::make_shared<CueImage>();
      std::string note;
      if (!LoadImageSheet(name.path, "", sheet.get(), &note, error)) {
        if (error->empty()) {
          *error =
              name.path + " is not a cue sheet and holds none; tracks are chosen in cue sheets";
        }
        return false;
      }
      if (!pickTrack(*sheet)) return false;
      out->note = note;
      out->kind = InputKind::Cue;
      if (!sheet->Embedded()) {
        out->audioPath = sheet->FindImage(error, sheet->Text().tracks[trackIndex].file);
        if (out->audioPath.empty()) return false;
      }
      out->sheet = std::move(sheet);
    }
  } else {
    if (!CanOpen(name.path, error)) return false;
    auto sheet = std::make_shared<CueImage>();
    if (!sheet->Load(name.path, "", error)) return false;
    if (!pickTrack(*sheet)) return false;
    out->audioPath =
        sheet->FindImage(error, trackIndex >= 0 ? sheet->Text().tracks[trackIndex].file : 0);
    if (out->audioPath.empty()) return false;
    out->sheet = std::move(sheet);
  }

  ape::WideText wide(ape::AnsiToWide(out->audioPath.c_str()));
  if (!wide) {
    *error = "out of memory";
    return false;
  }
  if (!CanOpen(out->audioPath, error)) return false;
  ape::ErrorCode made = ape::ErrorCode::Ok;
  auto* source = new (std::nothrow) ape::ApeSource(&made, wide.get());
  if (source == nullptr) {
    *error = "out of memory";
    return false;
  }
  if (made != ape::ErrorCode::Ok) {
    delete source;
    *error = out->audioPath + " is not an APE file (no usable APE header)";
    return false;
  }
  const ape::SourceFacts& facts = source->Facts();
  out->sampleRate = facts.sampleRate;
  out->channels = facts.channels;
  out->bitsPerSample = facts.bitsPerSample;
  out->blockAlign = facts.blockAlign;
  out->blocksPerFrame = static_cast<int32_t>(std::min<uint32_t>(facts.blocksPerFrame, INT32_MAX));
  out->totalFrames = facts.totalFrames;
  out->totalBlocks = std::max(facts.totalBlocks, 0);
  // The decoder checks the header as a whole before anything is decoded (or
  // allocated for it); the workers make decoders of their own later.
  if (!ape::CreateBlockDecoder(source, -1, -1, &made)) {
    *error = out->audioPath + " cannot be decoded: " + ape::ErrorText(made);
    return false;
  }
  if (out->sampleRate <= 0 || out->blockAlign <= 0 || out->blocksPerFrame <= 0) {
    *error = out->audioPath + ": the stream's header is not usable";
    return false;
  }
  out->first = 0;
  out->last = out->totalBlocks;
  out->sheetTrack = trackIndex;
  if (out->sheet && trackIndex >= 0) {
    // The track's stretch of its own file: from its INDEX 01 to the next
    // track's in that file (track 1 from the start), as the CUE format plays it.
    const CueImage& sheet = *out->sheet;
    const size_t file = sheet.Text().tracks[static_cast<size_t>(trackIndex)].file;
    std::vector<CueFileFacts> files(sheet.Text().files.size(),
                                    CueFileFacts{out->sampleRate, INT64_MAX / 4});
    files[file].totalBlocks = out->totalBlocks;
    std::vector<CueTrackPlan> plans;
    if (!sheet.Plan(files, PregapMode::Append, false, &plans, error)) {
      *error = sheet.Path() + " does not fit " + out->audioPath + ": " + *error;
      return false;
    }
    const CueTrackPlan& plan = plans[static_cast<size_t>(trackIndex)];
    for (const CuePiece& piece : plan.pieces) {
      if (piece.file != file) continue;
      out->first = static_cast<int32_t>(std::min<int64_t>(piece.start, out->totalBlocks));
      out->last =
          static_cast<int32_t>(std::clamp<int64_t>(piece.end, out->first, out->totalBlocks));
      break;
    }
  }
  return true;
}

}  // namespace apehost
