// Cue images that info, decode and verify read as split does: images in
// WAV, FLAC, AIFF or W64 (through FFmpeg), tracks of multi-file sheets that
// begin in one file and end in the next, decoded as split writes them, and
// image tags in a legacy code page, read alike by every command.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cue/TextCharset.h"
#include "tests/host/ReadingTestSupport.h"
#include "tests/support/TempDir.h"

namespace apehost::test {
namespace {

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void WriteImage(const std::string& path, const std::string& format, const Clip& clip) {
  std::string error;
  const PcmSpec spec{clip.format.sampleRate, clip.format.channels, clip.format.bitsPerSample};
  std::unique_ptr<PcmWriter> writer = PcmWriter::Open(path, format, spec, Metadata{}, &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(writer->Write(clip.pcm.data(), clip.pcm.size(), &error)) << error;
  ASSERT_TRUE(writer->Close(&error)) << error;
}

// One cue frame is 100 blocks at 7500 Hz: track 2 starts at block 1500.
TEST(CueImageReading, ImagesInOtherFormatsInInfoDecodeAndVerify) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({7500, 16, 2}, 4000);
  const struct {
    const char* format;
    const char* checked;
  } cases[] = {
      {"wav", "WAV image decoded completely"},
      {"flac", "FLAC image decoded completely, its MD5 signature matches"},
      {"aiff", "AIFF image decoded completely"},
      {"w64", "W64 image decoded completely"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string image = dir.File(std::string("image.") + c.format);
    WriteImage(image, c.format, clip);
    const std::string sheet = dir.File(std::string("image-") + c.format + ".cue");
    WriteFile(sheet, std::string("FILE \"image.") + c.format +
                         "\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                         "  TRACK 02 AUDIO\n    INDEX 01 00:00:15\n");

    const Outcome info = RunApehost({"info", "--json", sheet});
    ASSERT_EQ(info.code, 0) << info.err;
    const nlohmann::json listed = nlohmann::json::parse(info.out);
    EXPECT_EQ(listed["sampleRate"], 7500);
    EXPECT_EQ(listed["totalBlocks"], 4000);
    ASSERT_EQ(listed["tracks"].size(), 2u);
    EXPECT_EQ(listed["tracks"][1]["startBlock"], 1500);
    EXPECT_EQ(listed["tracks"][1]["blocks"], 2500);
    EXPECT_EQ(RunApehost({"info", sheet}).code, 0);

    for (const char* jobs : {"1", "4"}) {
      const std::string out = dir.File("two.raw");
      const Outcome decode = RunApehost({"decode", sheet + "|2", "-o", out, "-y", "-j", jobs});
      ASSERT_EQ(decode.code, 0) << decode.err;
      EXPECT_TRUE(ReadFile(out) == clip.Slice(1500, 4000)) << "-j " << jobs;
    }

    const Outcome verify = RunApehost({"verify", sheet});
    EXPECT_EQ(verify.code, 0) << verify.err;
    EXPECT_NE(verify.out.find(sheet + ": OK (" + c.checked), std::string::npos) << verify.out;
  }

  // What the checks catch: audio that does not match FLAC's MD5 signature,
  // and a WAV file cut short of the length its header announces.
  std::vector<uint8_t> flac = ReadFile(dir.File("image.flac"));
  ASSERT_GT(flac.size(), 42u);
  flac[30] ^= 0x01;  // inside the MD5 signature of STREAMINFO
  dir.Write("image.flac", flac);
  const Outcome badSignature = RunApehost({"verify", dir.File("image-flac.cue")});
  EXPECT_EQ(badSignature.code, 1);
  EXPECT_NE(badSignature.err.find("does not match the MD5 signature"), std::string::npos)
      << badSignature.err;
  std::vector<uint8_t> wav = ReadFile(dir.File("image.wav"));
  wav.resize(wav.size() - 400);
  dir.Write("image.wav", wav);
  const Outcome cut = RunApehost({"verify", dir.File("image-wav.cue")});
  EXPECT_EQ(cut.code, 1);
  EXPECT_NE(cut.err.find("blocks its header announces"), std::string::npos) << cut.err;
  // Only images of sheets are read through FFmpeg.
  const Outcome plain = RunApehost({"decode", dir.File("image.aiff"), "-o", dir.File("x.wav")});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("is not an APE file"), std::string::npos) << plain.err;
}

// Three files, gaps appended to the file before (track 2's INDEX 00 lies at
// the end of the first file) and track 3 going on into the third file, which
// is FLAC.
struct ThreeFiles {
  ape::test::TempDir dir;
  Clip a = MakeClip({7500, 16, 1}, 3000, 2000, 4096, 1);
  Clip b = MakeClip({7500, 16, 1}, 2000, 2000, 4096, 2);
  Clip c = MakeClip({7500, 16, 1}, 1000, 2000, 4096, 3);
  std::string sheet = dir.File("sides.cue");
  ThreeFiles() {
    dir.Write("a.ape", a.ape);
    dir.Write("b.ape", b.ape);
    WriteImage(dir.File("c.flac"), "flac", c);
    WriteFile(sheet,
              "FILE \"a.wav\" WAVE\n"
              "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
              "  TRACK 02 AUDIO\n    INDEX 00 00:00:20\n"
              "FILE \"b.wav\" WAVE\n"
              "    INDEX 01 00:00:00\n"
              "  TRACK 03 AUDIO\n    INDEX 01 00:00:05\n"
              "FILE \"c.flac\" WAVE\n"
              "  TRACK 04 AUDIO\n    INDEX 00 00:00:01\n    INDEX 01 00:00:03\n");
  }
};

// Every track decoded is the file split writes, under each --pregap.
TEST(CueImageReading, TracksAcrossFilesDecodeAsSplitWritesThem) {
  ThreeFiles f;
  const ape::test::TempDir& dir = f.dir;
  const Clip &a = f.a, &b = f.b, &c = f.c;
  const std::string& sheet = f.sheet;
  const struct {
    const char* mode;
    std::vector<std::vector<uint8_t>> tracks;
  } cases[] = {
      {"append",
       {a.Slice(0, 3000), b.Slice(0, 500), Join(b.Slice(500, 2000), c.Slice(0, 300)),
        c.Slice(300, 1000)}},
      {"prepend",
       {a.Slice(0, 2000), Join(a.Slice(2000, 3000), b.Slice(0, 500)),
        Join(b.Slice(500, 2000), c.Slice(0, 100)), c.Slice(100, 1000)}},
      {"drop",
       {a.Slice(0, 2000), b.Slice(0, 500), Join(b.Slice(500, 2000), c.Slice(0, 100)),
        c.Slice(300, 1000)}},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.mode);
    const std::string out = dir.File(std::string("split-") + m.mode);
    const Outcome split =
        RunApehost({"split", sheet, "-o", out, "--format", "wav", "--pregap", m.mode, "-q"});
    ASSERT_EQ(split.code, 0) << split.err;
    for (int track = 1; track <= 4; ++track) {
      SCOPED_TRACE(track);
      const std::string raw = dir.File("t.raw");
      const Outcome decode = RunApehost({"decode", sheet + "|" + std::to_string(track), "-o", raw,
                                         "-y", "--pregap", m.mode, "-j", track % 2 ? "1" : "3"});
      ASSERT_EQ(decode.code, 0) << decode.err;
      const std::vector<uint8_t> decoded = ReadFile(raw);
      EXPECT_TRUE(decoded == m.tracks[track - 1]);
      EXPECT_TRUE(decoded == ReadPcmFile(out + "/0" + std::to_string(track) + " - Track 0" +
                                         std::to_string(track) + ".wav")
                                 .pcm);
    }
  }
  // --start and --end count within the track, across its files.
  const Outcome cutOut = RunApehost(
      {"decode", sheet + "|3", "-o", dir.File("cut.raw"), "--start", "1400s", "--end", "1600s"});
  ASSERT_EQ(cutOut.code, 0) << cutOut.err;
  EXPECT_TRUE(ReadFile(dir.File("cut.raw")) == Join(b.Slice(1900, 2000), c.Slice(0, 100)));
}

// info lists each track whole, where decode 'SHEET|N' takes it from, and
// track 0 (the whole image) is every file end to end: split's tracks joined.
TEST(CueImageReading, InfoAndTrackZeroOfSeveralFiles) {
  ThreeFiles f;
  const Outcome info = RunApehost({"info", "--json", f.sheet});
  ASSERT_EQ(info.code, 0) << info.err;
  const nlohmann::json listed = nlohmann::json::parse(info.out);
  EXPECT_EQ(listed["totalBlocks"], 6000);
  const struct {
    const char* file;
    int startBlock, blocks;
    const char* length;
    nlohmann::json pieces;
  } expected[] = {
      {"a.wav", 0, 3000, "00:00:30", nullptr},
      {"b.wav", 0, 500, "00:00:05", nullptr},
      {"b.wav", 500, 1800, "00:00:18",
       nlohmann::json::array({{{"audioFile", "b.wav"}, {"startBlock", 500}, {"blocks", 1500}},
                              {{"audioFile", "c.flac"}, {"startBlock", 0}, {"blocks", 300}}})},
      {"c.flac", 300, 700, "00:00:07", nullptr},
  };
  ASSERT_EQ(listed["tracks"].size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i + 1);
    const nlohmann::json& track = listed["tracks"][i];
    EXPECT_EQ(track["audioFile"], expected[i].file);
    EXPECT_EQ(track["startBlock"], expected[i].startBlock);
    EXPECT_EQ(track["blocks"], expected[i].blocks);
    EXPECT_EQ(track["length"], expected[i].length);
    EXPECT_EQ(track.value("pieces", nlohmann::json()), expected[i].pieces);
    const Outcome decode = RunApehost(
        {"decode", f.sheet + "|" + std::to_string(i + 1), "-o", f.dir.File("t.raw"), "-y"});
    ASSERT_EQ(decode.code, 0) << decode.err;
    EXPECT_EQ(ReadFile(f.dir.File("t.raw")).size(), expected[i].blocks * 2u);
  }
  const Outcome table = RunApehost({"info", f.sheet});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("1800    [b.wav + c.flac]"), std::string::npos) << table.out;

  const std::vector<uint8_t> whole = Join(Join(f.a.pcm, f.b.pcm), f.c.pcm);
  for (const char* jobs : {"1", "3"}) {
    const Outcome decode =
        RunApehost({"decode", f.sheet + "|0", "-o", f.dir.File("all.raw"), "-y", "-j", jobs});
    ASSERT_EQ(decode.code, 0) << decode.err;
    EXPECT_TRUE(ReadFile(f.dir.File("all.raw")) == whole) << "-j " << jobs;
  }
  const Outcome split =
      RunApehost({"split", f.sheet, "-o", f.dir.File("s"), "--format", "wav", "-q"});
  ASSERT_EQ(split.code, 0) << split.err;
  std::vector<uint8_t> joined;
  for (int track = 1; track <= 4; ++track) {
    joined = Join(joined, ReadPcmFile(f.dir.File("s/0" + std::to_string(track) + " - Track 0" +
                                                 std::to_string(track) + ".wav"))
                              .pcm);
  }
  EXPECT_TRUE(joined == whole);
}

// A file cut short is told against the pieces that lie in it: track 2 under
// prepend is the end of a.ape and the start of b.ape, whose only frame is cut.
TEST(CueImageReading, TruncationIsCountedInTheFileOfEachPiece) {
  ThreeFiles f;
  std::vector<uint8_t> cut = f.b.ape;
  cut.resize(cut.size() - 200);
  f.dir.Write("b.ape", cut);
  const Outcome decode = RunApehost(
      {"decode", f.sheet + "|2", "-o", f.dir.File("t.raw"), "-y", "--pregap", "prepend"});
  EXPECT_EQ(decode.code, 3) << decode.err;
  EXPECT_NE(decode.err.find("b.ape is truncated: the last 0:00.066 of the audio asked for are "
                            "missing and were written as silence"),
            std::string::npos)
      << decode.err;
  EXPECT_EQ(decode.err.find("damaged frame"), std::string::npos) << decode.err;
  EXPECT_EQ(decode.err.find("a.ape"), std::string::npos) << decode.err;

  // info tells it too, as it tells a cut APE file.
  const Outcome info = RunApehost({"info", "--json", f.sheet});
  EXPECT_EQ(info.code, 0) << info.err;
  EXPECT_EQ(nlohmann::json::parse(info.out)["truncated"],
            nlohmann::json::array(
                {f.dir.File("b.ape") + " is truncated: the last 0:00.266 of audio are missing"}));
  EXPECT_NE(RunApehost({"info", f.sheet}).out.find("  truncated     " + f.dir.File("b.ape")),
            std::string::npos);

  const Outcome split = RunApehost(
      {"split", f.sheet, "-o", f.dir.File("s"), "--format", "wav", "--pregap", "prepend", "-q"});
  EXPECT_EQ(split.code, 3) << split.err;
  EXPECT_NE(split.err.find("b.ape is truncated"), std::string::npos) << split.err;
  EXPECT_EQ(split.err.find("damaged frame"), std::string::npos) << split.err;
}

// Damage in a track of several files is told where it lies in the track:
// frame numbers are each file's own. Track 2 under prepend is the end of
// a.ape (1000 blocks) and the start of b.ape, whose only frame is damaged.
TEST(CueImageReading, DamageInATrackOfSeveralFilesIsToldInTheTrack) {
  ThreeFiles f;
  std::vector<uint8_t> damaged = f.b.ape;
  DamageFrame(&damaged, 0);
  f.dir.Write("b.ape", damaged);
  const Outcome decode = RunApehost({"decode", f.sheet + "|2", "-o", f.dir.File("t.raw"), "-y",
                                     "--pregap", "prepend", "-j", "2"});
  EXPECT_EQ(decode.code, 3) << decode.err;
  EXPECT_NE(decode.err.find("damaged audio between 0:00.133 and 0:00.200 (replaced by silence)"),
            std::string::npos)
      << decode.err;
  EXPECT_EQ(decode.err.find("damaged frame"), std::string::npos) << decode.err;
}

// A file of the sheet that is missing costs only the tracks that reach it:
// info lists the others, decode plays them and split --tracks writes them.
TEST(CueImageReading, TracksOfTheFilesThatAreThereStillPlay) {
  const struct {
    const char* missing;
    std::vector<int> playable;  // the others reach the missing file
  } cases[] = {{"a.ape", {2, 3, 4}}, {"b.ape", {1, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    ThreeFiles f;
    std::filesystem::remove(f.dir.File(c.missing));
    const std::vector<uint8_t> tracks[] = {f.a.Slice(0, 3000), f.b.Slice(0, 500),
                                           Join(f.b.Slice(500, 2000), f.c.Slice(0, 300)),
                                           f.c.Slice(300, 1000)};
    const Outcome info = RunApehost({"info", "--json", f.sheet});
    EXPECT_EQ(info.code, 1);
    const nlohmann::json listed = nlohmann::json::parse(info.out);
    EXPECT_NE(listed["error"].get<std::string>().find(c.missing), std::string::npos) << info.out;
    for (int track = 1; track <= 4; ++track) {
      SCOPED_TRACE(track);
      const bool playable = std::count(c.playable.begin(), c.playable.end(), track) > 0;
      const nlohmann::json& entry = listed["tracks"][track - 1];
      EXPECT_EQ(entry.contains("blocks"), playable) << entry;
      if (playable) {
        EXPECT_EQ(entry["blocks"], tracks[track - 1].size() / 2);
      }
      const Outcome decode = RunApehost(
          {"decode", f.sheet + "|" + std::to_string(track), "-o", f.dir.File("t.raw"), "-y"});
      EXPECT_EQ(decode.code, playable ? 0 : 1) << decode.err;
      const Outcome split = RunApehost({"split", f.sheet, "-o", f.dir.File("s"), "--format", "wav",
                                        "--tracks", std::to_string(track), "-q"});
      EXPECT_EQ(split.code, playable ? 0 : 1) << split.err;
      if (playable) {
        const std::string name =
            "s/0" + std::to_string(track) + " - Track 0" + std::to_string(track) + ".wav";
        EXPECT_TRUE(ReadPcmFile(f.dir.File(name)).pcm == tracks[track - 1]);
      } else {
        EXPECT_NE(split.err.find("track " + std::to_string(track) + ": "), std::string::npos)
            << split.err;
      }
    }
    const Outcome all = RunApehost({"split", f.sheet, "-o", f.dir.File("all"), "-q"});
    EXPECT_EQ(all.code, 1);
    EXPECT_NE(all.err.find("which is not there"), std::string::npos) << all.err;
  }
}

// A track to a pipe or a redirection that fails says what it could not write.
TEST(CueImageReading, AFullStandardOutputIsNamed) {
  ThreeFiles f;
  for (const char* format : {"wav", "flac", "raw"}) {
    SCOPED_TRACE(format);
    const Outcome run =
        RunShell(ShellQuote(ApehostPath()) + " decode " + ShellQuote(f.sheet + "|3") +
                 " -o - --format " + format + " > /dev/full");
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("cannot write standard output: no space left on device"),
              std::string::npos)
        << run.err;
  }
}

// A folder that takes no files is one message, not one per track.
TEST(CueImageReading, SplitIntoAFolderThatCannotBeWrittenSaysSoOnce) {
  ThreeFiles f;
  const std::string locked = f.dir.File("locked");
  std::filesystem::create_directory(locked);
  // Read-only even for root: a read-only tmpfs in a mount namespace of our own.
  const bool unwritable =
      geteuid() != 0 ? chmod(locked.c_str(), 0555) == 0
                     : OwnMountNamespace() &&
                           mount("tmpfs", locked.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
  if (!unwritable) GTEST_SKIP() << "no read-only folder can be made here";
  const Outcome run = RunApehost({"split", f.sheet, "-o", locked, "--format", "wav"});
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(Count(run.err, "error:"), 1u) << run.err;
  EXPECT_NE(run.err.find("cannot write into the folder " + locked), std::string::npos) << run.err;
  umount2(locked.c_str(), MNT_DETACH);
}

std::string Cp1251(const std::string& utf8) {
  iconv_t cd = iconv_open("CP1251", "UTF-8");
  std::string in = utf8, out(utf8.size(), '\0');
  char* from = in.data();
  char* to = out.data();
  size_t left = in.size(), room = out.size();
  iconv(cd, &from, &left, &to, &room);
  iconv_close(cd);
  out.resize(out.size() - room);
  return out;
}

void Append32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An APEv2 tag of text items (footer only) after the stream.
std::vector<uint8_t> WithTag(std::vector<uint8_t> ape,
                             const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<uint8_t> body;
  for (const auto& [key, value] : items) {
    Append32(&body, static_cast<uint32_t>(value.size()));
    Append32(&body, 0);
    body.insert(body.end(), key.begin(), key.end());
    body.push_back(0);
    body.insert(body.end(), value.begin(), value.end());
  }
  ape.insert(ape.end(), body.begin(), body.end());
  for (char c : std::string("APETAGEX")) ape.push_back(static_cast<uint8_t>(c));
  Append32(&ape, 2000);
  Append32(&ape, static_cast<uint32_t>(body.size() + 32));
  Append32(&ape, static_cast<uint32_t>(items.size()));
  Append32(&ape, 0);
  ape.insert(ape.end(), 8, 0);
  return ape;
}

std::string TagOf(const Metadata& tags, const std::string& key) {
  for (const auto& [k, v] : tags.tags) {
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == key) return v;
  }
  return "";
}

// A cp1251 tag whose short items alone would be guessed as other code pages
// ("Кино" as Arabic, "Цой" as Mac Cyrillic): the whole tag tells them.
TEST(CueImageReading, LegacyTagTextIsGuessedOnceForTheWholeTag) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({7500, 16, 2}, 3000);
  const std::string image = dir.Write(
      "image.ape", WithTag(clip.ape, {{"Artist", Cp1251("Кино")},
                                      {"Composer", Cp1251("Цой")},
                                      {"Album", Cp1251("Группа крови")},
                                      {"Comment", Cp1251("Песни Виктора Цоя о любви и войне, "
                                                         "записанные в 1988 году")}}));
  const std::string sheet = dir.File("image.cue");
  WriteFile(sheet, "FILE \"image.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
  auto tagsOf = [](const std::string& path) {
    std::string error;
    const std::unique_ptr<PcmReader> reader = PcmReader::Open(path, "", nullptr, &error);
    EXPECT_TRUE(reader) << error;
    return reader ? reader->Tags() : Metadata{};
  };

  const Outcome split = RunApehost({"split", sheet, "-o", dir.File("t"), "-q"});
  ASSERT_EQ(split.code, 0) << split.err;
  const Outcome decode = RunApehost({"decode", image, "-o", dir.File("d.flac"), "-q"});
  ASSERT_EQ(decode.code, 0) << decode.err;
  for (const std::string& written : {dir.File("t/01 - Track 01.flac"), dir.File("d.flac")}) {
    SCOPED_TRACE(written);
    const Metadata tags = tagsOf(written);
    EXPECT_EQ(TagOf(tags, "artist"), "Кино");
    EXPECT_EQ(TagOf(tags, "composer"), "Цой");
    EXPECT_EQ(TagOf(tags, "album"), "Группа крови");
  }
  const Outcome info = RunApehost({"info", image});
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find("Кино"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Цой"), std::string::npos) << info.out;

  // A named charset is taken for every item.
  const Outcome named =
      RunApehost({"decode", image, "-o", dir.File("k.flac"), "-q", "--tag-charset", "KOI8-R"});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(TagOf(tagsOf(dir.File("k.flac")), "artist"),
            ape::cue::TagTextToUtf8(Cp1251("Кино"), "KOI8-R"));
}

}  // namespace
}  // namespace apehost::test
