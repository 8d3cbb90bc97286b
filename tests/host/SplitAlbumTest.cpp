// `apehost split` on album sheets over album-length images, run as the user
// runs it. Each run draws a dozen sheets (2 to 15 tracks, pregaps, boundaries
// on and beside APE frame edges, tracks of a few CD frames) over images of
// every level, width, layout and rate, and splits the real sheets of the
// collection fitted to an image. Every split must exit 0 with tracks that
// tile the image sample for sample, each equal to the track decoded alone
// through the cue input. APE_SPLIT_SHEETS makes a run large, APE_SPLIT_SEED
// replays one; a failure prints the seed, the image and the sheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/ApeSource.h"
#include "host/apehost/CueImage.h"
#include "host/apehost/PcmIo.h"
#include "tests/current/DecoderTestSupport.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/MemoryStreamIo.h"
#include "tests/support/SharedMaterial.h"
#include "tests/support/TempDir.h"

namespace {

using ape::test::TempDir;
using apehost::PcmSpec;
using namespace apehost::test;

// Sanitized builds run every test several times slower: fewer sheets there.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultSheets = 6;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kDefaultSheets = 6;
#else
constexpr int kDefaultSheets = 12;
#endif
#else
constexpr int kDefaultSheets = 12;
#endif

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

// A run without APE_SPLIT_SEED samples a new corner of the matrix, except
// under CI, where every run checks the same sheets.
uint64_t BaseSeed() {
  static const uint64_t seed = [] {
    const char* ci = std::getenv("CI");
    const bool fixed = ci != nullptr && std::string(ci) == "true";
    return EnvNumber("APE_SPLIT_SEED", fixed ? 20261225 : std::random_device{}() >> 1);
  }();
  return seed;
}

bool LargeRun() { return EnvNumber("APE_SPLIT_SHEETS", 0) != 0; }

// ---------------------------------------------------------------------------
// Images.

struct ImageLayout {
  int32_t version = 3990;
  int32_t level = 2000;
  int32_t rate = 44100;
  int32_t channels = 2;
  int32_t bits = 16;
  int32_t blocksPerFrame = 0;  // 0: the level's own
  int32_t blocks = 0;
  uint32_t pcmSeed = 1;
  int32_t stretch = 20000;  // blocks of each kind of content

  std::string Describe() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%d Hz, %d-bit, %d channel(s), level %d, version %d, %s blocks per frame, %d "
                  "blocks (%.2f s), content seed %u in stretches of %d",
                  rate, bits, channels, level, version,
                  blocksPerFrame == 0 ? "default" : std::to_string(blocksPerFrame).c_str(), blocks,
                  static_cast<double>(blocks) / rate, pcmSeed, stretch);
    return text;
  }
};

// Consecutive image seeds take the levels in turn, so that every run meets
// each of them; the rest is drawn.
ImageLayout DrawImage(uint64_t seed, int minSeconds, int maxSeconds) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  };
  ImageLayout s;
  s.level = static_cast<int32_t>(1000 * (1 + seed % 5));
  const int32_t bits[] = {8, 16, 16, 24};
  s.bits = bits[pick(0, 3)];
  s.channels = pick(0, 3) == 0 ? 1 : 2;
  // Rates that are no whole number of blocks per CD frame now and then.
  const int32_t rates[] = {44100, 44100, 44100, 96000, 96000, 48000, 32000, 22050};
  s.rate = rates[pick(0, 7)];
  if (pick(0, 4) == 0) {
    const int32_t versions[] = {3930, 3950, 3970, 3980};
    s.version = versions[pick(s.level == 5000 ? 1 : 0, 3)];
  }
  if (s.version >= 3980 && pick(0, 5) == 0) {
    const int32_t frames[] = {4096, 9216, 16384, 46080, 100000};
    s.blocksPerFrame = frames[pick(0, 4)];
  }
  // High rates get shorter images, so a run costs about the same.
  int64_t seconds = pick(minSeconds, maxSeconds);
  if (s.rate > 48000) seconds = std::max<int64_t>(20, seconds / 2);
  s.blocks = static_cast<int32_t>(seconds * s.rate + pick(0, s.rate - 1));
  s.pcmSeed = static_cast<uint32_t>(rng());
  s.stretch = static_cast<int32_t>(pick(2000, 200000));
  return s;
}

struct Image {
  ImageLayout spec;
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> ape;
  int32_t blocksPerFrame = 0;  // as stored
  int32_t BlockAlign() const { return spec.channels * (spec.bits / 8); }
  // The latest CD frame a track may start at: its first block still in the image.
  int64_t LastStart() const { return (int64_t{spec.blocks} * 75 - 1) / spec.rate; }
};

Image MakeImage(const ImageLayout& spec) {
  Image image;
  image.spec = spec;
  const ape::enc::PcmFormat format{spec.rate, spec.bits, spec.channels};
  image.pcm = ape::test::MakePcm(format, spec.blocks, ape::test::Content::Mixed, spec.pcmSeed,
                                 spec.stretch);
  ape::enc::EncodeOptions options;
  options.version = spec.version;
  options.level = spec.level;
  options.blocksPerFrame = spec.blocksPerFrame;
  EXPECT_EQ(
      ape::enc::EncodeToMemory(format, image.pcm.data(), image.pcm.size(), options, &image.ape),
      ape::ErrorCode::Ok)
      << spec.Describe();
  ape::test::MemoryStreamIo io(image.ape);
  ape::ErrorCode made = ape::ErrorCode::Ok;
  ape::ApeSource source(&made, &io);
  EXPECT_EQ(made, ape::ErrorCode::Ok) << spec.Describe();
  if (made == ape::ErrorCode::Ok) {
    image.blocksPerFrame = static_cast<int32_t>(source.Facts().blocksPerFrame);
  }
  return image;
}

// ---------------------------------------------------------------------------
// Reading the tracks back.

using Pcm = apehost::test::ReadBack;

uint32_t Le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// WAV read here rather than through FFmpeg, so that the header's sizes are
// checked as well.
Pcm ReadWav(const std::string& path) {
  Pcm r;
  const std::string b = Slurp(path);
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    r.error = "not a WAV file (" + std::to_string(b.size()) + " bytes)";
    return r;
  }
  if (Le(b, 4, 4) != b.size() - 8) {
    r.error = "RIFF size " + std::to_string(Le(b, 4, 4)) + " in a file of " +
              std::to_string(b.size()) + " bytes";
    return r;
  }
  bool haveFormat = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const size_t size = Le(b, at + 4, 4);
    const size_t body = at + 8;
    if (size > b.size() - body) {
      r.error = "chunk '" + id + "' of " + std::to_string(size) + " bytes runs past the end";
      return r;
    }
    if (id == "fmt " && size >= 16) {
      const uint32_t tag = Le(b, body, 2);
      const bool pcm = tag == 1 || (tag == 0xFFFE && size >= 26 && Le(b, body + 24, 2) == 1);
      if (!pcm) {
        r.error = "format tag " + std::to_string(tag) + " is not integer PCM";
        return r;
      }
      r.spec = {static_cast<int32_t>(Le(b, body + 4, 4)), static_cast<int32_t>(Le(b, body + 2, 2)),
                static_cast<int32_t>(Le(b, body + 14, 2))};
      haveFormat = true;
    } else if (id == "data") {
      if (!haveFormat) {
        r.error = "data before fmt";
        return r;
      }
      r.pcm.assign(b.begin() + static_cast<std::ptrdiff_t>(body),
                   b.begin() + static_cast<std::ptrdiff_t>(body + size));
      return r;
    }
    at = body + size + (size & 1);
  }
  r.error = "no data chunk";
  return r;
}

Pcm ReadTrack(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  return extension == ".wav" ? ReadWav(path) : ReadPcmFile(path);
}

// "" when pcm holds blocks [first, end) of the image; else where it departs.
std::string Compare(const Image& image, const Pcm& got, int64_t first, int64_t end) {
  if (!got.error.empty()) return "unreadable: " + got.error;
  const ImageLayout& s = image.spec;
  // FLAC has no 8-bit samples: they come back 16-bit, times 256.
  const bool widened = s.bits == 8 && got.spec.bitsPerSample == 16;
  if (got.spec.sampleRate != s.rate || got.spec.channels != s.channels ||
      (got.spec.bitsPerSample != s.bits && !widened)) {
    return "format " + std::to_string(got.spec.sampleRate) + " Hz " +
           std::to_string(got.spec.channels) + " ch " + std::to_string(got.spec.bitsPerSample) +
           "-bit";
  }
  const auto align = static_cast<size_t>(image.BlockAlign());
  const size_t sampleBytes = widened ? 2 : static_cast<size_t>(s.bits / 8);
  const size_t gotAlign = sampleBytes * static_cast<size_t>(s.channels);
  const auto want = static_cast<size_t>(end - first);
  const size_t gotBlocks = got.pcm.size() / gotAlign;
  const size_t common = std::min(want, gotBlocks);
  for (size_t block = 0; block < common; ++block) {
    const uint8_t* expected = image.pcm.data() + (static_cast<size_t>(first) + block) * align;
    const uint8_t* actual = got.pcm.data() + block * gotAlign;
    bool same = true;
    if (widened) {
      for (int c = 0; c < s.channels; ++c) {
        const auto v = static_cast<int16_t>((expected[c] - 128) * 256);
        same = same && actual[2 * c] == static_cast<uint8_t>(v) &&
               actual[2 * c + 1] == static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
      }
    } else {
      same = std::equal(expected, expected + align, actual);
    }
    if (!same) {
      // Where the wrong samples came from, when they are the image's own.
      std::string from;
      if (!widened) {
        const size_t run = std::min<size_t>(4, common - block) * align;
        for (size_t b = 0; (b * align + run) <= image.pcm.size() && from.empty(); ++b) {
          if (std::equal(actual, actual + run, image.pcm.data() + b * align)) {
            from = " (they match image block " + std::to_string(b) + ")";
          }
        }
      }
      return "first wrong block " + std::to_string(block) + " of the track (image block " +
             std::to_string(first + static_cast<int64_t>(block)) + ")" + from + ", of " +
             std::to_string(want) + " blocks";
    }
  }
  if (gotBlocks != want) {
    return std::to_string(gotBlocks) + " blocks where the span has " + std::to_string(want) +
           (got.pcm.size() % gotAlign != 0 ? " (and a partial block)" : "");
  }
  return "";
}

// ---------------------------------------------------------------------------
// One sheet over one image: split it, read the tracks, decode them alone.

struct SplitCase {
  std::string sheet;                // the bytes split reads
  std::string decodeSheet;          // the bytes the cue input reads (empty: the same)
  std::vector<int64_t> starts;      // first block of each track, then the image's end
  std::vector<std::string> titles;  // "" where the sheet gives none
  std::string format = "wav";
  int jobs = 1;
  bool quiet = true;
  bool numberedNames = false;     // --name %n
  std::vector<size_t> cueTracks;  // 0-based tracks to decode alone
  int cueJobs = 1;

  std::vector<std::string> Arguments(const std::string& sheetPath, const std::string& out) const {
    std::vector<std::string> args{"split",    sheetPath, "-o", out,
                                  "--format", format,    "-j", std::to_string(jobs)};
    if (numberedNames) args.insert(args.end(), {"--name", "%n"});
    if (quiet) args.push_back("-q");
    return args;
  }
  std::string FileName(size_t track) const {
    char number[24];
    std::snprintf(number, sizeof number, "%02zu", track + 1);
    if (numberedNames) return std::string(number) + "." + format;
    const std::string title =
        titles[track].empty() ? "Track " + std::string(number) : titles[track];
    return std::string(number) + " - " + title + "." + format;
  }
};

struct Tally {
  int sheets = 0;
  int tracks = 0;
  double seconds = 0;
  int failed = 0;
  void Print(const char* what) const {
    std::printf("[ split   ] %s: %d sheets, %d tracks, %.1f minutes of audio, %d failed\n", what,
                sheets, tracks, seconds / 60, failed);
  }
};

std::string Printable(const std::string& bytes) {
  std::string text;
  for (char c : bytes) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x20) {
      text.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      text += hex;
    }
  }
  return text;
}

std::string SpansText(const std::vector<int64_t>& starts) {
  std::string text;
  for (size_t t = 0; t + 1 < starts.size(); ++t) {
    text += " [" + std::to_string(starts[t]) + "," + std::to_string(starts[t + 1]) + ")";
  }
  return text;
}

// The problems of one case, one line each ("" when all is well).
std::string RunCase(const Image& image, const SplitCase& c, Tally* tally) {
  TempDir dir;
  std::string problems;
  const std::string sheetPath = dir.File("album.cue");
  WriteFile(sheetPath, c.sheet);
  WriteFile(dir.File("album.ape"), image.ape);
  // The spans as the split's sheet code makes them, to tell its faults from
  // the decoder's.
  apehost::CueImage sheet;
  std::string error;
  std::vector<apehost::CueTrackSpan> spans;
  if (!sheet.LoadText(c.sheet, "album.cue", "", &error) ||
      !sheet.Spans(image.spec.rate, image.spec.blocks, &spans, &error)) {
    problems += "the sheet code refuses the sheet: " + error + "\n";
  } else {
    std::string made;
    for (const apehost::CueTrackSpan& span : spans) {
      made += " [" + std::to_string(span.start) + "," + std::to_string(span.end) + ")";
    }
    if (made != SpansText(c.starts)) problems += "the sheet code's spans:" + made + "\n";
  }

  const std::string out = dir.File("out");
  const Outcome split = RunApehost(c.Arguments(sheetPath, out));
  ++tally->sheets;
  tally->tracks += static_cast<int>(c.titles.size());
  tally->seconds += static_cast<double>(image.spec.blocks) / image.spec.rate;
  if (split.code != 0 || split.err.find("error") != std::string::npos) {
    problems += "split: " + split.Describe() + "\n";
  }
  // Audio before track 1's INDEX 01 is a track 00 of its own.
  int64_t hiddenEnd = 0;
  std::vector<apehost::CueTrackPlan> plans;
  if (problems.empty() &&
      sheet.Plan({{image.spec.rate, image.spec.blocks}}, apehost::PregapMode::Append, true, &plans,
                 &error) &&
      plans.front().number == 0) {
    hiddenEnd = plans.front().pieces.front().end;
  }
  if (split.code == 0) {
    std::set<std::string> expected;
    if (hiddenEnd > 0) {
      const std::string name = c.numberedNames ? "00." + c.format : "00 - Hidden Track." + c.format;
      expected.insert(name);
      const std::string why = Compare(image, ReadTrack(out + "/" + name), 0, hiddenEnd);
      if (!why.empty()) problems += "track 0 (" + name + "): " + why + "\n";
    }
    for (size_t t = 0; t < c.titles.size(); ++t) {
      const std::string name = c.FileName(t);
      expected.insert(name);
      const std::string why = Compare(image, ReadTrack(out + "/" + name),
                                      t == 0 ? hiddenEnd : c.starts[t], c.starts[t + 1]);
      if (!why.empty()) {
        problems += "track " + std::to_string(t + 1) + " (" + name + ", blocks " +
                    std::to_string(c.starts[t]) + ".." + std::to_string(c.starts[t + 1]) +
                    "): " + why + "\n";
      }
    }
    std::error_code failed;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out, failed)) {
      const std::string name = std::filesystem::relative(entry.path(), out).string();
      if (entry.is_regular_file() && expected.count(name) == 0) {
        problems += "left in the folder: " + name + "\n";
      }
    }
  }

  // Each track alone through the cue input: the same span, the same samples.
  const std::string cueSheet = c.decodeSheet.empty() ? sheetPath : dir.File("decode.cue");
  if (!c.decodeSheet.empty()) WriteFile(cueSheet, c.decodeSheet);
  for (size_t t : c.cueTracks) {
    const std::string wav = dir.File("alone.wav");
    const Outcome decode = RunApehost({"decode", cueSheet + "|" + std::to_string(t + 1), "-o", wav,
                                       "-q", "-y", "-j", std::to_string(c.cueJobs)});
    std::string why = decode.code == 0 ? Compare(image, ReadWav(wav), c.starts[t], c.starts[t + 1])
                                       : decode.Describe();
    if (!why.empty()) {
      problems += "track " + std::to_string(t + 1) + " decoded alone (-j " +
                  std::to_string(c.cueJobs) + "): " + why + "\n";
    }
  }
  if (!problems.empty()) {
    ++tally->failed;
    problems += "image: " + image.spec.Describe() + "; frames of " +
                std::to_string(image.blocksPerFrame) + " blocks\n";
    problems += "apehost";
    for (const std::string& argument : c.Arguments("album.cue", "out")) problems += " " + argument;
    problems += "\nspans:" + SpansText(c.starts) + "\nsheet:\n" + Printable(c.sheet) + "\n";
    if (!c.decodeSheet.empty()) problems += "sheet for the cue input:\n" + c.decodeSheet + "\n";
  }
  return problems;
}

// The sheet split reads, as the strict grammar of the cue input can read it
// (the split's own normalised text), naming the image by its name here.
std::string ForCueInput(const apehost::CueImage& sheet) {
  std::string text;
  std::istringstream lines(sheet.Text().parsed);
  for (std::string line; std::getline(lines, line);) {
    text += (line.rfind("FILE ", 0) == 0 ? "FILE \"album.ape\" WAVE" : line) + "\n";
  }
  return text;
}

// ---------------------------------------------------------------------------
// Random sheets.

// Times as sheets write them: mm:ss:ff, or with the frames or the seconds
// running over ("00:28:75", "00:89:00"), which still count.
enum class Spelling { Plain, FramesOver, SecondsOver };

std::string CueTime(int64_t frames, Spelling spelling = Spelling::Plain) {
  int64_t seconds = frames / 75, rest = frames % 75;
  if (spelling == Spelling::FramesOver && seconds > 0) {
    --seconds;
    rest += 75;
  }
  int64_t minutes = seconds / 60;
  seconds %= 60;
  if (spelling == Spelling::SecondsOver && minutes > 0) {
    --minutes;
    seconds += 60;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(minutes),
                static_cast<long long>(seconds), static_cast<long long>(rest));
  return text;
}

// What rippers and hand editors write that only the split's own reading of
// a sheet takes (the cue input's grammar refuses it): keywords in any case,
// unquoted titles, unpadded times, PREGAP, POSTGAP, SONGWRITER and numeric
// ISRC lines, blank lines between tracks, trailing blanks, a byte order mark.
// None of it moves a boundary.
std::string AddQuirks(const std::string& sheet, const std::string& eol, std::mt19937_64& rng) {
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  auto mangle = [&](std::string word) {
    if (chance(40)) {
      for (char& ch : word) {
        if (chance(50)) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
    }
    return word;
  };
  std::string out = chance(30) ? "\xEF\xBB\xBF" : "";
  bool firstTrack = true;
  for (size_t at = 0; at < sheet.size();) {
    size_t end = sheet.find(eol, at);
    if (end == std::string::npos) end = sheet.size();
    std::string line = sheet.substr(at, end - at);
    at = end + eol.size();
    const size_t begin = line.find_first_not_of(" \t");
    const std::string lead = line.substr(0, begin);
    std::string rest = line.substr(begin);
    const size_t blank = rest.find(' ');
    const std::string keyword = rest.substr(0, blank);
    std::string tail = blank == std::string::npos ? "" : rest.substr(blank);
    if (keyword == "TRACK") {
      if (!firstTrack && chance(20)) out += eol;
      firstTrack = false;
      tail = " " + tail.substr(1, tail.rfind(' ') - 1) + " " + mangle("AUDIO");
    } else if ((keyword == "TITLE" || keyword == "PERFORMER") && chance(30) && tail.size() > 3) {
      tail = " " + tail.substr(2, tail.size() - 3);  // the quotes dropped
    } else if (keyword == "INDEX" && chance(30)) {
      tail = std::regex_replace(tail, std::regex("\\b0([0-9])"), "$1");
    }
    if (keyword != "REM") rest = mangle(keyword) + tail;
    out += lead + rest + (chance(5) ? " \t" : "") + eol;
    if (keyword == "TRACK") {
      const std::string in = lead + lead;
      if (chance(15)) out += in + "PREGAP 00:00:" + std::to_string(10 + rng() % 60) + eol;
      if (chance(15)) out += in + mangle("SONGWRITER") + " \"Someone\"" + eol;
      if (chance(15)) out += in + "ISRC 000000000000" + eol;
      if (chance(10)) out += in + "POSTGAP 00:00:02" + eol;
    }
  }
  return out;
}

// A sheet over the image: its tracks' INDEX 01 times in CD frames and the
// lines rippers add, in the strict grammar the cue input reads (or, for a
// third, loosened, with the split's reading of it handed to the cue input).
SplitCase DrawSheet(uint64_t seed, const Image& image) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int64_t lo, int64_t hi) {
    return hi <= lo ? lo : lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  };
  auto chance = [&](int percent) { return pick(0, 99) < percent; };
  const int64_t last = image.LastStart();
  const int64_t frameBlocks = image.blocksPerFrame;
  const int64_t apeFrames = (image.spec.blocks + frameBlocks - 1) / frameBlocks;

  const int64_t wanted = chance(25) ? pick(2, 4) : pick(2, 15);
  std::set<int64_t> cuts;  // INDEX 01 of tracks 2..n, in CD frames
  for (int attempt = 0; attempt < 500 && static_cast<int64_t>(cuts.size()) < wanted - 1;
       ++attempt) {
    int64_t f = 0;
    switch (pick(0, 9)) {
      case 0:
      case 1:
      case 2:
      case 3:
        f = pick(1, last);
        break;
      case 4:
      case 5:
      case 6: {
        // On an APE frame edge when CD time can say it, else the frames
        // either side of it; then one more either way.
        if (apeFrames < 2) continue;
        const int64_t edge = pick(1, apeFrames - 1) * frameBlocks;
        f = edge * 75 / image.spec.rate + pick(-1, 2);
        break;
      }
      case 7:  // a very short track
        f = (cuts.empty()
                 ? 0
                 : *std::next(cuts.begin(), pick(0, static_cast<int64_t>(cuts.size()) - 1))) +
            pick(1, 4);
        break;
      case 8:  // a very short last track
        f = last - pick(0, 3);
        break;
      default:  // a very short first track
        f = pick(1, 4);
        break;
    }
    if (f >= 1 && f <= last) cuts.insert(f);
  }
  if (cuts.empty()) cuts.insert(pick(1, last));

  SplitCase c;
  const std::vector<int64_t> index01(cuts.begin(), cuts.end());
  const size_t tracks = index01.size() + 1;
  c.starts.push_back(0);
  for (int64_t f : index01) c.starts.push_back(f * image.spec.rate / 75);
  c.starts.push_back(image.spec.blocks);

  static const char* const kWords[] = {"Intro", "Night", "Road",  "Été",    "Песня",   "Blue",
                                       "River", "Coda",  "Part",  "II",     "Morning", "Rain",
                                       "Über",  "Dawn",  "Ocean", "夜明け", "Fire",    "Echo"};
  auto words = [&] {
    std::string text;
    for (int64_t n = pick(1, 3); n > 0; --n) {
      if (!text.empty()) text += " ";
      text += kWords[pick(0, static_cast<int64_t>(std::size(kWords)) - 1)];
    }
    return text;
  };
  const std::string eol = chance(30) ? "\r\n" : "\n";
  const std::string indent = chance(20) ? "\t" : "  ";
  std::string s;
  if (chance(50)) s += "REM GENRE \"" + words() + "\"" + eol;
  if (chance(50)) s += "REM DATE " + std::to_string(pick(1950, 2024)) + eol;
  if (chance(30)) s += "REM COMMENT \"" + words() + "\"" + eol;
  if (chance(20)) s += "CATALOG 0000000000000" + eol;
  if (chance(70)) s += "PERFORMER \"" + words() + "\"" + eol;
  if (chance(70)) s += "TITLE \"" + words() + "\"" + eol;
  s += std::string("FILE \"album.ape\" ") + (chance(20) ? "APE" : "WAVE") + eol;
  int64_t firstIndex01 = 0;
  for (size_t t = 0; t < tracks; ++t) {
    char number[24];
    std::snprintf(number, sizeof number, "%02zu", t + 1);
    s += indent + "TRACK " + number + " AUDIO" + eol;
    const std::string in = indent + indent;
    c.titles.push_back(chance(80) ? words() : "");
    if (!c.titles.back().empty()) s += in + "TITLE \"" + c.titles.back() + "\"" + eol;
    if (chance(30)) s += in + "PERFORMER \"" + words() + "\"" + eol;
    if (chance(10)) s += in + "FLAGS DCP" + eol;
    if (chance(20)) s += in + "ISRC XY" + std::to_string(pick(100000000, 999999999)) + eol;
    if (chance(10)) s += in + "REM " + words() + eol;
    // Where the track before starts: a pregap never reaches back over it.
    const int64_t previous = t == 0 ? 0 : t == 1 ? firstIndex01 : index01[t - 2];
    if (t == 0) {
      // Audio before track 1's INDEX 01 is a hidden track 00 for the split; the
      // cue input plays it as part of track 1.
      const int64_t room = std::min<int64_t>(index01.front() - 1, 300);
      const int64_t kind = pick(0, 5);
      if (kind == 0 && room >= 1) {
        s += in + "INDEX 00 00:00:00" + eol;
        firstIndex01 = pick(1, room);
        s += in + "INDEX 01 " + CueTime(firstIndex01) + eol;
      } else if (kind == 1 && room >= 1) {
        firstIndex01 = pick(1, room);
        s += in + "INDEX 01 " + CueTime(firstIndex01) + eol;
      } else if (kind == 2) {
        s += in + "INDEX 00 00:00:00" + eol;  // and no INDEX 01 at all
      } else {
        s += in + "INDEX 01 00:00:00" + eol;
      }
    } else {
      const int64_t at = index01[t - 1];
      // A pregap belongs to the track before.
      if (at - previous > 1 && chance(35)) {
        s += in + "INDEX 00 " + CueTime(at - pick(1, std::min<int64_t>(150, at - previous - 1))) +
             eol;
      }
      s += in + "INDEX 01 " +
           CueTime(at, chance(90)   ? Spelling::Plain
                       : chance(50) ? Spelling::FramesOver
                                    : Spelling::SecondsOver) +
           eol;
      if (chance(5) && t + 1 < tracks && index01[t] - at > 2) {
        s += in + "INDEX 02 " + CueTime(at + 1) + eol;
      }
    }
  }
  // A third of the sheets in the looser spelling, drawn apart so the rest
  // of the case stays what the seed made it.
  std::mt19937_64 quirkRng(seed ^ 0x9E3779B97F4A7C15u);
  if (quirkRng() % 3 == 0) {
    s = AddQuirks(s, eol, quirkRng);
    apehost::CueImage split;
    std::string error;
    if (split.LoadText(s, "album.cue", "", &error)) c.decodeSheet = ForCueInput(split);
  }
  if (chance(15)) s.resize(s.size() - eol.size());  // no final line break
  c.sheet = s;

  const int64_t format = pick(0, 19);
  c.format = format < 14 ? "wav" : format < 17 ? "flac" : format < 19 ? "aiff" : "w64";
  const int64_t jobs = pick(0, 9);
  c.jobs = jobs < 3 ? 1 : jobs < 9 ? static_cast<int>(pick(2, 6)) : 0;
  c.quiet = chance(50);
  c.numberedNames = chance(40);
  // A run of the usual size decodes the first, the last and one more track
  // alone, a large run every track.
  const auto other = static_cast<size_t>(pick(0, static_cast<int64_t>(tracks) - 1));
  for (size_t t = 0; t < tracks; ++t) {
    if (LargeRun() || t == 0 || t + 1 == tracks || t == other) c.cueTracks.push_back(t);
  }
  c.cueJobs = chance(70) ? 1 : static_cast<int>(pick(2, 4));
  return c;
}

// Two sheets to an image: the seed of a sheet names its image too, so one
// seed replays one case.
TEST(SplitAlbum, RandomSheetsTileTheImage) {
  const uint64_t base = BaseSeed();
  const auto sheets = static_cast<int>(EnvNumber("APE_SPLIT_SHEETS", kDefaultSheets));
  std::printf("[ split   ] APE_SPLIT_SEED=%llu APE_SPLIT_SHEETS=%d\n",
              static_cast<unsigned long long>(base), sheets);
  Tally tally;
  Image image;
  uint64_t imageSeed = ~uint64_t{0};
  for (int i = 0; i < sheets; ++i) {
    const uint64_t seed = base + static_cast<uint64_t>(i);
    if (seed / 2 != imageSeed) {
      imageSeed = seed / 2;
      image = MakeImage(DrawImage(imageSeed, 60, 180));
    }
    if (image.blocksPerFrame == 0) continue;  // the encoder's failure is reported
    const std::string problems = RunCase(image, DrawSheet(seed, image), &tally);
    if (!problems.empty()) {
      ADD_FAILURE() << "replay: APE_SPLIT_SEED=" << seed
                    << " APE_SPLIT_SHEETS=1 --gtest_filter=SplitAlbum.RandomSheetsTileTheImage\n"
                    << problems;
    }
  }
  tally.Print("random sheets");
}

// ---------------------------------------------------------------------------
// Real sheets, fitted to the image.

struct IndexTime {
  int64_t frames = 0;
  size_t widths[3] = {2, 2, 2};
  bool overflowFrames = false;
};

const std::regex& TimePattern() {
  static const std::regex pattern("([0-9]+):([0-9]+):([0-9]+)");
  return pattern;
}

std::string Keyword(const std::string& line) {
  size_t begin = 0;
  if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) begin = 3;
  while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  size_t end = begin;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  std::string word = line.substr(begin, end - begin);
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return word;
}

// The sheet's lines with their own line ends.
std::vector<std::pair<std::string, std::string>> SplitLines(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", at);
    if (end == std::string::npos) {
      lines.emplace_back(bytes.substr(at), "");
      break;
    }
    const size_t eolBytes =
        bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1;
    lines.emplace_back(bytes.substr(at, end - at), bytes.substr(end, eolBytes));
    at = end + eolBytes;
  }
  return lines;
}

bool ParseIndex(const std::string& line, int* number, IndexTime* time, std::smatch* where) {
  std::string rest = line.substr(line.find_first_not_of(" \t\xEF\xBB\xBF"));
  rest = rest.substr(5);  // "INDEX"
  std::istringstream words(rest);
  std::string numberText;
  words >> numberText;
  if (numberText.empty() || numberText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *number = std::stoi(numberText);
  if (!std::regex_search(line, *where, TimePattern())) return false;
  const int64_t m = std::stoll((*where)[1]), s = std::stoll((*where)[2]),
                f = std::stoll((*where)[3]);
  time->frames = m * 4500 + s * 75 + f;
  for (int i = 0; i < 3; ++i) time->widths[i] = static_cast<size_t>((*where)[i + 1].length());
  time->overflowFrames = f > 74;
  return true;
}

std::string FormatTime(int64_t frames, const IndexTime& like) {
  int64_t seconds = frames / 75, rest = frames % 75;
  if (like.overflowFrames && seconds > 0) {
    --seconds;
    rest += 75;
  }
  const int64_t parts[3] = {seconds / 60, seconds % 60, rest};
  std::string text;
  for (int i = 0; i < 3; ++i) {
    std::string part = std::to_string(parts[i]);
    if (part.size() < like.widths[i]) part.insert(0, like.widths[i] - part.size(), '0');
    text += (i > 0 ? ":" : "") + part;
  }
  return text;
}

// The sheet with its INDEX times scaled into the image where they do not
// fit (tracks kept apart by a frame at least), every other byte as it was;
// and the first block of each track as the split's rule has it: track 1
// from the image's start, track n from its INDEX 01, the last to the end.
bool FitSheet(const std::string& bytes, const Image& image, std::mt19937_64& rng,
              std::string* fitted, std::vector<int64_t>* starts, std::string* error) {
  const auto lines = SplitLines(bytes);
  int64_t latest = 0;
  for (const auto& [line, eol] : lines) {
    int number = 0;
    IndexTime time;
    std::smatch where;
    if (Keyword(line) == "INDEX" && ParseIndex(line, &number, &time, &where)) {
      latest = std::max(latest, time.frames);
    }
  }
  const int64_t last = image.LastStart();
  const int64_t target =
      latest <= last ? latest : last - static_cast<int64_t>(rng() % (last / 10 + 1));
  fitted->clear();
  starts->clear();
  int tracks = 0;
  int64_t previous01 = 0;
  std::vector<int64_t> index01;  // per track, -1 where none
  for (const auto& [line, eol] : lines) {
    const std::string keyword = Keyword(line);
    std::string out = line;
    if (keyword == "TRACK") {
      ++tracks;
      index01.push_back(-1);
    }
    int number = 0;
    IndexTime time;
    std::smatch where;
    if (keyword == "INDEX" && ParseIndex(line, &number, &time, &where)) {
      int64_t frames = latest == 0 ? time.frames : time.frames * target / latest;
      if (number == 1 && tracks >= 2) {
        frames = std::max(frames, previous01 + 1);
        previous01 = frames;
      }
      if (number == 1 && tracks >= 1) index01.back() = frames;
      if (frames != time.frames) {
        out = line.substr(0, static_cast<size_t>(where.position(0))) + FormatTime(frames, time) +
              line.substr(static_cast<size_t>(where.position(0) + where.length(0)));
      }
    }
    *fitted += out + eol;
  }
  starts->push_back(0);
  for (size_t t = 1; t < index01.size(); ++t) {
    if (index01[t] < 0) {
      *error = "track " + std::to_string(t + 1) + " has no INDEX 01";
      return false;
    }
    if (index01[t] > last) {
      *error = "the tracks do not fit the image";
      return false;
    }
    starts->push_back(index01[t] * image.spec.rate / 75);
  }
  starts->push_back(image.spec.blocks);
  return true;
}

TEST(SplitAlbum, RealSheetsFittedToTheImage) {
  const std::filesystem::path folder = ape::test::RealSheetsOrSkip();
  if (folder.empty()) return;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".cue") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  const uint64_t base = BaseSeed();
  std::printf("[ split   ] APE_SPLIT_SEED=%llu\n", static_cast<unsigned long long>(base));
  std::mt19937_64 rng(base);
  // Two images, the sheets taking them in turn.
  // Two images, the sheets taking them in turn; times scaled hard into the
  // shorter one keep a 99-track sheet a frame apart at least.
  const Image images[2] = {MakeImage(DrawImage(base * 2 + 7, 30, 90)),
                           MakeImage(DrawImage(base * 2 + 8, 45, 120))};
  Tally tally;
  int splittable = 0;
  for (size_t n = 0; n < paths.size(); ++n) {
    const std::string name = paths[n].filename().string();
    const std::string bytes = Slurp(paths[n].string());
    std::string error;
    apehost::CueImage original;
    // Those the split refuses are CueImageTest's; sheets of several files
    // and with data tracks, whose times are not one image's, are
    // ApehostCollectionsTest's.
    if (!original.LoadText(bytes, name, "", &error) || original.Text().files.size() > 1 ||
        !original.Text().notes.empty())
      continue;
    // A run of the usual size takes a third of them, a different third each time.
    if (!LargeRun() && (static_cast<uint64_t>(splittable) + base) % 3 != 0) {
      ++splittable;
      continue;
    }
    ++splittable;
    const Image& image = images[n % 2];
    SplitCase c;
    if (!FitSheet(bytes, image, rng, &c.sheet, &c.starts, &error)) {
      ADD_FAILURE() << name << ": " << error;
      continue;
    }
    apehost::CueImage fitted;
    if (!fitted.LoadText(c.sheet, name, "", &error)) {
      ADD_FAILURE() << name << " fitted: " << error << "\n" << Printable(c.sheet);
      continue;
    }
    c.decodeSheet = ForCueInput(fitted);
    c.titles.assign(fitted.TrackCount(), "");
    if (c.starts.size() != fitted.TrackCount() + 1) {
      ADD_FAILURE() << name << ": " << c.starts.size() - 1 << " tracks counted here, "
                    << fitted.TrackCount() << " by the split";
      continue;
    }
    c.numberedNames = true;
    c.format = rng() % 4 == 0 ? "flac" : "wav";
    c.jobs = static_cast<int>(2 + rng() % 3);  // the random sheets take -j 1
    c.cueJobs = rng() % 3 == 0 ? 2 : 1;
    // As with the random sheets: three tracks alone, or all in a large run.
    const size_t tracks = fitted.TrackCount();
    const size_t other = rng() % tracks;
    for (size_t t = 0; t < tracks; ++t) {
      if (LargeRun() || t == 0 || t + 1 == tracks || t == other) c.cueTracks.push_back(t);
    }
    const std::string problems = RunCase(image, c, &tally);
    if (!problems.empty()) {
      ADD_FAILURE() << name << ", replay: APE_SPLIT_SEED=" << base
                    << " --gtest_filter=SplitAlbum.RealSheetsFittedToTheImage\n"
                    << problems;
    }
  }
  EXPECT_GT(splittable, 0);
  tally.Print("real sheets");
}

// ---------------------------------------------------------------------------
// Cases met in the field, kept as they were reported.

// Two tracks over 3:45 of CD audio at level 3000, the second from 0:29.
TEST(SplitAlbum, UsersTwoTrackSheetAtLevel3000) {
  ImageLayout spec;
  spec.level = 3000;
  spec.blocks = 225 * 44100;
  spec.pcmSeed = 3000;
  const Image image = MakeImage(spec);
  Tally tally;
  for (const char* format : {"wav", "flac"}) {
    SplitCase c;
    c.sheet =
        "FILE \"album.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
        "  TRACK 02 AUDIO\n    INDEX 01 00:29:00\n";
    c.starts = {0, 29 * 44100, spec.blocks};
    c.titles = {"", ""};
    c.format = format;
    c.jobs = c.format == "wav" ? 1 : 2;
    if (c.format == "wav") c.cueTracks = {0, 1};
    const std::string problems = RunCase(image, c, &tally);
    EXPECT_TRUE(problems.empty()) << problems;
  }
}

}  // namespace
