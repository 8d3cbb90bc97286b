// `apehost info`: the stream facts and tags of APE files, and the discs of cue
// sheets, as an aligned table or as JSON. Nothing is decoded unless --verify
// asks for it. Text of old tags and cue sheets is shown as UTF-8
// (TextCharset); binary tag items only as their size (base64 in JSON).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "cue/CueTime.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/TagReader.h"
#include "decoder/container/TextConversion.h"
#include "host/apehost/Commands.h"
#include "host/apehost/CueImage.h"
#include "host/apehost/DecodeInput.h"
#include "host/apehost/DecodeRun.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/TextCharset.h"

namespace apehost {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kFailure = 1;
constexpr int kDamaged = 3;
constexpr int32_t kId3v1Bytes = 128;

struct InfoOptions {
  std::vector<std::string> files;
  bool json = false;
  bool verify = false;
  std::string charset;
  int threads = 0;
};

std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[group >> 18];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// The character set of texts taken together (more text, a better guess):
// the one named by the user, or the guess every command makes of a tag.
std::string CommonCharset(const std::vector<std::string>& texts, const std::string& named) {
  return named.empty() ? GuessCommonCharset(texts) : named;
}

// Text with its control characters shown as spaces, for the table.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

std::string VersionText(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%02u (%u)", version / 1000, version % 1000 / 10, version);
  return text;
}

std::string LevelText(uint32_t level) {
  const char* name = level == 1000   ? "fast"
                     : level == 2000 ? "normal"
                     : level == 3000 ? "high"
                     : level == 4000 ? "extra high"
                     : level == 5000 ? "insane"
                                     : nullptr;
  return name != nullptr ? std::string(name) + " (" + std::to_string(level) + ")"
                         : std::to_string(level);
}

void Row(const char* label, const std::string& value) {
  std::printf("  %-13s %s\n", label, value.c_str());
}

struct TagItem {
  std::string name;
  std::string text;  // UTF-8, for the table
  bool asBase64 = false;
  std::string bytes;  // the stored value, for base64
  bool binary = false;
};

struct TagList {
  const char* kind = "none";
  std::vector<TagItem> items;
};

// An ID3v1 tag, or else an APE tag, is what the reader loaded.
bool HasId3v1(ape::StreamIo* stream) {
  if (stream == nullptr) return false;
  const int64_t remembered = stream->Tell();
  char magic[3] = {};
  int32_t got = 0;
  const bool found = stream->Seek(-kId3v1Bytes, ape::SeekOrigin::End) == ape::ErrorCode::Ok &&
                     stream->Read(magic, 3, &got) == ape::ErrorCode::Ok && got == 3 &&
                     magic[0] == 'T' && magic[1] == 'A' && magic[2] == 'G';
  (void)stream->Seek(remembered, ape::SeekOrigin::Begin);
  return found;
}

TagList ReadTags(ape::ApeSource& source, const std::string& charset) {
  TagList list;
  ape::TagReader* tags = source.Tags();
  if (tags == nullptr || tags->FieldCount() == 0) return list;
  const bool id3v1 = HasId3v1(source.Stream());
  list.kind = id3v1 ? "ID3v1" : "APE";
  std::vector<std::string> legacyTexts;
  for (int32_t i = 0; i < tags->FieldCount(); ++i) {
    const ape::TagField* field = tags->GetField(i);
    if (field == nullptr) continue;
    TagItem item;
    ape::NarrowText name(ape::WideToUtf8(field->Name()));
    item.name = name ? name.get() : "";
    item.bytes.assign(reinterpret_cast<const char*>(field->Value()),
                      static_cast<size_t>(field->ValueBytes()));
    // Item flag bits 1-2: 0 text, 1 binary.
    item.binary = !id3v1 && ((field->Flags() >> 1) & 3) == 1;
    if (id3v1 || (!item.binary && !IsValidUtf8(item.bytes))) legacyTexts.push_back(item.bytes);
    list.items.push_back(std::move(item));
  }
  const std::string legacy = legacyTexts.empty() ? "" : CommonCharset(legacyTexts, charset);
  for (TagItem& item : list.items) {
    if (item.binary) {
      item.asBase64 = true;
      item.text = "<binary, " + std::to_string(item.bytes.size()) + " bytes>";
    } else if (!id3v1 && IsValidUtf8(item.bytes)) {
      item.text = item.bytes;
    } else {
      item.text = TagTextToUtf8(item.bytes, legacy);
      // APE items are UTF-8 by definition; JSON keeps the stored bytes of
      // one that is not, unless the user named its character set.
      item.asBase64 = !id3v1 && charset.empty();
    }
  }
  return list;
}

struct Verified {
  bool ok = true;
  std::string error;
  std::vector<int32_t> frames;  // damaged, the missing ones of a cut file left out
  std::string truncated;        // what a cut file misses, said once
};

// cut: found before the file was opened for its facts (a second handle on it
// may be refused while that one is open).
Verified VerifyFile(const std::string& path, int threads, const Truncation& cut) {
  Verified result;
  ResolvedInput input;
  if (!ResolveInput(InputName{path, false, 0}, InputKind::Ape, &input, &result.error)) {
    result.ok = false;
    return result;
  }
  DamagedFrames damaged(input, input.first, input.last);
  result.ok = DecodeWithThreads(input, 0, input.WindowBlocks(), threads, DecodeCallbacks{},
                                &damaged, &result.error);
  for (int32_t frame : damaged.Frames()) {
    if (!cut.Covers(frame)) result.frames.push_back(frame);
  }
  result.truncated =
      DescribeTruncation(input.audioPath, cut, input.sampleRate, input.first, input.last, false);
  return result;
}

int InfoCue(const std::string& path, const InfoOptions& options, Json* json, const CueImage* given);

// One APE file: its entry for --json, or its table. Answers the exit code.
int InfoApe(const std::string& path, const std::string& shown, const InfoOptions& options,
            Json* json) {
  auto fail = [&](const std::string& message) {
    if (json != nullptr) {
      (*json)["file"] = shown;
      (*json)["error"] = HostContext::Shown(message);
    } else {
      HostContext::Error(message);
    }
    return kFailure;
  };
  std::string error;
  if (!CanOpen(path, &error)) return fail(error);
  // The file's own size tells a cut file, verified or not.
  const Truncation cut = FindTruncation(path);
  ape::WideText wide(ape::AnsiToWide(path.c_str()));
  if (!wide) return fail("out of memory");
  ape::ErrorCode made = ape::ErrorCode::Ok;
  ape::ApeSource source(&made, wide.get());
  if (made != ape::ErrorCode::Ok) return fail(path + " is not an APE file (no usable APE header)");
  const ape::SourceFacts& f = source.Facts();
  const TagList tags = ReadTags(source, options.charset);
  const int32_t tagBytes = source.Tags() != nullptr ? source.Tags()->GetTagBytes() : 0;
  // A sheet in the tag: its tracks are listed too.
  CueImage embedded;
  {
    const std::string text = EmbeddedCueSheet(source.Tags());
    std::string ignored;
    if (!text.empty() && !embedded.LoadEmbedded(text, path, &ignored)) embedded = CueImage();
  }

  Verified verified;
  if (options.verify) {
    verified =
        VerifyFile(path, options.threads > 0 ? options.threads : DefaultDecodeThreads(), cut);
  }
  ResolvedInput frameClock;
  frameClock.sampleRate = f.sampleRate;
  frameClock.blocksPerFrame = static_cast<int32_t>(f.blocksPerFrame);
  int code = 0;
  if (!verified.ok)
    code = kFailure;
  else if (!verified.frames.empty() || !verified.truncated.empty())
    code = kDamaged;
  const std::string truncated =
      options.verify ? verified.truncated
                     : DescribeTruncation(path, cut, f.sampleRate, 0, f.totalBlocks, false);

  if (json != nullptr) {
    Json& o = *json;
    o["file"] = shown;
    o["fileVersion"] = f.fileVersion;
    o["compressionLevel"] = f.compressionLevel;
    o["formatFlags"] = f.formatFlags;
    o["sampleRate"] = f.sampleRate;
    o["bitsPerSample"] = f.bitsPerSample;
    o["bytesPerSample"] = f.bytesPerSample;
    o["channels"] = f.channels;
    o["blockAlign"] = f.blockAlign;
    o["blocksPerFrame"] = f.blocksPerFrame;
    o["finalFrameBlocks"] = f.finalFrameBlocks;
    o["totalFrames"] = f.totalFrames;
    o["totalBlocks"] = f.totalBlocks;
    o["lengthMs"] = f.lengthMs;
    o["wavHeaderBytes"] = f.wavHeaderBytes;
    o["wavDataBytes"] = f.wavDataBytes;
    o["wavTerminatingBytes"] = f.wavTerminatingBytes;
    o["wavTotalBytes"] = f.wavTotalBytes;
    o["apeTotalBytes"] = f.apeTotalBytes;
    o["averageBitrate"] = f.averageBitrate;
    o["decompressedBitrate"] = f.decompressedBitrate;
    o["prefixBytes"] = f.prefixBytes;
    o["seekTableElements"] = f.seekTableElements;
    o["tagBytes"] = tagBytes;
    Json fields = Json::object();
    for (const TagItem& item : tags.items) {
      if (item.asBase64) {
        fields[item.name + "@base64"] = Base64(item.bytes);
      } else {
        fields[item.name] = item.text;
      }
    }
    o["tags"] = std::move(fields);
    if (options.verify) {
      Json frames = Json::array();
      for (int32_t frame : verified.frames) {
        const int64_t block = static_cast<int64_t>(frame) * f.blocksPerFrame;
        frames.push_back({{"frame", frame}, {"time", FormatTime(BlockToMs(block, f.sampleRate))}});
      }
      o["damagedFrames"] = std::move(frames);
      if (!verified.ok) o["error"] = HostContext::Shown(verified.error);
    }
    if (!truncated.empty()) {
      o["missingMs"] = BlockToMs(f.totalBlocks - cut.firstBlock, f.sampleRate);
      o["truncated"] = HostContext::Shown(truncated);
    }
    if (embedded.TrackCount() > 0) {
      Json sheet;
      InfoCue(path, options, &sheet, &embedded);
      o["cueSheet"] = std::move(sheet);
    }
    return code;
  }

  std::printf("%s\n", shown.c_str());
  Row("version", VersionText(f.fileVersion));
  Row("compression", LevelText(f.compressionLevel));
  Row("channels", std::to_string(f.channels));
  Row("sample rate", std::to_string(f.sampleRate) + " Hz");
  Row("bits", std::to_string(f.bitsPerSample));
  Row("length", FormatTime(f.lengthMs) + " (" + std::to_string(f.totalBlocks) + " blocks)");
  if (!truncated.empty()) {
    Row("truncated", "the last " + FormatBlocks(f.totalBlocks - cut.firstBlock, f.sampleRate) +
                         " of audio are missing from the file");
  }
  Row("frames", std::to_string(f.totalFrames) + " (" + std::to_string(f.blocksPerFrame) +
                    " blocks each, the last " + std::to_string(f.finalFrameBlocks) + ")");
  Row("bitrate", std::to_string(f.averageBitrate) + " kbit/s (" +
                     std::to_string(f.decompressedBitrate) + " kbit/s as PCM)");
  Row("size", std::to_string(f.apeTotalBytes) + " bytes (as WAV " +
                  std::to_string(f.wavTotalBytes) + " bytes)");
  if (tags.items.empty()) {
    Row("tags", "none");
  } else {
    Row("tags", std::string(tags.kind) + " (" + std::to_string(tagBytes) + " bytes)");
    for (const TagItem& item : tags.items) {
      std::printf("    %-11s %s\n", Printable(item.name).c_str(), Printable(item.text).c_str());
    }
  }
  if (options.verify) {
    if (!verified.ok) {
      Row("check", "failed");
      HostContext::Error(verified.error);
    } else if (verified.frames.empty() && truncated.empty()) {
      Row("check", "OK");
    } else if (verified.frames.empty()) {
      Row("check", "truncated");
    } else {
      std::string text = std::to_string(verified.frames.size()) + " damaged frame" +
                         (verified.frames.size() == 1 ? "" : "s") + ":";
      for (int32_t frame : verified.frames) text += " " + DescribeFrame(frameClock, frame);
      Row("check", text);
    }
  }
  if (embedded.TrackCount() > 0) InfoCue(path, options, nullptr, &embedded);
  return code;
}

// One cue sheet: the disc and its tracks, windows at the image's rate. sheet:
// one already read (an APE file's own), else path is read.
int InfoCue(const std::string& path, const InfoOptions& options, Json* json,
            const CueImage* given) {
  auto fail = [&](const std::string& message) {
    if (json != nullptr) {
      (*json)["file"] = path;
      (*json)["error"] = message;
    } else {
      HostContext::Error(message);
    }
    return kFailure;
  };
  std::string error;
  CueImage loaded;
  if (given == nullptr) {
    if (!CanOpen(path, &error) || !loaded.Load(path, options.charset, &error)) return fail(error);
  }
  const CueImage& sheet = given != nullptr ? *given : loaded;
  const CueText& cue = sheet.Text();
  // Each file's facts, where it can be read.
  std::vector<CueFileFacts> facts(cue.files.size());
  std::vector<std::string> images(cue.files.size());
  std::string imageError;
  std::vector<std::string> cut;
  bool haveImages = true;
  std::vector<bool> found(cue.files.size(), false);
  int32_t rate = 0;
  for (size_t f = 0; f < cue.files.size(); ++f) {
    std::string problem;
    images[f] = sheet.FindImage(&problem, f);
    ResolvedInput image;
    if (images[f].empty() || !ResolveImage(images[f], &image, &problem)) {
      if (imageError.empty()) imageError = problem;
      haveImages = false;
      continue;
    }
    facts[f] = {image.sampleRate, image.totalBlocks};
    found[f] = true;
    if (rate == 0) rate = image.sampleRate;
    // A cut image is told as info tells a cut APE file (which tells its own).
    if (given == nullptr && !image.pcm) {
      const std::string truncated = DescribeInputTruncation(image, 0, image.totalBlocks, false);
      if (!truncated.empty()) cut.push_back(HostContext::Shown(truncated));
    }
  }
  // Files that are missing are long enough for any time the sheet names:
  // the tracks of the others are still listed, as decode still plays them.
  for (size_t f = 0; f < cue.files.size(); ++f) {
    if (!found[f]) facts[f] = {rate, INT64_MAX / 4};
  }
  std::vector<CueTrackPlan> plans;
  if (rate > 0 && !sheet.Plan(facts, PregapMode::Append, false, &plans, &error)) {
    if (haveImages) imageError = sheet.Path() + " does not fit its image: " + error;
    haveImages = false;
    plans.clear();
  }

  struct Track {
    int number;
    std::string title, performer, file;
    int64_t startFrames, lengthFrames;  // lengthFrames -1: unknown
    int64_t startBlock, blocks;         // -1: unknown
    std::vector<CuePiece> pieces;       // where decode and split take it from
  };
  std::vector<Track> tracks;
  for (size_t i = 0; i < cue.tracks.size(); ++i) {
    const CueTrackText& record = cue.tracks[i];
    Track t{
        record.number, record.title, record.performer, cue.files[record.file], 0, -1, -1, -1, {}};
    t.startFrames = i == 0 ? 0 : record.index01;
    const bool lastOfFile = i + 1 == cue.tracks.size() || cue.tracks[i + 1].file != record.file;
    if (!lastOfFile) t.lengthFrames = cue.tracks[i + 1].index01 - t.startFrames;
    const bool known =
        !plans.empty() && std::all_of(plans[i].pieces.begin(), plans[i].pieces.end(),
                                      [&](const CuePiece& p) { return found[p.file]; });
    if (known) {
      // The whole track, as decode 'SHEET|N' gives it: it may begin in the
      // file before (track 1 and its gap) or go on into the next.
      const CueTrackPlan& plan = plans[i];
      t.pieces = plan.pieces;
      t.file = cue.files[plan.pieces.front().file];
      t.startBlock = plan.pieces.front().start;
      t.blocks = plan.Blocks();
      t.lengthFrames = t.blocks * 75 / facts[plan.pieces.front().file].sampleRate;
    }
    tracks.push_back(std::move(t));
  }

  if (json != nullptr) {
    Json& o = *json;
    o["file"] = path;
    o["performer"] = cue.performer;
    o["title"] = cue.title;
    o["audioFile"] = cue.files.front();
    o["fileType"] = "WAVE";
    if (cue.files.size() > 1) o["audioFiles"] = cue.files;
    if (sheet.Embedded()) o["embedded"] = true;
    if (haveImages) {
      int64_t total = 0;
      for (const CueFileFacts& f : facts) total += f.totalBlocks;
      o["sampleRate"] = facts.front().sampleRate;
      o["totalBlocks"] = total;
    }
    Json list = Json::array();
    for (const Track& t : tracks) {
      Json entry;
      entry["number"] = t.number;
      entry["title"] = t.title;
      entry["performer"] = t.performer;
      if (cue.files.size() > 1) entry["audioFile"] = t.file;
      entry["start"] = FormatCueFrames(t.startFrames);
      if (t.lengthFrames >= 0) entry["length"] = FormatCueFrames(t.lengthFrames);
      if (t.startBlock >= 0) {
        entry["startBlock"] = t.startBlock;
        entry["blocks"] = t.blocks;
      }
      if (t.pieces.size() > 1) {
        Json pieces = Json::array();
        for (const CuePiece& p : t.pieces) {
          pieces.push_back({{"audioFile", cue.files[p.file]},
                            {"startBlock", p.start},
                            {"blocks", p.end - p.start}});
        }
        entry["pieces"] = std::move(pieces);
      }
      list.push_back(std::move(entry));
    }
    o["tracks"] = std::move(list);
    if (!cue.notes.empty()) o["notes"] = cue.notes;
    if (!cut.empty()) o["truncated"] = cut;
    if (!haveImages) o["error"] = imageError;
    return haveImages ? 0 : kFailure;
  }

  if (given == nullptr) std::printf("%s\n", path.c_str());
  Row(given != nullptr ? "cue sheet" : "performer",
      given != nullptr ? "in its tag" : Printable(cue.performer));
  if (given != nullptr) Row("performer", Printable(cue.performer));
  Row("title", Printable(cue.title));
  for (const std::string& file : cue.files) Row("file", Printable(file));
  for (const std::string& note : cue.notes) Row("note", Printable(note));
  for (const std::string& text : cut) Row("truncated", Printable(text));
  if (haveImages && given == nullptr) {
    Row("sample rate", std::to_string(facts.front().sampleRate) + " Hz");
    int64_t total = 0;
    for (const CueFileFacts& f : facts) total += f.totalBlocks;
    Row("length", FormatTime(BlockToMs(total, facts.front().sampleRate)) + " (" +
                      std::to_string(total) + " blocks)");
  }
  Row("tracks", std::to_string(tracks.size()));
  // Times as every command shows them; cue frames are 1/75 s.
  auto cueTime = [](int64_t frames) { return FormatTime(frames * 1000 / 75); };
  std::printf("    %-3s %-9s %-9s %11s %11s  %s\n", "#", "start", "length", "first block", "blocks",
              "title");
  for (const Track& t : tracks) {
    std::string title = Printable(t.title);
    if (!t.performer.empty()) title += " / " + Printable(t.performer);
    if (cue.files.size() > 1) {
      std::string where = Printable(t.file);
      for (size_t p = 1; p < t.pieces.size(); ++p) {
        where += " + " + Printable(cue.files[t.pieces[p].file]);
      }
      title += "  [" + where + "]";
    }
    std::printf("    %-3d %-9s %-9s %11s %11s  %s\n", t.number, cueTime(t.startFrames).c_str(),
                t.lengthFrames >= 0 ? cueTime(t.lengthFrames).c_str() : "-",
                t.startBlock >= 0 ? std::to_string(t.startBlock).c_str() : "-",
                t.blocks >= 0 ? std::to_string(t.blocks).c_str() : "-", title.c_str());
  }
  if (!haveImages) HostContext::Error(imageError);
  return haveImages ? 0 : kFailure;
}

int RunInfo(const InfoOptions& options) {
  av_log_set_level(AV_LOG_ERROR);
  if (std::count(options.files.begin(), options.files.end(), "-") > 1) {
    HostContext::Error("standard input can be read only once");
    return kUsageError;
  }
  TemporaryFile spool;
  int code = 0;
  Json all = Json::array();
  for (size_t i = 0; i < options.files.size(); ++i) {
    const std::string& file = options.files[i];
    InputName name;
    std::string error;
    Json entry;
    Json* json = options.json ? &entry : nullptr;
    int result = kFailure;
    if (!ParseInputName(file, &name, &error)) {
      if (json != nullptr) {
        entry["file"] = file;
        entry["error"] = error;
      } else {
        HostContext::Error(error);
      }
    } else if (IsStandardStream(name.path)) {
      if (!options.json && i > 0) std::printf("\n");
      std::string path;
      if (StandardInputPath(&spool, &path, &error)) {
        HostContext::ShowPathAs(path, "standard input");
        result = InfoApe(path, "standard input", options, json);
      } else if (json != nullptr) {
        entry["file"] = file;
        entry["error"] = error;
      } else {
        HostContext::Error(error);
      }
    } else {
      if (!options.json && i > 0) std::printf("\n");
      result = GuessKind(name) == InputKind::Cue ? InfoCue(name.path, options, json, nullptr)
                                                 : InfoApe(name.path, name.path, options, json);
    }
    std::fflush(stdout);
    // 1 (unreadable) outranks 3 (damaged).
    if (result == kFailure || (result == kDamaged && code == 0)) code = result;
    if (options.json) all.push_back(std::move(entry));
  }
  if (options.json) {
    const Json& shown = all.size() == 1 ? all[0] : all;
    // Names that are not UTF-8 are shown with replacement characters.
    std::printf("%s\n", shown.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
  }
  return code;
}

CommandRunner AddInfoCommand(CLI::App& app, HostContext&) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* sub = app.add_subcommand("info", "Show the stream facts and tags of APE files");
  sub->add_option("FILE", options->files, "APE files or cue sheets; - for standard input")
      ->required();
  sub->add_flag("--json", options->json, "One JSON object per file (an array for several)");
  sub->add_flag("--verify", options->verify, "Also decode every frame and report damaged ones");
  sub->add_option("--tag-charset", options->charset,
                  "Character set of tag and cue sheet text that is not UTF-8 (default: guessed)")
      ->type_name("NAME");
  sub->add_option("-j,--jobs", options->threads,
                  "Decoding threads for --verify (0: one per core, the default)")
      ->type_name("N")
      ->check(CLI::Range(0, 256));
  sub->footer(
      "A file cut short says once how much audio it misses. Times are m:ss.mmm (with\n"
      "hours when needed), as in every command.\n\n"
      "Exit status: 0 success; 1 when a file cannot be read (the others are still shown); "
      "3 when --verify found damaged frames or a truncated file; 2 for a usage error.\n\n"
      "Examples:\n"
      "  apehost info album.ape\n  apehost info --json *.ape\n  apehost info disc.cue\n"
      "  apehost info --verify -j 0 album.ape");
  return [options] {
    try {
      return RunInfo(*options);
    } catch (const std::exception& e) {
      HostContext::Error(e.what());
      return kFailure;
    }
  };
}

}  // namespace

const CommandRegistration kInfo{"info", 20, AddInfoCommand};

}  // namespace apehost
