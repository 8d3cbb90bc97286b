// Cue sheets as rippers write them, made acceptable to the sheet reader's
// grammar without moving a boundary, and the per-track facts of a split.
#include "cue/CueText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "cue/CueResolver.h"
#include "cue/TextCharset.h"

namespace ape::cue {

namespace {

// Only Load applies this limit, and it compares after appending, so the buffer can pass it by up
// to one 64 KiB read before the sheet is refused.
constexpr size_t kMaxSheetBytes = 16u << 20;
// A line the grammar takes as a list of words and otherwise ignores.
constexpr const char* kNeutralLine = "X";

// Works byte by byte. The cast is needed because toupper is undefined for negative values, which
// bytes of 0x80 and up are where char is signed.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// NUL characters at either end go as well as blanks, while those inside stay. A text of nothing
// but blanks comes back empty.
std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (IsBlank(text[begin]) || text[begin] == '\0')) ++begin;
  while (end > begin && (IsBlank(text[end - 1]) || text[end - 1] == '\0')) --end;
  return text.substr(begin, end - begin);
}

// Splits off the first blank-separated word.
std::string TakeWord(std::string* rest) {
  // What stays in rest is trimmed too, so callers may test rest.empty() or rest[0] at once. A
  // blank rest yields an empty word.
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
    // The search starts after the opening quote. From "a b" WAVE with its quotes, the value is a b
    // and WAVE stays in rest for the next call.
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

// A text value that fills the rest of its line: quotes inside it, as some
// rippers leave them ("Remix: "Extended""), end it only at the last one.
std::string TakeText(std::string* rest) {
  const std::string text = Trim(*rest);
  const size_t last = text.rfind('"');
  // With no opening quote, or with that quote as the only one (last is 0), there is no outer pair
  // to strip and the simpler rule decides. Otherwise everything between the first and the last
  // quote is the value, and what follows the last quote is dropped.
  if (text.size() < 2 || text[0] != '"' || last == 0) return TakeValue(rest);
  rest->clear();
  return text.substr(1, last - 1);
}

// Inner double quotes become single ones, since one left in place would end the value early in the
// normalised line.
std::string Quoted(const std::string& value) {
  std::string text = value;
  std::replace(text.begin(), text.end(), '"', '\'');
  return "\"" + text + "\"";
}

// An empty text is refused, so a TRACK or INDEX line without its number fails here. Callers also
// cap the length before atoi, which keeps the result well within int.
bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// CR, LF and CR LF each count as one line end. Blank lines are kept as empty entries, because
// PrepareCueText counts entries to name the line in its messages. A last line without a line end
// is kept; a final line end adds no extra entry.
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

// Two is the minimum width: 7 gives 07 and 123 gives 123.
std::string TwoDigits(size_t number) {
  char text[24];
  std::snprintf(text, sizeof text, "%02zu", number);
  return text;
}

// There are 75 cue frames to a second and 4500 to a minute, and a part of a frame is dropped. At
// 44100 Hz, 2646588 blocks are 4501 frames, written 01:00:01. The rate must not be zero; Plan
// refuses such files before it gets here.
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
  std::string text = CleanText(value);
  for (char& c : text) {
    // Without the cast, the bytes of UTF-8 characters beyond ASCII would be negative where char is
    // signed, count as below 0x20 and turn into underscores.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return text;
}

// Cuts a UTF-8 text to at most bytes, never inside a character.
std::string CutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // The byte at end is the first one cut off. While it is a continuation byte the cut lies inside
  // a character and moves back: a two-byte character cut at 1 byte leaves nothing of itself.
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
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
      // A colon needs at least one digit before it, and a third colon makes the text no time.
      if (digits == 0 || ++part == 3) return -1;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 9) {
      parts[part] = parts[part] * 10 + (c - '0');
      ++digits;
    } else {
      return -1;
    }
  }
  // Exactly two colons and a digit after the last are required. 03:25:40 becomes (3 * 60 + 25) *
  // 75 + 40 = 15415 frames.
  if (part != 2 || digits == 0) return -1;
  return (parts[0] * 60 + parts[1]) * 75 + parts[2];
}

// Writes the time normalised, so a message can differ from the sheet's own spelling: 00:75:80 is
// 5705 frames and reads 01:16:05.
std::string FramesText(int64_t frames) {
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(frames / 4500),
                static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75));
  return text;
}

// Whole seconds and the remaining frames are converted apart, which keeps the products small and
// rounds down only within the last second. 15415 frames at 44100 Hz are 205 * 44100 + 40 * 588 =
// 9064020 blocks.
int64_t FramesToBlocks(int64_t frames, int32_t rate) {
  return frames / 75 * rate + frames % 75 * rate / 75;
}

}  // namespace

// Makes one pass over the lines, filling out and building the normalised text side by side. After
// a failure out may hold what was read up to that point, but its parsed text is still empty.
bool PrepareCueText(const std::string& bytes, const std::string& charset, CueText* out,
                    std::string* error) {
  *out = CueText{};
  std::string text;
  if (!TextToUtf8(bytes, charset, &text, &out->charset, error)) return false;

  // Gets exactly one line for each line of the sheet, neutral ones included, so line numbers in
  // both texts agree.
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
    // Stays -1 for a data track until its first INDEX 00 or 01 is read; the order check passes
    // over such entries.
    int64_t frames;
    int number;
  };
  std::vector<Start> starts;
  for (const std::string& raw : Lines(text)) {
    ++lineNumber;
    std::string rest = raw;
    const std::string keyword = Upper(TakeWord(&rest));
    // Null before the first audio track and throughout a data track, so a data track's lines
    // cannot alter the audio track before it. It is fetched anew for each line because adding a
    // track may move the vector's storage.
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
        // FILE my album.wav WAVE gives the name my album.wav and the type WAVE. A single word is
        // taken as the name, with no type.
        name = cut == std::string::npos ? rest : Trim(rest.substr(0, cut));
        type = cut == std::string::npos ? "" : Trim(rest.substr(cut + 1));
      }
      // A name seen before keeps its first index, so a sheet may return to an earlier file. These
      // indexes are the order in which Plan expects its file facts.
      const auto found = std::find(out->files.begin(), out->files.end(), name);
      currentFile = static_cast<size_t>(found - out->files.begin());
      if (found == out->files.end()) out->files.push_back(name);
      haveFile = true;
      // Only the first FILE line reaches the normalised text, which has room for one file; later
      // ones become neutral lines.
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
      // A TRACK line without a mode counts as audio.
      inData = !mode.empty() && Upper(mode) != "AUDIO";
      if (!anyTrack) out->dataFirst = inData;
      anyTrack = true;
      if (inData) {
        out->notes.push_back("track " + number + " is a data track (" + mode + "), left out");
        // The start is not known yet. The entry must be the last one in starts when the data
        // track's INDEX lines come, as they fill in its position.
        starts.push_back({currentFile, -1, std::atoi(number.c_str())});
      } else {
        out->tracks.emplace_back();
        out->tracks.back().number = std::atoi(number.c_str());
        out->tracks.back().line = lineNumber;
        // Both are provisional: a FILE line may stand between TRACK and its INDEX lines, so each
        // INDEX sets the file it really belongs to.
        out->tracks.back().file = out->tracks.back().pregapFile = currentFile;
      }
      line = "TRACK " + number + " " + Upper(mode) + (rest.empty() ? "" : " " + rest);
    } else if (keyword == "INDEX") {
      // Words are taken from a copy, because the whole of rest is still needed for the normalised
      // line.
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
      // Only the first INDEX 00 or 01 of a data track counts, as the position is no longer
      // negative afterwards. It also ends the preceding audio track, provided that track lies in
      // the same file and has no stop yet.
      if (index <= 1 && !starts.empty() && starts.back().frames < 0 && inData) {
        starts.back().frames = frames;  // where the data track begins
        if (!out->tracks.empty() && out->tracks.back().stop < 0 &&
            out->tracks.back().file == currentFile) {
          out->tracks.back().stop = frames;
        }
      }
      // The first INDEX 00 wins and later ones are ignored; the same holds for INDEX 01 below.
      if (track != nullptr && index == 0 && track->index00 < 0) {
        track->index00 = frames;
        track->pregapFile = currentFile;
      }
      if (track != nullptr && index == 1 && !track->hasIndex01) {
        track->hasIndex01 = true;
        track->index01 = frames;
        track->file = currentFile;
        // Without an INDEX 00 the pregap file follows INDEX 01, so it never points at a file the
        // track has left.
        if (track->index00 < 0) track->pregapFile = currentFile;
        // The earliest point of the track in the current file. A pregap in another file does not
        // count, since times in different files cannot be compared.
        const int64_t begin = track->index00 >= 0 && track->pregapFile == currentFile
                                  ? std::min(track->index00, frames)
                                  : frames;
        if (track->index00 > frames && track->pregapFile == currentFile) {
          return fail("track " + std::to_string(track->number) + " has its INDEX 01 (" +
                      FramesText(frames) + ") before its INDEX 00 (" + FramesText(track->index00) +
                      ")");
        }
        // Compares with the nearest earlier start whose position is known, and only if it is in
        // the same file. If track 2 has INDEX 01 at 04:00:00 and track 3 has INDEX 00 at 03:59:00,
        // the sheet is refused; equal times pass.
        for (auto s = starts.rbegin(); s != starts.rend(); ++s) {
          if (s->frames < 0) continue;
          if (s->file == currentFile && s->frames > begin) {
            return fail("track " + std::to_string(track->number) + " starts at " +
                        FramesText(begin) + ", before track " + std::to_string(s->number) + " (" +
                        FramesText(s->frames) + ")");
          }
          break;
        }
        // Records INDEX 01 rather than begin, so the next track's pregap may not reach back over
        // this track's start.
        starts.push_back({currentFile, frames, track->number});
      }
      line = "INDEX " + rest;
    } else if (keyword == "TITLE" || keyword == "PERFORMER" || keyword == "SONGWRITER") {
      const std::string value = TakeText(&rest);
      const bool disc = !anyTrack;
      // Inside a data track neither holds, and the value is not stored. Elsewhere a repeated line
      // replaces the earlier value, unlike ISRC, where the first non-empty one stays.
      if (disc || track != nullptr) {
        std::string& field = keyword == "TITLE" ? (disc ? out->title : track->title)
                             : keyword == "PERFORMER"
                                 ? (disc ? out->performer : track->performer)
                                 : (disc ? out->songwriter : track->songwriter);
        field = value;
      }
      // SONGWRITER and empty values leave the neutral line in the normalised text.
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
        // Genre, date and comment are listed here too, so rem holds each disc REM line that has a
        // keyword, in sheet order.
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
    // Can only be judged once all lines are read. The first audio track is exempt because it can
    // start with its file.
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

bool CueDisc::Load(const std::string& path, const std::string& charset, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string bytes;
  char buffer[65536];
  size_t got;
  // Reading ends at the end of the file, on an error, or once the size limit is passed; the checks
  // below tell these apart.
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && bytes.size() <= kMaxSheetBytes) {
    bytes.append(buffer, got);
  }
  // Has to be asked before fclose, after which the stream may not be used.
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

bool CueDisc::LoadText(const std::string& bytes, const std::string& name,
                       const std::string& charset, std::string* error) {
  path_ = name;
  // Cleared so that an object that held an embedded sheet before looks for its files by name
  // again.
  embeddedImage_.clear();
  if (!PrepareCueText(bytes, charset, &text_, error)) {
    *error = name + ": " + *error;
    return false;
  }
  return true;
}

bool CueDisc::LoadEmbedded(const std::string& text, const std::string& image, std::string* error) {
  const std::string name = image + " (its embedded cue sheet)";
  // LoadText sets the path to the name used in messages and clears the embedded image, so both
  // members are set only after it has succeeded.
  if (!LoadText(text, name, "UTF-8", error)) return false;
  if (text_.files.size() > 1) {
    *error = name + ": names several files, but it can describe only the file it is in";
    return false;
  }
  path_ = image;
  embeddedImage_ = image;
  return true;
}

// When a sheet repeats a number, the first track with it is found. The result is the index
// TrackFileName takes, not a track number.
int CueDisc::FindTrack(int number) const {
  for (size_t i = 0; i < text_.tracks.size(); ++i) {
    if (text_.tracks[i].number == number) return static_cast<int>(i);
  }
  return -1;
}

std::string CueDisc::FindImage(std::string* error, size_t file) const {
  if (!embeddedImage_.empty()) return embeddedImage_;
  // An index beyond the sheet's files throws std::out_of_range. For an embedded sheet the index is
  // not looked at.
  return FindCueAudio(path_, text_.files.at(file), text_.files.size() == 1, error);
}

// Turns each track into a start and an end position, then has pieces collect the blocks between
// them, file by file. On failure out may already hold the plans of earlier tracks.
bool CueDisc::Plan(const std::vector<CueFileFacts>& files, PregapMode mode, bool hiddenTrack,
                   std::vector<CueTrackPlan>* out, std::string* error) const {
  out->clear();
  if (files.size() != text_.files.size()) {
    *error = "the sheet names " + std::to_string(text_.files.size()) + " files";
    return false;
  }
  for (const CueFileFacts& f : files) {
    // The rate is a divisor in the messages below, so it is checked before anything else uses it.
    if (f.sampleRate <= 0) {
      *error = "the image has no sample rate";
      return false;
    }
  }
  struct Position {
    size_t file;
    int64_t block;
  };
  // Times are converted at the rate of the file they refer to, so files of different rates can
  // share one sheet.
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
    // With INDEX 00 at 03:58:00 and INDEX 01 at 04:00:00 in the next track, this one ends at
    // 04:00:00 for Append and at 03:58:00 for Prepend and Drop. For Drop the next track still
    // starts at 04:00:00, so the two seconds belong to neither.
    const Position next = mode == PregapMode::Drop ? pregap(i + 1) : startOf(i + 1);
    if (next.file == own) return next;
    // A sheet that comes back to this file later: the track ends where its
    // own file goes on. One that goes back to an earlier file: at its end.
    for (size_t k = i + 2; k < tracks.size(); ++k) {
      if (tracks[k].file == own) return mode == PregapMode::Drop ? pregap(k) : startOf(k);
    }
    // A next track in a later file ends this one there, so the audio before that start comes
    // along. If the next INDEX 01 lies two seconds into its file, Append gives those two seconds
    // to this track as a second piece.
    return next.file < own ? fileEnd : next;
  };
  // next: the number of the track that starts at to (for messages).
  auto pieces = [&](Position from, Position to, int number, int next, std::vector<CuePiece>* list) {
    for (size_t f = from.file; f <= to.file && f < files.size(); ++f) {
      const int64_t total = files[f].totalBlocks;
      const int64_t begin = f == from.file ? from.block : 0;
      const int64_t end = f == to.file ? to.block : total;
      // Starting exactly at the end of a file is accepted when the range goes on into a later
      // file, as the first piece is then just empty. Within a single file it is an error.
      const bool late = begin >= total && f == from.file && (from.file == to.file || begin > total);
      if (late || end > total) {
        *error = "track " + std::to_string(late ? number : next) + " starts at " +
                 TimeText(late ? begin : end, files[f].sampleRate) + ", after " +
                 (files.size() > 1 ? "its file" : "the image") + " ends (" +
                 TimeText(total, files[f].sampleRate) + ")";
        return false;
      }
      // Empty ranges are skipped, so a list that stays empty means no audio; the callers test for
      // that.
      if (end > begin) list->push_back({f, begin, end});
    }
    return true;
  };
  // Audio before the first track becomes a track of its own only if there is some, if pregaps are
  // kept and if no data track comes first. Its number keeps the default 0.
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
    // Without a hidden track, the first track takes in the audio from block 0 of its file. With
    // Drop, or after a leading data track, it starts at its own index instead.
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

bool CueDisc::Spans(int32_t sampleRate, int64_t totalBlocks, std::vector<CueTrackSpan>* out,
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
  // Append without a hidden track makes the first span start at 0 and each later one start where
  // the one before it ends.
  if (!Plan({{sampleRate, totalBlocks}}, PregapMode::Append, false, &plans, error)) return false;
  for (const CueTrackPlan& plan : plans) {
    // With one file each plan has a single piece, so front and back are the same one.
    out->push_back({plan.pieces.front().start, plan.pieces.back().end});
  }
  return true;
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
    // Steps over the character after the percent sign, so the second one of %% is not taken for
    // the start of another field.
    ++i;
  }
  return true;
}

std::string CueDisc::TrackFileName(const std::string& pattern, int index,
                                   const std::string& extension) const {
  // A negative index means the hidden track. Any other must be below TrackCount(), as it is not
  // checked here.
  const CueTrackText* track = index >= 0 ? &text_.tracks[static_cast<size_t>(index)] : nullptr;
  const std::string number = TwoDigits(track != nullptr ? static_cast<size_t>(track->number) : 0);
  // The disc's performer stands in when the track names none, and for the hidden track.
  const std::string performer =
      track != nullptr && !track->performer.empty() ? track->performer : text_.performer;
  const std::string title = track == nullptr       ? "Hidden Track"
                            : track->title.empty() ? "Track " + number
                                                   : track->title;
  std::string name;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A percent sign at the very end has nothing to select and is copied as it is.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      name.push_back(pattern[i]);
      continue;
    }
    switch (pattern[++i]) {
      case 'n':
        name += number;
        break;
      case 't':
        // Field values are cleaned before they are inserted, so a slash in a title becomes an
        // underscore and only slashes of the template make folders.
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
    // The second cleaning is for the template's own literal text, such as a colon between two
    // fields.
    std::string part = SafeForName(name.substr(start, last ? std::string::npos : slash - start));
    // Repeats until nothing changes, since removing one separator may expose another. With %p - %t
    // and no performer, only the title remains.
    for (bool changed = true; changed;) {
      changed = false;
      for (const char* dangling : {" - ", "- ", " -"}) {
        const size_t n = std::strlen(dangling);
        // The strict comparison keeps a part that is nothing but a separator from being erased
        // entirely.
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
    // 255 bytes is the usual limit for one name in a path; the last part also leaves room for the
    // extension.
    part = CutUtf8(part, last ? 255 - extension.size() : 255);
    if (!last && Trim(part).empty()) {
      start = slash + 1;  // an empty folder name: no folder
      continue;
    }
    // Names of one or two dots mean folders to the file system, and an empty name would leave only
    // the extension.
    if (part.empty() || part == "." || part == "..") part = "_";
    path += last ? part + extension : part + "/";
    if (last) break;
    start = slash + 1;
  }
  return path;
}

}  // namespace ape::cue
