// Cue sheets as rippers write them, made acceptable to the sheet reader's
// grammar without moving a boundary, and the per-track facts of a split.
#include "host/apehost/CueImage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "cue/CueTime.h"
#include "decoder/container/TagReader.h"
#include "decoder/container/TextConversion.h"
#include "host/apehost/ApeFileWriter.h"
#include "host/apehost/TextCharset.h"

namespace apehost {

namespace {

constexpr size_t kMaxSheetBytes = 16u << 20;
// A line the grammar takes as a list of words and otherwise ignores.
constexpr const char* kNeutralLine = "X";

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (IsBlank(text[begin]) || text[begin] == '\0')) ++begin;
  while (end > begin && (IsBlank(text[end - 1]) || text[end - 1] == '\0')) --end;
  return text.substr(begin, end - begin);
}

// Splits off the first blank-separated word.
std::string TakeWord(std::string* rest) {
  const std::string text = Trim(*rest);
  size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  *rest = Trim(text.substr(end));
  return text.substr(0, end);
}

// A value as sheets write it: quoted (up to the closing quote, or the end of
// the line when there is none) or bare (the rest of the line).
std::string TakeValue(std::string* rest) {
  const std::string text = Trim(*rest);
  if (!text.empty() && text[0] == '"') {
    const size_t close = text.find('"', 1);
    if (close == std::string::npos) {
      rest->clear();
      return text.substr(1);
    }
    *rest = Trim(text.substr(close + 1));
    return text.substr(1, close - 1);
  }
  rest->clear();
  return text;
}

std::string Quoted(const std::string& value) {
  std::string text = value;
  std::replace(text.begin(), text.end(), '"', '\'');
  return "\"" + text + "\"";
}

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string TwoDigits(size_t number) {
  char text[24];
  std::snprintf(text, sizeof text, "%02zu", number);
  return text;
}

std::string TimeText(int64_t blocks, int32_t rate) {
  const int64_t frames = blocks * 75 / rate;
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(frames / 4500),
                static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75));
  return text;
}

// A value for a file name: the characters file systems (and Windows, where
// the files may be copied) refuse become '_'.
std::string SafeForName(const std::string& value) {
  std::string text = CleanTagText(value);
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return text;
}

// Cuts a UTF-8 text to at most bytes, never inside a character.
std::string CutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool PrepareCueText(const std::string& bytes, const std::string& charset, CueText* out,
                    std::string* error) {
  *out = CueText{};
  std::string text;
  if (!TextToUtf8(bytes, charset, &text, &out->charset, error)) return false;

  std::string parsed;
  std::string dataTrack;  // why the first data track cannot be split
  bool fileEmitted = false;
  for (const std::string& raw : Lines(text)) {
    std::string rest = raw;
    const std::string keyword = Upper(TakeWord(&rest));
    CueTrackText* track = out->tracks.empty() ? nullptr : &out->tracks.back();
    std::string line = kNeutralLine;
    if (keyword == "FILE") {
      std::string name, type;
      if (!rest.empty() && rest[0] == '"') {
        name = TakeValue(&rest);
        type = TakeWord(&rest);
      } else {
        // Unquoted: the last word is the type, everything before it the name.
        const size_t cut = rest.find_last_of(" \t");
        name = cut == std::string::npos ? rest : Trim(rest.substr(0, cut));
        type = cut == std::string::npos ? "" : Trim(rest.substr(cut + 1));
      }
      if (std::find(out->files.begin(), out->files.end(), name) == out->files.end()) {
        out->files.push_back(name);
      }
      if (!fileEmitted) {
        line = "FILE " + Quoted(name) + " " + (type.empty() ? "WAVE" : Upper(type));
        fileEmitted = true;
      }
    } else if (keyword == "TRACK") {
      const std::string number = TakeWord(&rest);
      const std::string mode = TakeWord(&rest);
      if (AllDigits(number) && !mode.empty() && Upper(mode) != "AUDIO" && dataTrack.empty()) {
        dataTrack = "track " + number + " is a data track (" + mode +
                    "); only sheets of audio tracks can be split";
      }
      out->tracks.emplace_back();
      line = "TRACK " + number + " " + Upper(mode) + (rest.empty() ? "" : " " + rest);
    } else if (keyword == "INDEX") {
      std::string indexRest = rest;
      const std::string number = TakeWord(&indexRest);
      if (track != nullptr && AllDigits(number) && number.size() <= 9 &&
          std::strtol(number.c_str(), nullptr, 10) == 1) {
        track->hasIndex01 = true;
      }
      line = "INDEX " + rest;
    } else if (keyword == "TITLE" || keyword == "PERFORMER" || keyword == "SONGWRITER") {
      const std::string value = TakeValue(&rest);
      std::string& field = keyword == "TITLE"       ? (track ? track->title : out->title)
                           : keyword == "PERFORMER" ? (track ? track->performer : out->performer)
                                                    : (track ? track->songwriter : out->songwriter);
      field = value;
      if (keyword != "SONGWRITER" && !value.empty()) line = keyword + " " + Quoted(value);
    } else if (keyword == "REM" && track == nullptr) {
      const std::string what = Upper(TakeWord(&rest));
      const std::string value = TakeValue(&rest);
      if (what == "GENRE") out->genre = value;
      if (what == "DATE") out->date = value;
      if (what == "COMMENT") out->comment = value;
    }
    parsed += line;
    parsed += '\n';
  }
  if (out->files.empty()) {
    *error = "the sheet names no audio file (it has no FILE line)";
    return false;
  }
  if (out->files.size() > 1) {
    *error = "this sheet names several files; its tracks are already separate";
    return false;
  }
  if (!dataTrack.empty()) {
    *error = dataTrack;
    return false;
  }
  if (out->tracks.empty()) {
    *error = "the sheet lists no tracks";
    return false;
  }
  for (size_t i = 1; i < out->tracks.size(); ++i) {
    if (!out->tracks[i].hasIndex01) {
      *error = "track " + std::to_string(i + 1) +
               " has no INDEX 01 line, so where it starts is not known";
      return false;
    }
  }
  out->parsed = std::move(parsed);
  return true;
}

bool CueImage::Load(const std::string& path, const std::string& charset, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string bytes;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && bytes.size() <= kMaxSheetBytes) {
    bytes.append(buffer, got);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    *error = "cannot read " + path;
    return false;
  }
  if (bytes.size() > kMaxSheetBytes) {
    *error = path + " is too large for a cue sheet";
    return false;
  }
  return LoadText(bytes, path, charset, error);
}

bool CueImage::LoadText(const std::string& bytes, const std::string& name,
                        const std::string& charset, std::string* error) {
  path_ = name;
  if (!PrepareCueText(bytes, charset, &text_, error)) {
    *error = name + ": " + *error;
    return false;
  }
  sheet_ = std::make_unique<ape::CueSheet>();
  const ape::ErrorCode rc = ape::LoadCueSheetFromText(text_.parsed.data(), text_.parsed.size(),
                                                      name.c_str(), sheet_.get());
  if (rc != ape::ErrorCode::Ok) {
    *error = name + ": the cue sheet cannot be read" +
             (rc == ape::ErrorCode::InvalidInput ? " (see the line named above)" : "");
    return false;
  }
  if (sheet_->trackCount != text_.tracks.size()) {
    *error = name + ": the sheet reader found " + std::to_string(sheet_->trackCount) +
             " tracks where the sheet lists " + std::to_string(text_.tracks.size());
    return false;
  }
  return true;
}

std::string CueImage::FindImage(std::string* error) const {
  std::string named = text_.files.front();
  std::replace(named.begin(), named.end(), '\\', '/');
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path asWritten =
      !named.empty() && named[0] == '/' ? std::filesystem::path(named) : folder / named;
  const std::filesystem::path lastPart = folder / std::filesystem::path(named).filename();
  for (const std::filesystem::path& path : {asWritten, lastPart}) {
    candidates.push_back(path);
    std::filesystem::path ape = path;
    candidates.push_back(ape.replace_extension(".ape"));
  }
  std::filesystem::path sheetApe = path_;
  candidates.push_back(sheetApe.replace_extension(".ape"));
  for (const std::filesystem::path& candidate : candidates) {
    if (IsFile(candidate.string())) return candidate.string();
  }
  *error = path_ + " names the image \"" + text_.files.front() + "\", which is not there (nor " +
           candidates[1].filename().string() + ")";
  return {};
}

bool CueImage::Spans(int32_t sampleRate, int64_t totalBlocks, std::vector<CueTrackSpan>* out,
                     std::string* error) const {
  out->clear();
  if (sampleRate <= 0) {
    *error = "the image has no sample rate";
    return false;
  }
  for (uint32_t n = 1; n <= sheet_->trackCount; ++n) {
    const ape::CueTrackWindow window = ape::GetCueTrackWindow(*sheet_, n, sampleRate);
    CueTrackSpan span{window.start < 0 ? 0 : window.start,
                      window.end < 0 ? totalBlocks : window.end};
    if (span.start >= totalBlocks) {
      *error = "track " + std::to_string(n) + " starts at " + TimeText(span.start, sampleRate) +
               ", after the image ends (" + TimeText(totalBlocks, sampleRate) + ")";
      return false;
    }
    // A track whose successor starts at 0:00:00 runs to the end of the image
    // (the sheet reader's rule for the last track), so the next would overlap.
    if (!out->empty() && span.start != out->back().end) {
      *error = "track " + std::to_string(n) + " starts at " + TimeText(span.start, sampleRate) +
               ", not after track " + std::to_string(n - 1) + " (" +
               TimeText(out->back().start, sampleRate) + ")";
      return false;
    }
    if (span.end > totalBlocks) {
      // Only a track after this one can end it there.
      *error = "track " + std::to_string(n + 1) + " starts at " + TimeText(span.end, sampleRate) +
               ", after the image ends (" + TimeText(totalBlocks, sampleRate) + ")";
      return false;
    }
    if (span.end <= span.start) {
      *error = "track " + std::to_string(n + 1) + " starts at " + TimeText(span.end, sampleRate) +
               ", not after track " + std::to_string(n) + " (" + TimeText(span.start, sampleRate) +
               ")";
      return false;
    }
    out->push_back(span);
  }
  return true;
}

Metadata CueImage::TrackTags(size_t index, const Metadata& imageTags) const {
  const CueTrackText& track = text_.tracks[index];
  Metadata tags;
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    for (const auto& [k, v] : tags.tags) {
      if (k == key) return;
    }
    tags.tags.emplace_back(key, CleanTagText(value));
  };
  add("title", track.title);
  add("artist", track.performer.empty() ? text_.performer : track.performer);
  add("album", text_.title);
  add("album_artist", text_.performer);
  add("track", std::to_string(index + 1) + "/" + std::to_string(text_.tracks.size()));
  add("composer", track.songwriter.empty() ? text_.songwriter : track.songwriter);
  add("genre", text_.genre);
  add("date", text_.date);
  add("comment", text_.comment);
  for (const auto& [key, value] : imageTags.tags) {
    // The image's title and number are the whole disc's, not a track's.
    if (key == "title" || key == "track") continue;
    add(key.c_str(), value);
  }
  return tags;
}

std::string CueImage::TrackFileName(const std::string& pattern, size_t index,
                                    const std::string& extension) const {
  const CueTrackText& track = text_.tracks[index];
  const std::string number = TwoDigits(index + 1);
  std::string name;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      name.push_back(pattern[i]);
      continue;
    }
    switch (pattern[++i]) {
      case 'n':
        name += number;
        break;
      case 't':
        name += SafeForName(track.title.empty() ? "Track " + number : track.title);
        break;
      case 'p':
        name += SafeForName(track.performer.empty() ? text_.performer : track.performer);
        break;
      case 'a':
        name += SafeForName(text_.title);
        break;
      case '%':
        name.push_back('%');
        break;
      default:
        name.push_back('%');
        name.push_back(pattern[i]);
        break;
    }
  }
  // Each folder and the file itself: never empty, "." or "..", and short
  // enough for the file system.
  std::string path;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const bool last = slash == std::string::npos;
    std::string part = SafeForName(name.substr(start, last ? std::string::npos : slash - start));
    part = CutUtf8(part, last ? 255 - extension.size() : 255);
    if (part.empty() || part == "." || part == "..") part = "_";
    path += last ? part + extension : part + "/";
    if (last) break;
    start = slash + 1;
  }
  return path;
}

Metadata MetadataFromTag(ape::TagReader* tag) {
  Metadata metadata;
  if (tag == nullptr) return metadata;
  static const std::pair<const char*, const char*> kNames[] = {
      {"title", "title"},         {"artist", "artist"},
      {"album", "album"},         {"album artist", "album_artist"},
      {"year", "date"},           {"date", "date"},
      {"track", "track"},         {"disc", "disc"},
      {"genre", "genre"},         {"comment", "comment"},
      {"composer", "composer"},   {"copyright", "copyright"},
      {"publisher", "publisher"},
  };
  const int32_t count = tag->FieldCount();
  for (int32_t i = 0; i < count; ++i) {
    const ape::TagField* field = tag->GetField(i);
    // Item types other than text (binary, a link) are not tags to copy.
    if (field == nullptr || (field->Flags() & 0x6u) != 0 || field->ValueBytes() <= 0) continue;
    ape::NarrowText name(ape::WideToUtf8(field->Name()));
    if (!name) continue;
    std::string lower = name.get();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* key = nullptr;
    for (const auto& [from, to] : kNames) {
      if (lower == from) key = to;
    }
    if (key == nullptr) continue;
    const std::string value(reinterpret_cast<const char*>(field->Value()),
                            static_cast<size_t>(field->ValueBytes()));
    // A multi-valued APE text holds its values zero-separated.
    std::string text = value.substr(0, value.find('\0'));
    if (!text.empty()) metadata.tags.emplace_back(key, CleanTagText(text));
  }
  return metadata;
}

}  // namespace apehost
