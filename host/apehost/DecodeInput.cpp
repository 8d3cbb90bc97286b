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
#include "host/apehost/DecodeRun.h"
#include "host/apehost/MediaModule.h"
#include "host/apehost/PcmIo.h"

namespace apehost {

namespace {

// Works byte by byte. The cast to unsigned char matters because std::tolower takes an int and is
// undefined for negative values, which a plain char above 0x7F can be.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A dot counts when it stands in the last path component, so "music.d/track" has no extension
// while "a/b.APE" gives "ape". The result is in lower case, so callers compare it with lower-case
// names.
std::string Extension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(path.substr(dot + 1));
}

// Empty text is refused, and so are signs and blanks, which std::stoll would accept.
bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, at most 18 of them, so the value fits in 64 bits.
bool ParseCount(const std::string& text, int64_t* out) {
  // Eighteen nines are below the 64-bit limit of about 9.22e18, so std::stoll cannot throw here.
  // On failure *out keeps its old value.
  if (!AllDigits(text) || text.size() > 18) return false;
  *out = std::stoll(text);
  return true;
}

}  // namespace

// Turns the parsed time into a block number at the given rate, rounding a fraction of a block
// down. 1.5 s at 44100 Hz is 44100 + 500000000 * 44100 / 1000000000 = 66150.
int32_t TimeOption::ToBlocks(int32_t rate) const {
  if (rate <= 0) return 0;
  int64_t blocks = 0;
  if (isSamples) {
    blocks = samples;
  } else {
    // Tested before the multiplication: with seconds and rate both within 31 bits, the product
    // stays within 64.
    if (seconds > INT32_MAX) return INT32_MAX;
    blocks = seconds * rate + nanoseconds * rate / 1000000000;
  }
  // A sample count may have 18 digits, so it is clamped rather than cut to 32 bits. Callers then
  // compare the result with the length of the window.
  return static_cast<int32_t>(std::clamp<int64_t>(blocks, 0, INT32_MAX));
}

// Accepts a sample count with a trailing 's', or one to three clock parts with an optional
// fraction. Only the text is judged here. The rate is not known yet, so the conversion to blocks
// waits for ToBlocks.
bool ParseTimeOption(const std::string& text, TimeOption* out, std::string* error) {
  *out = TimeOption{};
  const auto bad = [&] {
    *error = "'" + text +
             "' is not a time (seconds as 90 or 1.5, mm:ss.xx, hh:mm:ss.xx, or samples as 44100s)";
    return false;
  };
  // A lone "s" has no digits to count. It falls through to the clock form, where ParseCount
  // refuses it.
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
    // "90." is refused here, because the fraction after a dot must have at least one digit.
    if (!AllDigits(fraction)) return bad();
  }
  int64_t parts[3] = {0, 0, 0};
  int count = 0;
  size_t from = 0;
  for (;;) {
    const size_t colon = rest.find(':', from);
    const std::string piece = rest.substr(from, colon == std::string::npos ? colon : colon - from);
    // The count is tested first, so a fourth part is refused before anything is written past the
    // end of parts. Nine digits per part keep the sum below far inside 64 bits, even for hours
    // times 3600.
    if (count == 3 || !ParseCount(piece, &parts[count]) || piece.size() > 9) return bad();
    ++count;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  // Every part after the first counts up to 59.
  for (int i = 1; i < count; ++i) {
    // The first part is free of this limit: "90:00" is ninety minutes, while "1:75" is refused.
    if (parts[i] > 59) return bad();
  }
  int64_t seconds = 0;
  // Each step moves the earlier parts up by a factor of 60, so the same loop serves one, two or
  // three parts. 1:02:03 goes 1, 62, 3723.
  for (int i = 0; i < count; ++i) seconds = seconds * 60 + parts[i];
  int64_t nanoseconds = 0;
  // The fraction is padded with zeros to nine digits, so "5" becomes 500000000. Digits after the
  // ninth are dropped.
  for (size_t i = 0; i < 9; ++i) {
    nanoseconds = nanoseconds * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  out->seconds = seconds;
  out->nanoseconds = nanoseconds;
  return true;
}

// Cue sheets count 75 frames to the second, which makes 4500 to the minute. 10000 frames give 2
// minutes, 133 % 60 = 13 seconds and 25 frames, "02:13:25". Minutes are not wrapped into hours,
// and a negative count prints as zero.
std::string FormatCueFrames(int64_t frames) {
  if (frames < 0) frames = 0;
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(frames / 4500),
                static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75));
  return text;
}

// Opens the file for a moment so that the message can carry the system's own reason. The openers
// call this first, before a decoder or demuxer reports the failure in its own terms.
bool CanOpen(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(file);
  std::error_code ignored;
  // On Linux fopen succeeds on a directory opened for reading, so that case needs a test of its
  // own.
  if (std::filesystem::is_directory(path, ignored)) {
    *error = "cannot open " + path + ": it is a directory";
    return false;
  }
  return true;
}

// Splits "disc.cue|2" into the path "disc.cue" and track 2. Without a bar the whole text is the
// path and hasTrack stays false.
bool ParseInputName(const std::string& url, InputName* out, std::string* error) {
  *out = InputName{};
  const size_t bar = url.find('|');
  out->path = url.substr(0, bar);
  if (bar == std::string::npos) return true;
  // Takes the text between the first bar and a second one, and ignores what follows the second.
  // Without a second bar the subtraction from npos leaves a huge count, which substr cuts to the
  // end of the text.
  const std::string parameter = url.substr(bar + 1, url.find('|', bar + 1) - bar - 1);
  int64_t track = 0;
  // "disc.cue|" is an error, since an empty count is no number. The upper limit is there because
  // ResolveInput hands the track to FindTrack as an int.
  if (!ParseCount(parameter, &track) || track > INT32_MAX) {
    *error = "'" + url + "': the track after '|' must be a number";
    return false;
  }
  out->hasTrack = true;
  out->track = static_cast<uint32_t>(track);
  return true;
}

// Content goes before the name: APE data stays Ape even with a track asked for, and ResolveInput
// then looks for its sheet. A file that is neither APE data nor named as a sheet counts as Cue if
// a track was given, else as Ape, where OpenApe reports what is wrong with it.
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

// False has two meanings, told apart by *error: empty when the image has no sheet, filled when a
// sheet was found but could not be loaded. ResolveInput relies on this to choose its message, so
// *error must be cleared first.
bool LoadImageSheet(const std::string& apePath, const std::string& charset, CueImage* out,
                    std::string* note, std::string* error) {
  error->clear();
  note->clear();
  const std::string embedded = EmbeddedCueSheetOf(apePath);
  std::filesystem::path beside = apePath;
  // "album.ape" is paired with "album.cue" in the same folder.
  beside.replace_extension(".cue");
  std::error_code ignored;
  if (std::filesystem::is_regular_file(beside, ignored)) {
    if (!embedded.empty()) {
      *note = apePath + " holds a cue sheet in its tag; the sheet beside it, " + beside.string() +
              ", is used";
    }
    // A sheet beside the image that fails to load is an error. The embedded one is not tried in
    // its place, as that could quietly give other track times.
    if (!out->Load(beside.string(), charset, error)) return false;
    return true;
  }
  if (embedded.empty()) return false;
  return out->LoadEmbedded(embedded, apePath, error);
}

namespace {

constexpr int32_t kPcmReadBlocks = 65536;
// Files of a sheet not yet opened: long enough for any time the sheet names.
constexpr int64_t kUnknownLength = INT64_MAX / 4;

// APE data by its first bytes, or a file named as APE (which, broken, is
// reported as such): never handed to FFmpeg.
bool IsApeImage(const std::string& path) { return Extension(path) == "ape" || LooksLikeApe(path); }

// Fills *out with the stream's facts and a window over the whole file. ResolveInput narrows that
// window later for a track. The facts are not to be relied on when this returns false, since they
// are stored before the last checks.
bool OpenApe(const std::string& path, ResolvedInput* out, std::string* error) {
  ape::WideText wide(ape::AnsiToWide(path.c_str()));
  if (!wide) {
    *error = "out of memory";
    return false;
  }
  if (!CanOpen(path, error)) return false;
  ape::ErrorCode made = ape::ErrorCode::Ok;
  auto* source = new (std::nothrow) ape::ApeSource(&made, wide.get());
  if (source == nullptr) {
    *error = "out of memory";
    return false;
  }
  if (made != ape::ErrorCode::Ok) {
    // The source has not been handed to a decoder yet, so it is freed here.
    delete source;
    *error = path + " is not an APE file (no usable APE header)";
    return false;
  }
  const ape::SourceFacts& facts = source->Facts();
  out->audioPath = path;
  out->pcm = false;
  out->sampleRate = facts.sampleRate;
  out->channels = facts.channels;
  out->bitsPerSample = facts.bitsPerSample;
  out->blockAlign = facts.blockAlign;
  out->blocksPerFrame = static_cast<int32_t>(std::min<uint32_t>(facts.blocksPerFrame, INT32_MAX));
  out->totalFrames = facts.totalFrames;
  // A negative block count is taken as an empty file, which keeps first <= last in the window set
  // below.
  out->totalBlocks = std::max(facts.totalBlocks, 0);
  // The decoder checks the header as a whole before anything is decoded (or
  // allocated for it); the workers make decoders of their own later.
  if (!ape::CreateBlockDecoder(source, -1, -1, &made)) {
    *error = path + " cannot be decoded: " + ape::ErrorText(made);
    return false;
  }
  // Later code divides by these values or multiplies with them to turn times and frames into
  // blocks, so zero must not get past this point.
  if (out->sampleRate <= 0 || out->blockAlign <= 0 || out->blocksPerFrame <= 0) {
    *error = path + ": the stream's header is not usable";
    return false;
  }
  out->first = 0;
  out->last = out->totalBlocks;
  return true;
}

// A WAV, FLAC, AIFF or W64 image: its facts from FFmpeg's demuxer, its
// length counted when the container does not say it.
bool OpenPcm(const std::string& path, ResolvedInput* out, std::string* error) {
  if (!CanOpen(path, error)) return false;
  std::unique_ptr<PcmReader> reader = PcmReader::Open(path, "", nullptr, error);
  if (!reader) return false;
  const PcmSpec& spec = reader->Spec();
  int64_t blocks = reader->TotalBlocks();
  // A negative total means the container does not tell its length. The file is then decoded once
  // from start to end just to count, which takes time on a long image.
  if (blocks < 0) {
    blocks = 0;
    std::vector<uint8_t> pcm;
    for (bool finished = false; !finished;) {
      pcm.clear();
      if (!reader->Read(pcm, kPcmReadBlocks, &finished, error)) return false;
      blocks += static_cast<int64_t>(pcm.size()) / spec.BlockAlign();
    }
  }
  // Windows are held as 32-bit block numbers. At 44100 Hz that is enough for about 13.5 hours.
  if (blocks > INT32_MAX) {
    *error = path + " is too long for a cue image (" + std::to_string(blocks) + " blocks)";
    return false;
  }
  out->audioPath = path;
  out->pcm = true;
  out->sampleRate = spec.sampleRate;
  out->channels = spec.channels;
  out->bitsPerSample = spec.bitsPerSample;
  out->blockAlign = spec.BlockAlign();
  out->blocksPerFrame = 1;  // no frames of ours to name
  out->totalFrames = 0;
  out->totalBlocks = static_cast<int32_t>(blocks);
  out->first = 0;
  out->last = out->totalBlocks;
  if (out->sampleRate <= 0 || out->blockAlign <= 0) {
    *error = path + ": the audio's format is not usable";
    return false;
  }
  return true;
}

bool OpenImage(const std::string& path, ResolvedInput* out, std::string* error) {
  return IsApeImage(path) ? OpenApe(path, out, error) : OpenPcm(path, out, error);
}

std::string SpecText(const ResolvedInput& input) {
  return std::to_string(input.sampleRate) + " Hz, " + std::to_string(input.bitsPerSample) +
         "-bit, " + std::to_string(input.channels) + " channel" + (input.channels == 1 ? "" : "s");
}

// The pieces of a track go one after another into a single writer opened with one format, so rate,
// channels and sample width must agree. The containers may differ: an APE file and a FLAC file can
// share a track.
bool SameSpec(const ResolvedInput& other, const ResolvedInput& own, std::string* error) {
  if (other.sampleRate == own.sampleRate && other.channels == own.channels &&
      other.bitsPerSample == own.bitsPerSample) {
    return true;
  }
  *error = other.audioPath + " (" + SpecText(other) + ") is not in the format of " + own.audioPath +
           " (" + SpecText(own) + ")";
  return false;
}

// out read by pieces: [first, last) starts like the first piece and holds
// them all.
void TakePieces(std::vector<ResolvedInput> pieces, ResolvedInput* out) {
  // Summed in 64 bits, since several files together can pass the 32-bit range that each one keeps
  // to.
  int64_t blocks = 0;
  for (const ResolvedInput& piece : pieces) blocks += piece.WindowBlocks();
  const ResolvedInput& head = pieces.front();
  out->audioPath = head.audioPath;
  out->pcm = head.pcm;
  out->blocksPerFrame = head.blocksPerFrame;
  out->totalFrames = head.totalFrames;
  out->totalBlocks = head.totalBlocks;
  out->first = head.first;
  // This end is a length measured from the first piece's start, not a place in a file. Pieces
  // [1000, 5000) and [0, 300) give first 1000 and last 1000 + 4300 = 5300. Real positions come
  // from the pieces themselves.
  out->last = static_cast<int32_t>(std::min<int64_t>(head.first + blocks, INT32_MAX));
  out->pieces = std::move(pieces);
}

// The pieces of track trackIndex over the sheet's files, pregaps placed as
// split places them. Files the track does not touch are not opened (a sheet
// whose other files are missing still plays its tracks); own: the facts of
// the file holding the track's INDEX 01, opened already.
bool PlanTrack(const CueImage& sheet, int trackIndex, const ResolvedInput& own,
               ape::cue::PregapMode pregap, std::vector<ResolvedInput>* pieces,
               std::string* error) {
  const auto& text = sheet.Text();
  const size_t ownFile = text.tracks[static_cast<size_t>(trackIndex)].file;
  std::vector<ResolvedInput> opened(text.files.size());
  std::vector<bool> isOpen(text.files.size(), false);
  // The caller has opened this file already, so it is neither searched for nor opened again.
  opened[ownFile] = own;
  isOpen[ownFile] = true;
  std::vector<CueTrackPlan> plans;
  // A plan tells which other files the track reaches; their real lengths
  // then give the pieces there, in the next plan.
  for (size_t pass = 0; pass <= text.files.size(); ++pass) {
    // An unopened file gets a length beyond any time in the sheet, so the plan can be made without
    // it. If the track turns out to reach into it, the next pass uses its real length.
    std::vector<CueFileFacts> facts(text.files.size(),
                                    CueFileFacts{own.sampleRate, kUnknownLength});
    for (size_t f = 0; f < facts.size(); ++f) {
      if (isOpen[f]) facts[f] = {opened[f].sampleRate, opened[f].totalBlocks};
    }
    if (!sheet.Plan(facts, pregap, false, &plans, error)) {
      *error = sheet.Path() + " does not fit " + own.audioPath + ": " + *error;
      return false;
    }
    bool more = false;
    for (const CuePiece& piece : plans[static_cast<size_t>(trackIndex)].pieces) {
      if (isOpen[piece.file]) continue;
      const std::string image = sheet.FindImage(error, piece.file);
      if (image.empty() || !OpenImage(image, &opened[piece.file], error)) return false;
      // Checked as soon as the file is opened, because the facts of one file stand for the format
      // of the whole track.
      if (!SameSpec(opened[piece.file], own, error)) return false;
      isOpen[piece.file] = true;
      more = true;
    }
    // Nothing new was opened, so this plan rests on the real lengths of the files the track
    // touches. Otherwise a pass opens at least one more file, so with three files there are at
    // most two such passes and a last one, within the loop's limit.
    if (!more) break;
  }
  pieces->clear();
  for (const CuePiece& piece : plans[static_cast<size_t>(trackIndex)].pieces) {
    ResolvedInput part = opened[piece.file];
    // Each piece is a copy of its file's facts with a window of its own. Both ends are clamped to
    // the file, and the end also to the start, so a length cannot become negative.
    part.first = static_cast<int32_t>(std::clamp<int64_t>(piece.start, 0, part.totalBlocks));
    part.last = static_cast<int32_t>(std::clamp<int64_t>(piece.end, part.first, part.totalBlocks));
    pieces->push_back(std::move(part));
  }
  return true;
}

}  // namespace

// Opens one image as a whole, without a sheet or a track. Unlike ResolveInput it leaves pieces
// empty for a PCM file too.
bool ResolveImage(const std::string& path, ResolvedInput* out, std::string* error) {
  *out = ResolvedInput{};
  out->path = path;
  return OpenImage(path, out, error);
}

// Finds the audio file first (the input itself or one its sheet names), opens it, then sets the
// window. One stretch of an APE file becomes a plain window with no pieces; PCM images and audio
// from several files are given as pieces, which RunJob sends to DecodePieces.
bool ResolveInput(const InputName& name, InputKind kind, ResolvedInput* out, std::string* error,
                  ape::cue::PregapMode pregap) {
  *out = ResolvedInput{};
  out->kind = kind;
  out->path = name.path;
  out->track = name.track;
  int trackIndex = -1;
  auto pickTrack = [&](const CueImage& sheet) {
    // Track 0 stands for the whole image and leaves trackIndex at -1, the value the code below
    // tests for.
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
  std::string audioPath = name.path;
  std::shared_ptr<CueImage> sheet;
  std::string note;
  if (kind == InputKind::Ape) {
    // With "|0" an APE file is opened as it is, and no sheet is looked for.
    if (name.hasTrack && name.track != 0) {
      sheet = std::make_shared<CueImage>();
      if (!LoadImageSheet(name.path, "", sheet.get(), &note, error)) {
        if (error->empty()) {
          *error =
              name.path + " is not a cue sheet and holds none; tracks are chosen in cue sheets";
        }
        return false;
      }
      if (!pickTrack(*sheet)) return false;
      // An embedded sheet describes the APE file that holds it, so audioPath stays the input. A
      // sheet beside it names its own audio, which may be another file.
      if (!sheet->Embedded()) {
        audioPath = sheet->FindImage(error, sheet->Text().tracks[trackIndex].file);
        if (audioPath.empty()) return false;
      }
    }
  } else {
    if (!CanOpen(name.path, error)) return false;
    sheet = std::make_shared<CueImage>();
    if (!sheet->Load(name.path, "", error)) return false;
    if (!pickTrack(*sheet)) return false;
    // For the whole image this opens file 0. The loop over the remaining files below depends on
    // that and starts at 1.
    audioPath =
        sheet->FindImage(error, trackIndex >= 0 ? sheet->Text().tracks[trackIndex].file : 0);
    if (audioPath.empty()) return false;
  }
  // Only a cue image may be other than APE.
  const bool opened = sheet ? OpenImage(audioPath, out, error) : OpenApe(audioPath, out, error);
  if (!opened) return false;
  // A track picked from an APE file's own sheet is reported as Cue, although the caller asked for
  // Ape. Code after this must go by out->kind and not by the kind it passed in.
  out->kind = sheet ? InputKind::Cue : kind;
  out->path = name.path;
  out->track = name.track;
  out->note = note;
  out->sheet = sheet;
  out->sheetTrack = trackIndex;
  if (sheet && trackIndex < 0 && sheet->Text().files.size() > 1) {
    // The whole image of several files: all of them end to end, what
    // split's tracks joined again are.
    std::vector<ResolvedInput> pieces{*out};
    for (size_t f = 1; f < sheet->Text().files.size(); ++f) {
      ResolvedInput other;
      const std::string image = sheet->FindImage(error, f);
      if (image.empty() || !OpenImage(image, &other, error)) return false;
      if (!SameSpec(other, *out, error)) return false;
      pieces.push_back(std::move(other));
    }
    TakePieces(std::move(pieces), out);
    return true;
  }
  if (!sheet || trackIndex < 0) {
    if (out->pcm) {
      // A PCM image cannot go to the APE decoder, so it becomes its own single piece and is read
      // by CopyPcm. The copy is made before the push, so the piece itself holds no pieces.
      ResolvedInput whole = *out;
      out->pieces.push_back(std::move(whole));
    }
    return true;
  }
  std::vector<ResolvedInput> pieces;
  if (!PlanTrack(*sheet, trackIndex, *out, pregap, &pieces, error)) return false;
  if (pieces.size() == 1 && !pieces.front().pcm) {
    // The common case: one stretch of one APE file.
    const ResolvedInput& only = pieces.front();
    // The assignment below replaces the whole of *out. The piece may come from a file PlanTrack
    // opened, which knows nothing of the sheet, the input's path or the note, so these are saved
    // here and put back.
    const std::shared_ptr<const CueImage> keep = out->sheet;
    const std::string path = out->path;
    const std::string kept = out->note;
    *out = only;
    out->kind = InputKind::Cue;
    out->path = path;
    out->track = name.track;
    out->note = kept;
    out->sheet = keep;
    out->sheetTrack = trackIndex;
    return true;
  }
  TakePieces(std::move(pieces), out);
  return true;
}

namespace {

// Blocks [from, to) of a file read through FFmpeg, to the callbacks.
bool CopyPcm(const ResolvedInput& piece, int64_t from, int64_t to, const DecodeCallbacks& callbacks,
             std::string* error) {
  // Reads from the start of the file and drops what comes before the window, so a late window
  // costs the decoding of everything ahead of it.
  std::unique_ptr<PcmReader> reader = PcmReader::Open(piece.audioPath, "", nullptr, error);
  if (!reader) return false;
  const auto align = static_cast<int64_t>(piece.blockAlign);
  int64_t at = 0;
  std::vector<uint8_t> pcm;
  for (bool finished = false; !finished && at < to;) {
    pcm.clear();
    if (!reader->Read(pcm, kPcmReadBlocks, &finished, error)) return false;
    const int64_t blocks = static_cast<int64_t>(pcm.size()) / align;
    // The window is cut to the chunk just read. For [100000, 150000) and chunks of 65536, the
    // second chunk starts at 65536 and gives blocks 34464 to 65536, the third gives 0 to 18928:
    // 31072 + 18928 = 50000. A chunk before the window gets begin equal to end and is passed over.
    const int64_t begin = std::clamp(from - at, int64_t{0}, blocks);
    const int64_t end = std::clamp(to - at, int64_t{0}, blocks);
    if (end > begin) {
      if (callbacks.pcm && !callbacks.pcm(pcm.data() + begin * align,
                                          static_cast<size_t>((end - begin) * align), error)) {
        return false;
      }
      if (callbacks.progress) callbacks.progress(end - begin);
    }
    at += blocks;
  }
  // A file that ends before the window does is a failure here; no silence is put in for the
  // missing blocks.
  if (at < to) {
    *error = piece.audioPath + " ends after " + std::to_string(at) + " blocks, before the " +
             std::to_string(to) + " its header announces";
    return false;
  }
  return true;
}

}  // namespace

// from and to count from the start of the track, not of a file. Pieces are decoded strictly in
// order, as the callbacks write straight to the output; the threads work within one piece.
bool DecodePieces(const ResolvedInput& input, int32_t from, int32_t to, int threads,
                  const DecodeCallbacks& callbacks, std::string* error) {
  int64_t offset = 0;  // where the piece starts in the track
  for (const ResolvedInput& piece : input.pieces) {
    const int64_t length = piece.WindowBlocks();
    // With pieces of 1000 and 500 blocks, [800, 1200) becomes [800, 1000) of the first and [0,
    // 200) of the second. A piece outside the range gets an empty stretch and is skipped.
    const auto begin = static_cast<int32_t>(std::clamp<int64_t>(from - offset, 0, length));
    const auto end = static_cast<int32_t>(std::clamp<int64_t>(to - offset, 0, length));
    // Kept because offset moves on to the next piece before this one is decoded, while the damage
    // report needs this piece's start. Advancing early also means that skipped pieces are counted.
    const int64_t at = offset;
    offset += length;
    if (end <= begin) continue;
    if (piece.pcm) {
      if (!CopyPcm(piece, int64_t{piece.first} + begin, int64_t{piece.first} + end, callbacks,
                   error)) {
        return false;
      }
      continue;
    }
    // Frames past the end of a cut file are its truncation note's, not one
    // report each (DescribeInputTruncation).
    const Truncation cut = FindTruncation(piece.audioPath);
    // Samples and progress pass through unchanged; damage reports alone are replaced. The
    // replacement refers to variables of this loop pass, so it must not be kept beyond it.
    DecodeCallbacks own = callbacks;
    own.damaged = [&](int32_t frame) {
      if (cut.Covers(frame)) return;
      // A frame number is its file's, and the pieces' files are several: the
      // damage is told as the stretch of the track it spoils.
      if (input.pieces.size() > 1 && callbacks.damagedStretch) {
        const int64_t bpf = std::max(piece.blocksPerFrame, 1);
        // The frame is cut to the part of the piece being decoded, then moved to track time. With
        // 1000 blocks per frame, a piece starting at block 5200 and at = 10000, frame 5 covers
        // 5000 to 6000, is cut to 5200 to 6000 and told as 10000 to 10800.
        const int64_t first = std::max<int64_t>(frame * bpf, piece.first + begin);
        const int64_t last = std::min<int64_t>((frame + int64_t{1}) * bpf, piece.first + end);
        if (last > first)
          callbacks.damagedStretch(at + first - piece.first, at + last - piece.first);
      } else if (callbacks.damaged) {
        callbacks.damaged(frame);
      }
    };
    // DamagedFrames takes positions in the file, while DecodeWithThreads takes them relative to
    // the piece's window. RunJob keeps to the same difference.
    DamagedFrames damaged(piece, piece.first + begin, piece.first + end);
    if (!DecodeWithThreads(piece, begin, end, threads, own, &damaged, error)) return false;
  }
  return true;
}

// Returns empty text when nothing in the range is missing; RunJob counts any other answer as
// damage for its exit status. For several pieces the notes are joined with "; ".
std::string DescribeInputTruncation(const ResolvedInput& input, int32_t from, int32_t to,
                                    bool written) {
  if (!input.ByPieces()) {
    return DescribeTruncation(input.audioPath, FindTruncation(input.audioPath), input.sampleRate,
                              int64_t{input.first} + from, int64_t{input.first} + to, written);
  }
  std::string notes;
  int64_t offset = 0;
  for (const ResolvedInput& piece : input.pieces) {
    const int64_t length = piece.WindowBlocks();
    const int64_t begin = std::clamp<int64_t>(from - offset, 0, length);
    const int64_t end = std::clamp<int64_t>(to - offset, 0, length);
    offset += length;
    // PCM pieces have no truncation note, because CopyPcm already fails when such a file ends
    // early.
    if (end <= begin || piece.pcm) continue;
    const std::string note =
        DescribeTruncation(piece.audioPath, FindTruncation(piece.audioPath), piece.sampleRate,
                           piece.first + begin, piece.first + end, written);
    if (!note.empty()) notes += (notes.empty() ? "" : "; ") + note;
  }
  return notes;
}

namespace {

// What the first bytes of an image say it is.
std::string ContainerName(const std::string& path, std::string* head) {
  // A file that cannot be opened gives an empty name and leaves *head alone. CheckPcmImage then
  // gets the actual error from PcmReader::Open.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  char bytes[64] = {};
  const size_t got = std::fread(bytes, 1, sizeof bytes, file);
  std::fclose(file);
  // Assigned with its length, so zero bytes are kept and head.size() tells how much was really
  // read.
  head->assign(bytes, got);
  if (got >= 4 && (std::memcmp(bytes, "RIFF", 4) == 0 || std::memcmp(bytes, "RF64", 4) == 0)) {
    return "WAV";
  }
  if (got >= 4 && std::memcmp(bytes, "FORM", 4) == 0) return "AIFF";
  // The case matters: W64 starts with a lower-case "riff", WAV with an upper-case one.
  if (got >= 4 && std::memcmp(bytes, "riff", 4) == 0) return "W64";
  if (got >= 4 && std::memcmp(bytes, "fLaC", 4) == 0) return "FLAC";
  return Extension(path).empty() ? "PCM" : Upper(Extension(path));
}

// The bytes are widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. 10 B1 02 00 gives 0x0002B110, which is 176400.
uint32_t Le32(const uint8_t* b) {
  return b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

uint32_t Be32(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// The length a WAV or AIFF header announces in blocks (FFmpeg's demuxers
// trust the file's size instead, so a file cut short would pass); -1 when
// the header does not say.
int64_t AnnouncedBlocks(const std::string& path, const std::string& container, int32_t align) {
  // Headers of other containers are not read here, and CheckPcmImage then uses the reader's own
  // total.
  if ((container != "WAV" && container != "AIFF") || align <= 0) return -1;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return -1;
  int64_t blocks = -1;
  const bool wav = container == "WAV";
  uint8_t head[12];
  // RF64 files are also named "WAV" by ContainerName, but they fail this test and give -1: their
  // 32-bit data size does not hold the real length.
  if (std::fread(head, 1, 12, file) == 12 && (!wav || std::memcmp(head, "RIFF", 4) == 0)) {
    // Chunks in their order, up to the one that says.
    for (int chunks = 0; chunks < 64; ++chunks) {
      uint8_t chunk[8];
      if (std::fread(chunk, 1, 8, file) != 8) break;
      const uint32_t size = wav ? Le32(chunk + 4) : Be32(chunk + 4);
      if (wav && std::memcmp(chunk, "data", 4) == 0) {
        // Zero and all ones are what writers leave when they could not go back to fill in the
        // size, so both count as unknown. Otherwise 176400 bytes at 4 bytes per block make 44100
        // blocks.
        if (size != 0 && size != UINT32_MAX) blocks = size / static_cast<uint32_t>(align);
        break;
      }
      if (!wav && std::memcmp(chunk, "COMM", 4) == 0) {
        uint8_t comm[6];
        // COMM starts with a two-byte channel count, followed by the number of sample frames in
        // four big-endian bytes.
        if (size >= 6 && std::fread(comm, 1, 6, file) == 6) blocks = Be32(comm + 2);
        break;
      }
      // Chunks are padded to an even length that the size field leaves out, so a chunk of 5 bytes
      // is skipped as 6. Without this the next header would be read one byte off.
      if (std::fseek(file, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) break;
    }
  }
  std::fclose(file);
  return blocks;
}

}  // namespace

// Decodes the whole image once, counting blocks and, for FLAC with a usable signature, hashing the
// samples on the way. The count is compared before the hash, so a short file is reported as short
// and not as a mismatch.
bool CheckPcmImage(const std::string& path, const std::function<void(int64_t blocks)>& progress,
                   std::string* checked, std::string* error) {
  std::string head;
  const std::string container = ContainerName(path, &head);
  std::unique_ptr<PcmReader> reader = PcmReader::Open(path, "", nullptr, error);
  if (!reader) return false;
  const PcmSpec spec = reader->Spec();
  const auto align = static_cast<size_t>(spec.BlockAlign());
  // A FLAC stream opens with its STREAMINFO block, whose last 16 bytes are the
  // MD5 of the samples (signed, little-endian, in whole bytes); all zero when
  // the encoder did not compute it.
  uint8_t signature[16] = {};
  bool signed8 = false;
  bool md5 = false;
  // 42 bytes are the 4-byte marker, a 4-byte block header and the 34 bytes of STREAMINFO, which
  // puts the MD5 at 8 + 18 = 26. The mask removes the last-block flag, leaving block type 0 for
  // STREAMINFO.
  if (head.size() >= 42 && head.compare(0, 4, "fLaC") == 0 && (head[4] & 0x7F) == 0) {
    std::memcpy(signature, head.data() + 26, 16);
    // The width is stored less one in five bits: the lowest bit of byte 20, then the upper half of
    // byte 21. For 24-bit audio these are 1 and 7, so 16 + 7 + 1 = 24.
    const int bits = ((static_cast<unsigned char>(head[20]) & 0x01) << 4 |
                      static_cast<unsigned char>(head[21]) >> 4) +
                     1;
    // The digest covers samples in their stored width, so it can be compared only when the reader
    // delivers that same width.
    md5 = bits == spec.bitsPerSample &&
          std::any_of(std::begin(signature), std::end(signature), [](uint8_t b) { return b != 0; });
    signed8 = bits == 8;
  }
  // The reader loaded the media module, which has the digest.
  MediaApi* media = Media(error);
  if (media == nullptr) return false;
  std::unique_ptr<Md5Digest> hash = md5 ? media->NewMd5() : nullptr;
  if (md5 && !hash) {
    *error = "out of memory";
    return false;
  }
  int64_t blocks = 0;
  std::vector<uint8_t> pcm;
  for (bool finished = false; !finished;) {
    pcm.clear();
    if (!reader->Read(pcm, kPcmReadBlocks, &finished, error)) {
      *error = path + ": decoding failed after " + std::to_string(blocks) + " blocks: " + *error;
      return false;
    }
    if (hash) {
      if (signed8) {
        // FLAC hashes signed samples, while 8-bit PCM is delivered here as unsigned. Flipping the
        // top bit converts between them: 0x80, the unsigned middle, becomes 0x00.
        for (uint8_t& b : pcm) b ^= 0x80;
      }
      hash->Update(pcm.data(), pcm.size());
    }
    const auto got = static_cast<int64_t>(pcm.size() / align);
    blocks += got;
    if (progress) progress(got);
  }
  const int64_t header = AnnouncedBlocks(path, container, spec.BlockAlign());
  // The header's own count goes first, and the reader's total stands in when there is none. If
  // both are negative the length is not compared.
  const int64_t announced = header >= 0 ? header : reader->TotalBlocks();
  if (announced >= 0 && blocks != announced) {
    *error = path + ": only " + std::to_string(blocks) + " of the " + std::to_string(announced) +
             " blocks its header announces could be decoded";
    return false;
  }
  if (hash) {
    uint8_t digest[16];
    hash->Final(digest);
    // A mismatch means some sample differs although the number of blocks was right.
    if (std::memcmp(digest, signature, 16) != 0) {
      *error = path + ": the decoded audio does not match the MD5 signature of its FLAC stream";
      return false;
    }
    *checked = "FLAC image decoded completely, its MD5 signature matches";
  } else if (container == "FLAC") {
    *checked = "FLAC image decoded completely (no MD5 signature to check)";
  } else {
    *checked = container + " image decoded completely (the format carries no checksum)";
  }
  return true;
}

}  // namespace apehost
