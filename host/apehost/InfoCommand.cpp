// `apehost info`: the stream facts and tags of APE files, and the discs of cue
// sheets, as an aligned table or as JSON; InfoFacts gathers what is shown.
// Nothing is decoded unless --verify asks for it. Binary tag items are shown
// only as their size (base64 in JSON).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cue/CueTime.h"
#include "host/apehost/Commands.h"
#include "host/apehost/DecodeInput.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/InfoFacts.h"
#include "host/apehost/MediaModule.h"
#include "host/apehost/SafeOutput.h"

namespace apehost {

namespace {

using Json = nlohmann::ordered_json;

// InfoApe passes on the code that GatherApeInfo chose, InfoCue answers 0 or kFailure, and RunInfo
// merges the results of all files into one exit status.
constexpr int kFailure = 1;
constexpr int kDamaged = 3;

struct InfoOptions {
  std::vector<std::string> files;
  bool json = false;
  bool verify = false;
  std::string charset;
  int threads = 0;
};

// Standard base64 with padding: three bytes become four digits, and a short last group is filled
// up with '='. The two bytes "Ma" (0x4D 0x61) make the group 0x4D6100, whose digits 19, 22 and 4
// give "TWE=". Empty input gives an empty string.
std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 = 2 groups, so 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and set bits outside its own eight.
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    // No mask is needed here, since the group holds at most 24 bits and the shift leaves six.
    out += kDigits[group >> 18];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// Text with its control characters shown as spaces, for the table.
std::string Printable(std::string text) {
  for (char& c : text) {
    // Compared as unsigned, because the bytes of non-ASCII UTF-8 characters are negative in a
    // signed char and would be wiped out too. Line breaks and tabs also become spaces, which keeps
    // a value on its one row.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

// The thousands are the major version and the next two digits the minor one; the last digit shows
// only in the raw number. 3990 gives "3.99 (3990)".
std::string VersionText(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%02u (%u)", version / 1000, version % 1000 / 10, version);
  return text;
}

// A level without a name here is shown as its bare number, so an unexpected value stays visible:
// 2000 gives "normal (2000)", 2500 gives "2500".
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

// Declared ahead because InfoApe calls it for a cue sheet held in the file's tag.
int InfoCue(const std::string& path, const InfoOptions& options, Json* json, const CueImage* given);

// The values are filled in by position, so their order must follow that of InfoRequest.
InfoRequest RequestOf(const InfoOptions& options) {
  return {options.charset, options.verify, options.threads};
}

// One APE file: its entry for --json, or its table. Answers the exit code.
int InfoApe(const std::string& path, const std::string& shown, const InfoOptions& options,
            Json* json) {
  const ApeInfo info = GatherApeInfo(path, RequestOf(options));
  // Nothing else in info is used once an error is set. With --json the message goes into the entry
  // and standard error stays silent; both ways write our own paths as their shown names.
  if (!info.error.empty()) {
    if (json != nullptr) {
      (*json)["file"] = shown;
      (*json)["error"] = HostContext::Shown(info.error);
    } else {
      HostContext::Error(info.error);
    }
    return info.code;
  }
  const ape::SourceFacts& f = info.Facts();
  const TagList& tags = info.tags;
  const Verified& verified = info.verified;
  const std::string& truncated = info.truncated;
  // Serves only DescribeFrame in the check row below, so just the sample rate and the frame size
  // are filled in.
  ResolvedInput frameClock;
  frameClock.sampleRate = f.sampleRate;
  frameClock.blocksPerFrame = static_cast<int32_t>(f.blocksPerFrame);

  if (json != nullptr) {
    // An ordered_json object keeps its keys in the order of assignment, so the order of these
    // lines is the order of the output.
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
    o["tagBytes"] = info.tagBytes;
    Json fields = Json::object();
    for (const TagItem& item : tags.items) {
      // The suffix on the key tells a reader of the JSON which values must be decoded first; an
      // item named "Cover" would appear as "Cover@base64".
      if (item.asBase64) {
        fields[item.name + "@base64"] = Base64(item.bytes);
      } else if (item.text.find('\0') == std::string::npos) {
        fields[item.name] = item.text;
      } else {
        // The values of a multi-valued item are zero-separated.
        Json values = Json::array();
        // The end is tested after the push, so the part behind the last zero is kept as well.
        // "A\0B" gives "A" from 0 to 1, then from = 2 finds no further zero and substr takes the
        // rest, "B". A trailing zero yields an empty last value.
        for (size_t from = 0;;) {
          const size_t zero = item.text.find('\0', from);
          values.push_back(item.text.substr(from, zero - from));
          if (zero == std::string::npos) break;
          from = zero + 1;
        }
        fields[item.name] = std::move(values);
      }
    }
    o["tags"] = std::move(fields);
    // With --verify the damagedFrames array is written even when it is empty, which tells a file
    // that was checked from one that was not.
    if (info.verify) {
      Json frames = Json::array();
      for (int32_t frame : verified.frames) {
        // Widened before the multiplication, since the block number of a late frame can exceed 32
        // bits. Frame 10 at 73728 blocks per frame starts at block 737280, about 16.7 s in at
        // 44100 Hz.
        const int64_t block = static_cast<int64_t>(frame) * f.blocksPerFrame;
        frames.push_back({{"frame", frame}, {"time", FormatTime(BlockToMs(block, f.sampleRate))}});
      }
      o["damagedFrames"] = std::move(frames);
      if (!verified.ok) o["error"] = HostContext::Shown(verified.error);
    }
    if (!truncated.empty()) {
      // The missing audio runs from cut.firstBlock to the end of the stream. With 441000 blocks in
      // total and a cut at 396900, 44100 blocks are missing, which is 1000 ms at 44100 Hz.
      o["missingMs"] = BlockToMs(f.totalBlocks - info.cut.firstBlock, f.sampleRate);
      o["truncated"] = HostContext::Shown(truncated);
    }
    // The sheet becomes a nested object with the same keys as a cue sheet file. Its own result is
    // dropped: the exit code remains that of the APE file.
    if (info.embedded.TrackCount() > 0) {
      Json sheet;
      InfoCue(path, options, &sheet, &info.embedded);
      o["cueSheet"] = std::move(sheet);
    }
    return info.code;
  }

  std::printf("%s\n", shown.c_str());
  Row("version", VersionText(f.fileVersion));
  Row("compression", LevelText(f.compressionLevel));
  Row("channels", std::to_string(f.channels));
  Row("sample rate", std::to_string(f.sampleRate) + " Hz");
  Row("bits", std::to_string(f.bitsPerSample));
  Row("length", FormatTime(f.lengthMs) + " (" + std::to_string(f.totalBlocks) + " blocks)");
  if (!truncated.empty()) {
    Row("truncated", "the last " + FormatBlocks(f.totalBlocks - info.cut.firstBlock, f.sampleRate) +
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
    Row("tags", std::string(tags.kind) + " (" + std::to_string(info.tagBytes) + " bytes)");
    for (const TagItem& item : tags.items) {
      // The values of a multi-valued item are zero-separated.
      std::string values = item.text;
      // Must come before Printable, which would turn the zeros into plain spaces and hide where
      // one value ends: "A\0B" is shown as "A; B". Binary items are left out of the splitting.
      for (size_t zero; !item.binary && (zero = values.find('\0')) != std::string::npos;)
        values.replace(zero, 1, "; ");
      std::printf("    %-11s %s\n", Printable(item.name).c_str(), Printable(values).c_str());
    }
  }
  if (info.verify) {
    // The order of the cases matters. A check that could not be completed comes first, so its
    // frame list is never reported as a clean result; "OK" needs neither damaged frames nor a
    // truncation; and damaged frames take the row before a truncation, which has a row of its own
    // above.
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
  // A null json selects the table form, which continues below the rows of this file.
  if (info.embedded.TrackCount() > 0) InfoCue(path, options, nullptr, &info.embedded);
  return info.code;
}

// One cue sheet: the disc and its tracks, windows at the image's rate. sheet:
// one already read (an APE file's own), else path is read.
int InfoCue(const std::string& path, const InfoOptions& options, Json* json,
            const CueImage* given) {
  // Given a sheet, GatherCueInfo gets it along with the path of the APE file that holds it.
  const CueInfo info = GatherCueInfo(path, RequestOf(options), given);
  if (!info.error.empty()) {
    if (json != nullptr) {
      (*json)["file"] = path;
      (*json)["error"] = info.error;
    } else {
      HostContext::Error(info.error);
    }
    return kFailure;
  }
  // False when the audio files behind the sheet could not be examined. The sheet is still shown
  // without the facts that depend on them, followed by imageError, and the result is kFailure.
  const bool haveImages = info.haveImages;
  const std::vector<CueFileFacts>& facts = info.facts;
  if (json != nullptr) {
    Json& o = *json;
    o["file"] = path;
    o["performer"] = info.performer;
    o["title"] = info.title;
    // front() needs at least one file, so this relies on GatherCueInfo reporting an error for a
    // sheet that names none.
    o["audioFile"] = info.files.front();
    o["fileType"] = "WAVE";
    if (info.files.size() > 1) o["audioFiles"] = info.files;
    if (info.embedded) o["embedded"] = true;
    if (haveImages) {
      // The blocks of all the sheet's files are added up, while the rate is taken from the first
      // file.
      int64_t total = 0;
      for (const CueFileFacts& f : facts) total += f.totalBlocks;
      o["sampleRate"] = facts.front().sampleRate;
      o["totalBlocks"] = total;
    }
    Json list = Json::array();
    for (const CueTrackInfo& t : info.tracks) {
      Json entry;
      entry["number"] = t.number;
      entry["title"] = t.title;
      entry["performer"] = t.performer;
      if (info.files.size() > 1) entry["audioFile"] = t.file;
      entry["start"] = FormatCueFrames(t.startFrames);
      // A negative length or start block means that the value is not known. The key is then left
      // out, where the table prints "-".
      if (t.lengthFrames >= 0) entry["length"] = FormatCueFrames(t.lengthFrames);
      if (t.startBlock >= 0) {
        entry["startBlock"] = t.startBlock;
        entry["blocks"] = t.blocks;
      }
      // A track with several pieces runs across more than one audio file. A single piece would
      // only repeat startBlock and blocks, so it is not listed. The end of a piece is exclusive:
      // from 1000 to 5000 is 4000 blocks.
      if (t.pieces.size() > 1) {
        Json pieces = Json::array();
        for (const CuePiece& p : t.pieces) {
          pieces.push_back({{"audioFile", info.files[p.file]},
                            {"startBlock", p.start},
                            {"blocks", p.end - p.start}});
        }
        entry["pieces"] = std::move(pieces);
      }
      list.push_back(std::move(entry));
    }
    o["tracks"] = std::move(list);
    if (!info.notes.empty()) o["notes"] = info.notes;
    if (!info.cut.empty()) o["truncated"] = info.cut;
    if (!haveImages) o["error"] = info.imageError;
    return haveImages ? 0 : kFailure;
  }

  // For a sheet from a tag, InfoApe has already printed the file name. The first row then
  // announces the sheet instead of the performer, who follows in the next row.
  if (given == nullptr) std::printf("%s\n", path.c_str());
  Row(given != nullptr ? "cue sheet" : "performer",
      given != nullptr ? "in its tag" : Printable(info.performer));
  if (given != nullptr) Row("performer", Printable(info.performer));
  Row("title", Printable(info.title));
  for (const std::string& file : info.files) Row("file", Printable(file));
  for (const std::string& note : info.notes) Row("note", Printable(note));
  for (const std::string& text : info.cut) Row("truncated", Printable(text));
  // Left out for a sheet from a tag, because the rows of the APE file above already show its rate
  // and length.
  if (haveImages && given == nullptr) {
    Row("sample rate", std::to_string(facts.front().sampleRate) + " Hz");
    int64_t total = 0;
    for (const CueFileFacts& f : facts) total += f.totalBlocks;
    Row("length", FormatTime(BlockToMs(total, facts.front().sampleRate)) + " (" +
                      std::to_string(total) + " blocks)");
  }
  Row("tracks", std::to_string(info.tracks.size()));
  // Times as every command shows them; cue frames are 1/75 s.
  auto cueTime = [](int64_t frames) { return FormatTime(frames * 1000 / 75); };
  // The column widths must match those of the row format in the loop below, or the headings no
  // longer stand over their columns.
  std::printf("    %-3s %-9s %-9s %11s %11s  %s\n", "#", "start", "length", "first block", "blocks",
              "title");
  for (const CueTrackInfo& t : info.tracks) {
    std::string title = Printable(t.title);
    if (!t.performer.empty()) title += " / " + Printable(t.performer);
    if (info.files.size() > 1) {
      std::string where = Printable(t.file);
      // Starts at 1 because t.file already stands for the first piece; a track that runs from
      // a.wav into b.wav ends in "[a.wav + b.wav]".
      for (size_t p = 1; p < t.pieces.size(); ++p) {
        where += " + " + Printable(info.files[t.pieces[p].file]);
      }
      title += "  [" + where + "]";
    }
    // The c_str() pointers come from temporary strings, which live until the end of this full
    // expression and so outlast the printf call. Moving one into a variable of its own would leave
    // it dangling.
    std::printf("    %-3d %-9s %-9s %11s %11s  %s\n", t.number, cueTime(t.startFrames).c_str(),
                t.lengthFrames >= 0 ? cueTime(t.lengthFrames).c_str() : "-",
                t.startBlock >= 0 ? std::to_string(t.startBlock).c_str() : "-",
                t.blocks >= 0 ? std::to_string(t.blocks).c_str() : "-", title.c_str());
  }
  if (!haveImages) HostContext::Error(info.imageError);
  return haveImages ? 0 : kFailure;
}

// Handles the files one after another, and a file that fails does not stop the rest. Tables are
// printed as they are made, while JSON entries are collected and printed together at the end.
int RunInfo(const InfoOptions& options) {
  SetMediaLog(MediaLog::Errors);
  // Checked before any file is opened, so this usage error comes without partial output.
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
    // Starts as a failure, so the branches that only report an error need not set it.
    int result = kFailure;
    if (!ParseInputName(file, &name, &error)) {
      if (json != nullptr) {
        entry["file"] = file;
        entry["error"] = error;
      } else {
        HostContext::Error(error);
      }
    } else if (IsStandardStream(name.path)) {
      // A blank line separates the tables of two files; JSON output must not get one.
      if (!options.json && i > 0) std::printf("\n");
      std::string path;
      if (StandardInputPath(&spool, &path, &error)) {
        // Registered before InfoApe runs, so that messages about the copy say "standard input"
        // instead of its path. Standard input is always taken as an APE file; GuessKind is asked
        // only for named files.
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
    // Standard output may be buffered while standard error is not; flushing here puts this file's
    // rows out before any message about the next one.
    std::fflush(stdout);
    // 1 (unreadable) outranks 3 (damaged).
    if (result == kFailure || (result == kDamaged && code == 0)) code = result;
    if (options.json) all.push_back(std::move(entry));
  }
  if (options.json) {
    // A single file is printed as a bare object, several as an array. Both operands are lvalues of
    // the same type, so the reference binds to the existing object without a copy.
    const Json& shown = all.size() == 1 ? all[0] : all;
    // Names that are not UTF-8 are shown with replacement characters.
    std::printf("%s\n", shown.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
  }
  return code;
}

CommandRunner AddInfoCommand(CLI::App* sub, HostContext&) {
  // CLI11 writes the parsed values into these fields after this function has returned, and the
  // runner reads them later still. The shared pointer captured by the runner keeps them alive
  // until then.
  auto options = std::make_shared<InfoOptions>();
  sub->add_option("FILE", options->files, "APE files or cue sheets; - for standard input")
      ->required();
  sub->add_flag("--json", options->json,
                "One JSON object per file (an array for several); a tag item of several "
                "values is an array of strings");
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
  // An exception that escapes RunInfo ends the command with a message and status 1 and does not
  // reach the caller of the runner.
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

const CommandRegistration kInfo{"info", 20, "Show the stream facts and tags of APE files",
                                AddInfoCommand};

}  // namespace apehost
