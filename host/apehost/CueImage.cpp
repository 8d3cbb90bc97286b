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

#include "decoder/container/LocalFileIo.h"
#include "decoder/container/TagReader.h"
#include "decoder/container/TextConversion.h"
#include "host/apehost/ApeFileWriter.h"
#include "host/apehost/TagConventions.h"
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

namespace {

// "mm:ss:ff" (parts of any width; frames and seconds may run over) as cue
// frames; -1 when the text is no such time.
int64_t ParseCueTime(const std::string& text) {
  int64_t parts[3] = {0, 0, 0};
  size_t part = 0, digits = 0;
  for (char c : text) {
    if (c == ':') {
      if (digits == 0 || ++part == 3) return -1;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 9) {
      parts[part] = parts[part] * 10 + (c - '0');
      ++digits;
    } else {
      return -1;
    }
  }
  if (part != 2 || digits == 0) return -1;
  return (parts[0] * 60 + parts[1]) * 75 + parts[2];
}

std::string FramesText(int64_t frames) {
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(frames / 4500),
                static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75));
  return text;
}

int64_t FramesToBlocks(int64_t frames, int32_t rate) {
  return frames / 75 * rate + frames % 75 * rate / 75;
}

}  // namespace

bool PrepareCueText(const std::string& bytes, const std::string& charset, CueText* out,
                    std::string* error) {
  *out = CueText{};
  std::string text;
  if (!TextToUtf8(bytes, charset, &text, &out->charset, error)) return false;

  std::string parsed;
  bool fileEmitted = false;
  bool inData = false;  // lines after a data track's TRACK line
  bool anyTrack = false;
  size_t currentFile = 0;
  bool haveFile = false;
  int lineNumber = 0;
  auto fail = [&](const std::string& message) {
    *error = "line " + std::to_string(lineNumber) + ": " + message;
    return false;
  };
  // Every start in sheet order with its file, for the check that none goes back.
  struct Start {
    size_t file;
    int64_t frames;
    int number;
  };
  std::vector<Start> starts;
  for (const std::string& raw : Lines(text)) {
    ++lineNumber;
    std::string rest = raw;
    const std::string keyword = Upper(TakeWord(&rest));
    CueTrackText* track = out->tracks.empty() || inData ? nullptr : &out->tracks.back();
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
      const auto found = std::find(out->files.begin(), out->files.end(), name);
      currentFile = static_cast<size_t>(found - out->files.begin());
      if (found == out->files.end()) out->files.push_back(name);
      haveFile = true;
      if (!fileEmitted) {
        line = "FILE " + Quoted(name) + " " + (type.empty() ? "WAVE" : Upper(type));
        fileEmitted = true;
      }
    } else if (keyword == "TRACK") {
      const std::string number = TakeWord(&rest);
      const std::string mode = TakeWord(&rest);
      if (!haveFile) return fail("TRACK before any FILE line");
      if (!AllDigits(number) || number.size() > 4) {
        return fail("\"" + number + "\" is not a track number");
      }
      ++out->sheetTracks;
      inData = !mode.empty() && Upper(mode) != "AUDIO";
      if (!anyTrack) out->dataFirst = inData;
      anyTrack = true;
      if (inData) {
        out->notes.push_back("track " + number + " is a data track (" + mode + "), left out");
        starts.push_back({currentFile, -1, std::atoi(number.c_str())});
      } else {
        out->tracks.emplace_back();
        out->tracks.back().number = std::atoi(number.c_str());
        out->tracks.back().line = lineNumber;
        out->tracks.back().file = out->tracks.back().pregapFile = currentFile;
      }
      line = "TRACK " + number + " " + Upper(mode) + (rest.empty() ? "" : " " + rest);
    } else if (keyword == "INDEX") {
      std::string indexRest = rest;
      const std::string number = TakeWord(&indexRest);
      const std::string time = TakeWord(&indexRest);
      if (!anyTrack) return fail("INDEX before any TRACK line");
      if (!AllDigits(number) || number.size() > 2) {
        return fail("\"" + number + "\" is not an index number");
      }
      const int64_t frames = ParseCueTime(time);
      if (frames < 0) return fail("\"" + time + "\" is not a time (mm:ss:ff)");
      const int index = std::atoi(number.c_str());
      if (index <= 1 && !starts.empty() && starts.back().frames < 0 && inData) {
        starts.back().frames = frames;  // where the data track begins
        if (!out->tracks.empty() && out->tracks.back().stop < 0 &&
            out->tracks.back().file == currentFile) {
          out->tracks.back().stop = frames;
        }
      }
      if (track != nullptr && index == 0 && track->index00 < 0) {
        track->index00 = frames;
        track->pregapFile = currentFile;
      }
      if (track != nullptr && index == 1 && !track->hasIndex01) {
        track->hasIndex01 = true;
        track->index01 = frames;
        track->file = currentFile;
        if (track->index00 < 0) track->pregapFile = currentFile;
        const int64_t begin = track->index00 >= 0 && track->pregapFile == currentFile
                                  ? std::min(track->index00, frames)
                                  : frames;
        if (track->index00 > frames && track->pregapFile == currentFile) {
          return fail("track " + std::to_string(track->number) + " has its INDEX 01 (" +
                      FramesText(frames) + ") before its INDEX 00 (" + FramesText(track->index00) +
                      ")");
        }
        for (auto s = starts.rbegin(); s != starts.rend(); ++s) {
          if (s->frames < 0) continue;
          if (s->file == currentFile && s->frames > begin) {
            return fail("track " + std::to_string(track->number) + " starts at " +
                        FramesText(begin) + ", before track " + std::to_string(s->number) + " (" +
                        FramesText(s->frames) + ")");
          }
          break;
        }
        starts.push_back({currentFile, frames, track->number});
      }
      line = "INDEX " + rest;
    } else if (keyword == "TITLE" || keyword == "PERFORMER" || keyword == "SONGWRITER") {
      const std::string value = TakeValue(&rest);
      const bool disc = !anyTrack;
      if (disc || track != nullptr) {
        std::string& field = keyword == "TITLE" ? (disc ? out->title : track->title)
                             : keyword == "PERFORMER"
                                 ? (disc ? out->performer : track->performer)
                                 : (disc ? out->songwriter : track->songwriter);
        field = value;
      }
      if (keyword != "SONGWRITER" && !value.empty()) line = keyword + " " + Quoted(value);
    } else if (keyword == "ISRC" && track != nullptr) {
      if (track->isrc.empty()) track->isrc = TakeValue(&rest);
    } else if (keyword == "CATALOG" && !anyTrack) {
      out->catalog = TakeValue(&rest);
    } else if (keyword == "REM") {
      const std::string what = Upper(TakeWord(&rest));
      const std::string value = TakeValue(&rest);
      if (!anyTrack) {
        if (what == "GENRE") out->genre = value;
        if (what == "DATE") out->date = value;
        if (what == "COMMENT" && out->comment.empty()) out->comment = value;
        if (!what.empty()) out->rem.emplace_back(what, value);
      } else if (track != nullptr && !what.empty()) {
        track->rem.emplace_back(what, value);
      }
    }
    parsed += line;
    parsed += '\n';
  }
  if (out->files.empty()) {
    *error = "the sheet names no audio file (it has no FILE line)";
    return false;
  }
  if (out->tracks.empty()) {
    *error = out->sheetTracks > 0 ? "the sheet lists no audio tracks (only data tracks)"
                                  : "the sheet lists no tracks";
    return false;
  }
  for (size_t i = 0; i < out->tracks.size(); ++i) {
    const CueTrackText& t = out->tracks[i];
    if (!t.hasIndex01 && i > 0) {
      *error = "line " + std::to_string(t.line) + ": track " + std::to_string(t.number) +
               " has no INDEX 01 line, so where it starts is not known";
      return false;
    }
  }
  // Track 1 without any INDEX starts with its file.
  if (!out->tracks[0].hasIndex01) out->tracks[0].index01 = 0;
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
  embeddedImage_.clear();
  if (!PrepareCueText(bytes, charset, &text_, error)) {
    *error = name + ": " + *error;
    return false;
  }
  return true;
}

bool CueImage::LoadEmbedded(const std::string& text, const std::string& image, std::string* error) {
  const std::string name = image + " (its embedded cue sheet)";
  if (!LoadText(text, name, "UTF-8", error)) return false;
  if (text_.files.size() > 1) {
    *error = name + ": names several files, but it can describe only the file it is in";
    return false;
  }
  path_ = image;
  embeddedImage_ = image;
  return true;
}

int CueImage::FindTrack(int number) const {
  for (size_t i = 0; i < text_.tracks.size(); ++i) {
    if (text_.tracks[i].number == number) return static_cast<int>(i);
  }
  return -1;
}

std::string CueImage::FindImage(std::string* error, size_t file) const {
  if (!embeddedImage_.empty()) return embeddedImage_;
  std::string named = text_.files.at(file);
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
  if (text_.files.size() == 1) {
    std::filesystem::path sheetApe = path_;
    candidates.push_back(sheetApe.replace_extension(".ape"));
  }
  for (const std::filesystem::path& candidate : candidates) {
    if (IsFile(candidate.string())) return candidate.string();
  }
  // Sheets made on systems whose names ignore case.
  std::error_code failed;
  const std::filesystem::path listed = folder.empty() ? "." : folder;
  for (const auto& entry : std::filesystem::directory_iterator(listed, failed)) {
    const std::string have = Upper(entry.path().filename().string());
    for (const std::filesystem::path& candidate : candidates) {
      if (have == Upper(candidate.filename().string()) && IsFile(entry.path().string())) {
        return (folder / entry.path().filename()).string();
      }
    }
  }
  *error = path_ + " names the image \"" + text_.files.at(file) + "\", which is not there (nor " +
           candidates[1].filename().string() + ")";
  return {};
}

bool CueImage::Plan(const std::vector<CueFileFacts>& files, PregapMode mode, bool hiddenTrack,
                    std::vector<CueTrackPlan>* out, std::string* error) const {
  out->clear();
  if (files.size() != text_.files.size()) {
    *error = "the sheet names " + std::to_string(text_.files.size()) + " files";
    return false;
  }
  for (const CueFileFacts& f : files) {
    if (f.sampleRate <= 0) {
      *error = "the image has no sample rate";
      return false;
    }
  }
  struct Position {
    size_t file;
    int64_t block;
  };
  auto at = [&](size_t file, int64_t frames) {
    return Position{file, FramesToBlocks(frames, files[file].sampleRate)};
  };
  const auto& tracks = text_.tracks;
  auto index01 = [&](size_t i) { return at(tracks[i].file, tracks[i].index01); };
  auto pregap = [&](size_t i) {
    return tracks[i].index00 >= 0 ? at(tracks[i].pregapFile, tracks[i].index00) : index01(i);
  };
  auto startOf = [&](size_t i) { return mode == PregapMode::Prepend ? pregap(i) : index01(i); };
  auto endOf = [&](size_t i) {
    // A data track after it ends it where the data begins.
    if (tracks[i].stop >= 0) return at(tracks[i].file, tracks[i].stop);
    const size_t own = tracks[i].file;
    const Position fileEnd{own, files[own].totalBlocks};
    if (i + 1 == tracks.size()) return fileEnd;
    const Position next = mode == PregapMode::Drop ? pregap(i + 1) : startOf(i + 1);
    if (next.file == own) return next;
    // A sheet that comes back to this file later: the track ends where its
    // own file goes on. One that goes back to an earlier file: at its end.
    for (size_t k = i + 2; k < tracks.size(); ++k) {
      if (tracks[k].file == own) return mode == PregapMode::Drop ? pregap(k) : startOf(k);
    }
    return next.file < own ? fileEnd : next;
  };
  // next: the number of the track that starts at to (for messages).
  auto pieces = [&](Position from, Position to, int number, int next, std::vector<CuePiece>* list) {
    for (size_t f = from.file; f <= to.file && f < files.size(); ++f) {
      const int64_t total = files[f].totalBlocks;
      const int64_t begin = f == from.file ? from.block : 0;
      const int64_t end = f == to.file ? to.block : total;
      const bool late = begin >= total && f == from.file && (from.file == to.file || begin > total);
      if (late || end > total) {
        *error = "track " + std::to_string(late ? number : next) + " starts at " +
                 TimeText(late ? begin : end, files[f].sampleRate) + ", after " +
                 (files.size() > 1 ? "its file" : "the image") + " ends (" +
                 TimeText(total, files[f].sampleRate) + ")";
        return false;
      }
      if (end > begin) list->push_back({f, begin, end});
    }
    return true;
  };
  const Position first = startOf(0);
  if (hiddenTrack && mode != PregapMode::Drop && !text_.dataFirst &&
      (first.file > 0 || first.block > 0)) {
    CueTrackPlan hidden;
    if (!pieces({0, 0}, first, 0, tracks[0].number, &hidden.pieces)) return false;
    if (!hidden.pieces.empty()) out->push_back(std::move(hidden));
  }
  for (size_t i = 0; i < tracks.size(); ++i) {
    CueTrackPlan plan;
    plan.number = tracks[i].number;
    plan.track = i;
    const Position from = i == 0 && !hiddenTrack && mode != PregapMode::Drop && !text_.dataFirst
                              ? Position{tracks[0].pregapFile, 0}
                              : startOf(i);
    const Position to = endOf(i);
    const int next = i + 1 < tracks.size() ? tracks[i + 1].number : 0;
    if (!pieces(from, to, tracks[i].number, next, &plan.pieces)) return false;
    if (plan.pieces.empty()) {
      *error = "track " + std::to_string(tracks[i].number) + " holds no audio";
      return false;
    }
    out->push_back(std::move(plan));
  }
  return true;
}

bool CueImage::Spans(int32_t sampleRate, int64_t totalBlocks, std::vector<CueTrackSpan>* out,
                     std::string* error) const {
  out->clear();
  if (text_.files.size() != 1) {
    *error = "the sheet names several files";
    return false;
  }
  // Spans tile the image; a data track leaves a hole.
  if (!text_.notes.empty()) {
    *error = "the sheet holds data tracks";
    return false;
  }
  std::vector<CueTrackPlan> plans;
  if (!Plan({{sampleRate, totalBlocks}}, PregapMode::Append, false, &plans, error)) return false;
  for (const CueTrackPlan& plan : plans) {
    out->push_back({plan.pieces.front().start, plan.pieces.back().end});
  }
  return true;
}

Metadata CueImage::TrackTags(size_t index, const Metadata& imageTags) const {
  const CueTrackText& track = text_.tracks[index];
  Metadata tags;
  auto has = [&](const std::string& key) {
    for (const auto& [k, v] : tags.tags) {
      if (Upper(k) == Upper(key)) return true;
    }
    return false;
  };
  auto add = [&](const std::string& key, const std::string& value) {
    if (value.empty() || has(key)) return;
    tags.tags.emplace_back(key, CleanTagText(value));
  };
  // REM lines of the track, then of the disc.
  auto rem = [&](const char* what) {
    for (const auto* list : {&track.rem, &text_.rem}) {
      for (const auto& [k, v] : *list) {
        if (k == what && !v.empty()) return v;
      }
    }
    return std::string();
  };
  // Numbers of zeros are what rippers write when they know none.
  auto known = [](const std::string& code) {
    return code.find_first_not_of("0- ") != std::string::npos ? code : std::string();
  };
  add("title", track.title);
  add("artist", track.performer.empty() ? text_.performer : track.performer);
  add("album", text_.title);
  add("album_artist", text_.performer);
  add("track", std::to_string(track.number) + "/" + std::to_string(text_.sheetTracks));
  const std::string disc = rem("DISCNUMBER");
  const std::string discs = rem("TOTALDISCS");
  if (!disc.empty()) add("disc", discs.empty() ? disc : disc + "/" + discs);
  const std::string songwriter = !track.songwriter.empty()  ? track.songwriter
                                 : !rem("COMPOSER").empty() ? rem("COMPOSER")
                                                            : text_.songwriter;
  add("composer", songwriter);
  add("genre", text_.genre);
  add("date", text_.date);
  // Every comment of the disc, each a field of its own.
  for (const auto& [k, v] : text_.rem) {
    if (k == "COMMENT" && !v.empty()) tags.tags.emplace_back("comment", CleanTagText(v));
  }
  add("isrc", known(track.isrc));
  add("barcode", known(text_.catalog));
  for (const char* gain : {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK",
                           "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"}) {
    add(gain, rem(gain));
  }
  // What the sheet says wins; every value of a field it leaves open is taken.
  const size_t fromSheet = tags.tags.size();
  for (const auto& [key, value] : imageTags.tags) {
    // The image's title and number are the whole disc's, not a track's.
    if (key == "title" || key == "track") continue;
    // The disc's gain is no track's.
    if (Upper(key).rfind("REPLAYGAIN_TRACK", 0) == 0) continue;
    bool said = false;
    for (size_t i = 0; i < fromSheet; ++i) said = said || Upper(tags.tags[i].first) == Upper(key);
    if (!said) tags.tags.emplace_back(key, value);
  }
  return tags;
}

bool CheckNameTemplate(const std::string& pattern, std::string* error) {
  if (pattern.empty()) {
    *error = "the --name template is empty";
    return false;
  }
  if (pattern[0] == '/') {
    *error = "the --name template \"" + pattern +
             "\" is an absolute path; it names files inside the -o folder";
    return false;
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 == pattern.size() ||
        std::string_view("ntpa%").find(pattern[i + 1]) == std::string_view::npos) {
      *error = "the --name template \"" + pattern + "\" holds " +
               (i + 1 == pattern.size() ? std::string("a lone %")
                                        : "%" + std::string(1, pattern[i + 1])) +
               "; it knows %n, %t, %p, %a and %%";
      return false;
    }
    ++i;
  }
  return true;
}

std::string CueImage::TrackFileName(const std::string& pattern, int index,
                                    const std::string& extension) const {
  const CueTrackText* track = index >= 0 ? &text_.tracks[static_cast<size_t>(index)] : nullptr;
  const std::string number = TwoDigits(track != nullptr ? static_cast<size_t>(track->number) : 0);
  const std::string performer =
      track != nullptr && !track->performer.empty() ? track->performer : text_.performer;
  const std::string title = track == nullptr       ? "Hidden Track"
                            : track->title.empty() ? "Track " + number
                                                   : track->title;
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
        name += SafeForName(title);
        break;
      case 'p':
        name += SafeForName(performer);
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
  // A field that was empty leaves no dangling separator: " - " at either end
  // of a part, or a folder of its own.
  std::string path;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const bool last = slash == std::string::npos;
    std::string part = SafeForName(name.substr(start, last ? std::string::npos : slash - start));
    for (bool changed = true; changed;) {
      changed = false;
      for (const char* dangling : {" - ", "- ", " -"}) {
        const size_t n = std::strlen(dangling);
        if (part.size() > n && part.compare(0, n, dangling) == 0) {
          part.erase(0, n);
          changed = true;
        }
        if (part.size() > n && part.compare(part.size() - n, n, dangling) == 0) {
          part.erase(part.size() - n);
          changed = true;
        }
      }
      const std::string trimmed = Trim(part);
      if (trimmed != part && !trimmed.empty()) {
        part = trimmed;
        changed = true;
      }
    }
    part = CutUtf8(part, last ? 255 - extension.size() : 255);
    if (!last && Trim(part).empty()) {
      start = slash + 1;  // an empty folder name: no folder
      continue;
    }
    if (part.empty() || part == "." || part == "..") part = "_";
    path += last ? part + extension : part + "/";
    if (last) break;
    start = slash + 1;
  }
  return path;
}

Metadata MetadataFromTag(ape::TagReader* tag, const std::string& charset) {
  Metadata metadata;
  if (tag == nullptr) return metadata;
  static const std::pair<const char*, const char*> kNames[] = {
      {"title", "title"},         {"artist", "artist"},
      {"album", "album"},         {"album artist", "album_artist"},
      {"year", "date"},           {"date", "date"},
      {"track", "track"},         {"disc", "disc"},
      {"genre", "genre"},         {"comment", "comment"},
      {"composer", "composer"},   {"copyright", "copyright"},
      {"publisher", "publisher"}, {"isrc", "isrc"},
      {"catalog", "barcode"},     {"barcode", "barcode"},
      {"performer", "performer"}, {"albumartist", "album_artist"},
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
    const std::string upper = Upper(lower);
    if (key == nullptr && upper.rfind("REPLAYGAIN_", 0) == 0) key = upper.c_str();
    if (key == nullptr) continue;
    const std::string value(reinterpret_cast<const char*>(field->Value()),
                            static_cast<size_t>(field->ValueBytes()));
    // A multi-valued APE text holds its values zero-separated: each a field.
    for (size_t from = 0; from < value.size();) {
      const size_t zero = std::min(value.find('\0', from), value.size());
      const std::string text = value.substr(from, zero - from);
      if (text.empty()) {
      } else if (!charset.empty() && !IsValidUtf8(text)) {
        metadata.tags.emplace_back(key, TagTextToUtf8(text, charset));
      } else {
        metadata.tags.emplace_back(key, CleanTagText(text));
      }
      from = zero + 1;
    }
  }
  return metadata;
}

}  // namespace apehost

namespace apehost {

std::string EmbeddedCueSheet(ape::TagReader* tag) {
  if (tag == nullptr) return {};
  const int32_t count = tag->FieldCount();
  for (int32_t i = 0; i < count; ++i) {
    const ape::TagField* field = tag->GetField(i);
    if (field == nullptr || (field->Flags() & 0x6u) != 0 || field->ValueBytes() <= 0) continue;
    ape::NarrowText name(ape::WideToUtf8(field->Name()));
    if (!name || Upper(name.get()) != "CUESHEET") continue;
    std::string text(reinterpret_cast<const char*>(field->Value()),
                     static_cast<size_t>(field->ValueBytes()));
    return text.substr(0, text.find('\0'));
  }
  return {};
}

CoverArt CoverFromTag(ape::TagReader* tag) {
  CoverArt cover;
  if (tag == nullptr) return cover;
  const int32_t count = tag->FieldCount();
  for (int32_t i = 0; i < count; ++i) {
    const ape::TagField* field = tag->GetField(i);
    if (field == nullptr || field->ValueBytes() <= 0) continue;
    ape::NarrowText name(ape::WideToUtf8(field->Name()));
    if (!name || Upper(name.get()) != "COVER ART (FRONT)") continue;
    const std::string value(reinterpret_cast<const char*>(field->Value()),
                            static_cast<size_t>(field->ValueBytes()));
    const size_t zero = value.find('\0');
    cover.data = zero == std::string::npos ? value : value.substr(zero + 1);
    cover.mime = PictureMime(cover.data);
    if (cover.mime.empty()) cover = CoverArt{};
    break;
  }
  return cover;
}

CoverArt CoverBeside(const std::string& folder) {
  const std::filesystem::path base = folder.empty() ? "." : folder;
  for (const char* name : {"cover", "folder", "front"}) {
    for (const char* extension : {".jpg", ".jpeg", ".png"}) {
      const std::filesystem::path path = base / (std::string(name) + extension);
      if (!IsFile(path.string())) continue;
      std::FILE* file = std::fopen(path.c_str(), "rb");
      if (file == nullptr) continue;
      CoverArt cover;
      char buffer[65536];
      size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 &&
             cover.data.size() < (16u << 20)) {
        cover.data.append(buffer, got);
      }
      std::fclose(file);
      cover.mime = PictureMime(cover.data);
      if (!cover.mime.empty() && cover.data.size() < (16u << 20)) return cover;
    }
  }
  return {};
}

void ReadImageTags(const std::string& apePath, bool noCover, Metadata* tags, CoverArt* cover,
                   const std::string& charset) {
  *tags = Metadata{};
  *cover = CoverArt{};
  ape::WideText name(ape::AnsiToWide(apePath.c_str()));
  if (!name) return;
  ape::LocalFileIo io;
  if (io.OpenReadOnly(name.get()) != ape::ErrorCode::Ok) return;
  ape::TagReader tag(&io, 1);
  *tags = MetadataFromTag(&tag, charset);
  if (!noCover) *cover = CoverFromTag(&tag);
}

std::string EmbeddedCueSheetOf(const std::string& apePath) {
  ape::WideText name(ape::AnsiToWide(apePath.c_str()));
  if (!name) return {};
  ape::LocalFileIo io;
  if (io.OpenReadOnly(name.get()) != ape::ErrorCode::Ok) return {};
  ape::TagReader tag(&io, 1);
  return EmbeddedCueSheet(&tag);
}

}  // namespace apehost
