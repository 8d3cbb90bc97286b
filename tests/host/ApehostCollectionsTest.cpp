// Cue images as collectors keep them: the real sheets of the collection over
// small images of our encoder, read alike by info, decode and split; sheets
// of several files, with data tracks, in the image's tag, going backwards;
// pregaps, track selection and file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/apehost/CueImage.h"
#include "tests/host/ReadingTestSupport.h"
#include "tests/support/SharedMaterial.h"
#include "tests/support/StreamWriter.h"
#include "tests/support/TempDir.h"

namespace apehost::test {
namespace {

using Json = nlohmann::json;

// One tag item for WithTag. The value is a std::string used as a byte buffer, so it may hold NUL
// bytes: several text values in one item, or a file name followed by a picture, provided the
// string is built with an explicit length.
struct TagItem {
  std::string key;
  std::string value;
  uint32_t flags = 0;  // 2: binary
};

// An APEv2 tag (items and footer) appended to ape.
std::vector<uint8_t> WithTag(std::vector<uint8_t> ape, const std::vector<TagItem>& list) {
  // The item flags go into the layout unchanged, so binary items have to be marked by the caller;
  // nothing here tells text from picture data.
  ape::test::ApeTagLayout tag;
  for (const TagItem& item : list) {
    tag.items.push_back(
        {.name = item.key, .value = ape::test::TextBytes(item.value), .flags = item.flags});
  }
  // The audio goes in first and the tag behind it, so the offsets inside the APE data stay as they
  // were and the samples still compare equal to the clip's.
  ape::test::ByteWriter w;
  w.Bytes(ape);
  ape::test::WriteApeTag(w, tag);
  return w.Take();
}

// Shorthand for a tag of one text item: the inner braces make a TagItem whose flags keep their
// default of 0.
std::vector<uint8_t> WithTagItem(std::vector<uint8_t> ape, const std::string& key,
                                 const std::string& value) {
  return WithTag(std::move(ape), {{key, value}});
}

// A newline at the end of the text adds no empty last line: "a\nb\n" gives two entries, and empty
// text gives none. Tool output can therefore be compared directly with a list of expected lines.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Bare entry names, without going into subfolders. The directory iterator promises no order, so
// the names are sorted; the tests compare the result with literal lists that are themselves in
// sorted order. A missing folder makes the iterator throw, which fails the test.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each real sheet beside images that hold every track (named by the
// fallbacks: the sheet's own name, the FILE name with .ape): info lists the
// tracks, decode plays one as the image's slice, and split writes them all,
// together as long as the images. The malformed ones are refused with their
// line.
TEST(ApehostCollections, RealSheetsReadAlikeInEveryCommand) {
  // A helper cannot return from the test that calls it, so the empty path is the signal to stop
  // here.
  const std::filesystem::path folder = ape::test::RealSheetsOrSkip();
  if (folder.empty()) return;
  // Number prefixes of the sheets that must fail, each with a part of the message expected. Where
  // the message has a line number, that is checked with it.
  const std::pair<const char*, const char*> refused[] = {
      {"24-", "lists no audio tracks"},           {"32-", "names no audio file"},
      {"33-", "line 3: \"99\" is not a time"},    {"34-", "line 8: track 2 has no INDEX 01"},
      {"37-", "lists no audio tracks"},           {"38-", "lists no audio tracks"},
      {"39-", "line 6: track 1 has no INDEX 01"},
  };
  // Number prefixes of the sheets that must load, with the number of audio tracks expected from
  // info. There are 32 entries, the figure that the count at the end of the test is held against.
  const std::pair<const char*, size_t> counts[] = {
      {"01-", 11}, {"02-", 12}, {"03-", 21}, {"04-", 21}, {"05-", 1},  {"06-", 13}, {"07-", 13},
      {"08-", 2},  {"09-", 8},  {"10-", 10}, {"11-", 12}, {"12-", 25}, {"13-", 99}, {"14-", 5},
      {"15-", 4},  {"16-", 12}, {"17-", 4},  {"18-", 12}, {"19-", 12}, {"20-", 4},  {"21-", 9},
      {"22-", 28}, {"23-", 1},  {"25-", 2},  {"26-", 3},  {"27-", 11}, {"28-", 2},  {"29-", 2},
      {"30-", 1},  {"31-", 2},  {"35-", 13}, {"36-", 2},
  };
  // One cue frame is 4 blocks: images stay small even for 80 minutes.
  constexpr int32_t kRate = 300;
  // Counts the accepted sheets that went through the whole loop body; refused ones leave by
  // continue before it is raised.
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".cue") continue;
    const std::string name = entry.path().filename().string();
    // A fresh folder for each sheet, so that an image made for one sheet cannot be picked up by
    // the fallback names of another. The copy keeps the sheet's name, since a lone image is looked
    // for under that name.
    ape::test::TempDir dir;
    const std::string sheet = dir.File(name);
    WriteFile(sheet, Slurp(entry.path()));
    const char* refusal = nullptr;
    for (const auto& [prefix, message] : refused) {
      if (name.rfind(prefix, 0) == 0) refusal = message;
    }
    if (refusal != nullptr) {
      // No image has been put beside a refused sheet, so the expected message has to come from
      // reading the sheet itself. The same text is wanted from all four commands, with exit code
      // 1; the tests below expect 2 for bad arguments.
      for (const std::vector<std::string>& run : {std::vector<std::string>{"info", sheet},
                                                  {"decode", sheet + "|1", "-o", dir.File("x.wav")},
                                                  {"split", sheet, "-o", dir.File("out")},
                                                  {"verify", sheet}}) {
        const Outcome outcome = RunApehost(run);
        EXPECT_EQ(outcome.code, 1) << name << " " << run[0];
        EXPECT_NE(outcome.err.find(refusal), std::string::npos) << name << " " << outcome.err;
      }
      continue;
    }
    // Zero stands for "not in the table". The assertion below then stops the test, so a sheet
    // added to the folder must also be entered in one of the two lists.
    size_t expected = 0;
    for (const auto& [prefix, count] : counts) {
      if (name.rfind(prefix, 0) == 0) expected = count;
    }
    ASSERT_NE(expected, 0u) << name << " is in neither list";
    // The sheet is parsed in this process to learn which files it names and where its indexes lie.
    // That happens before the images exist, as their lengths are worked out from it.
    CueImage image;
    std::string error;
    ASSERT_TRUE(image.Load(sheet, "", &error)) << error;
    const CueText& text = image.Text();
    // Each file long enough for its last index and two seconds more.
    std::vector<int64_t> lastFrame(text.files.size(), 0);
    // Times are in cue frames, 75 to the second, kept per file. A pregap may lie in another file
    // than its track's start, so index00 counts towards pregapFile. A negative index00 or stop
    // means the track has none.
    for (const CueTrackText& t : text.tracks) {
      lastFrame[t.file] = std::max(lastFrame[t.file], t.index01);
      if (t.index00 >= 0) lastFrame[t.pregapFile] = std::max(lastFrame[t.pregapFile], t.index00);
      if (t.stop >= 0) lastFrame[t.file] = std::max(lastFrame[t.file], t.stop);
    }
    std::vector<Clip> clips;
    int64_t total = 0;
    for (size_t f = 0; f < text.files.size(); ++f) {
      // Sheets may hold Windows paths. On POSIX a backslash is an ordinary character to
      // std::filesystem, so without the replacement filename() would return the whole path instead
      // of its last part.
      std::string named = text.files[f];
      std::replace(named.begin(), named.end(), '\\', '/');
      std::filesystem::path path =
          text.files.size() == 1
              ? std::filesystem::path(sheet)
              : std::filesystem::path(dir.File(std::filesystem::path(named).filename().string()));
      path.replace_extension(".ape");
      // 150 frames are the two extra seconds. With a last index at 00:10:00, frame 750, this gives
      // (750 + 150) * 300 / 75 = 3600 blocks. The multiplication is done in 64 bits and comes
      // before the division.
      const int32_t blocks = static_cast<int32_t>((lastFrame[f] + 150) * kRate / 75);
      // The last argument changes with the file, so no two images of one sheet are made from the
      // same arguments. The clips stay in the order of text.files, which lets a track's file index
      // pick its clip later.
      clips.push_back(MakeClip({kRate, 16, 1}, blocks, 1000, 4096, static_cast<uint32_t>(f + 1)));
      dir.Write(path.filename().string(), clips.back().ape);
      total += blocks;
    }

    // The listing from the command line supplies the track number, start and length used below, so
    // the decode checks also test what info reports.
    const Outcome info = RunApehost({"info", "--json", sheet});
    ASSERT_EQ(info.code, 0) << name << "\n" << info.err << info.out;
    const Json listed = Json::parse(info.out);
    ASSERT_EQ(listed["tracks"].size(), expected) << name;

    // The second track (or the only one) decoded starts with its slice of
    // its file (and goes on into the next file where the track does).
    const size_t pick = expected > 1 ? 1 : 0;
    const Json& track = listed["tracks"][pick];
    // Taken from the listing, not computed as pick + 1: a sheet that opens with a data track has a
    // higher number on its first audio track.
    const int number = track["number"];
    const size_t file = text.tracks[pick].file;
    const int64_t first = track["startBlock"];
    // A track going on into the next file: its first piece is in file.
    const int64_t blocks =
        track.contains("pieces") ? track["pieces"][0]["blocks"] : track["blocks"];
    std::vector<std::vector<uint8_t>> decoded;
    // Decoded with one job and with two, which must give the same samples. Both runs write to
    // one.raw, hence the -y on the second one's account.
    for (const char* jobs : {"1", "2"}) {
      const std::string out = dir.File("one.raw");
      const Outcome decode =
          RunApehost({"decode", sheet + "|" + std::to_string(number), "-o", out, "-y", "-j", jobs});
      ASSERT_EQ(decode.code, 0) << name << "\n" << decode.err;
      decoded.push_back(ReadFile(out));
      // Only the beginning is compared, since a track that goes on into the next file is longer
      // than this slice. The size test comes first because std::equal is given no end for the
      // second range and would read past a short result.
      const std::vector<uint8_t> slice = clips[file].Slice(first, first + blocks);
      EXPECT_TRUE(decoded.back().size() >= slice.size() &&
                  std::equal(slice.begin(), slice.end(), decoded.back().begin()))
          << name << " track " << number << " -j " << jobs;
    }

    const std::string out = dir.File("out");
    const Outcome split = RunApehost({"split", sheet, "-o", out, "--format", "wav", "-q"});
    ASSERT_EQ(split.code, 0) << name << "\n" << split.err;
    const std::vector<std::string> written = FilesIn(out);
    // Sound before track 1's INDEX 01 gets a file of its own, numbered 00, so one file more than
    // the track count is expected. It does not apply when a data track comes first.
    const bool hidden = !text.dataFirst && text.tracks[0].index01 > 0;
    EXPECT_EQ(written.size(), expected + (hidden ? 1 : 0)) << name;
    // decode gives that track as split writes it (but for track 1, which
    // decode plays from the start of its file: split's track 00 and 01).
    char prefix[16];
    // split's file names begin with the two-digit track number, so track 2 is found by "02 - "
    // whatever its title. The buffer has room for the longest int, the separator and the
    // terminator: 11 + 3 + 1 = 15 characters.
    std::snprintf(prefix, sizeof prefix, "%02d - ", number);
    const auto same = std::find_if(written.begin(), written.end(),
                                   [&](const std::string& w) { return w.rfind(prefix, 0) == 0; });
    ASSERT_NE(same, written.end()) << name;
    // Here the whole track is compared, unlike the slice check above, so a part that goes on into
    // the next file is covered as well.
    for (const std::vector<uint8_t>& pcm : decoded) {
      if (pick == 0 && hidden) break;
      EXPECT_TRUE(pcm == ReadPcmFile(out + "/" + *same).pcm) << name << " track " << number;
    }
    // The images are 16-bit mono, so two bytes are one block and the sum is in the same unit as
    // total. An equal sum shows that nothing was dropped or written twice on balance; that samples
    // are in the right place is left to the comparisons above.
    int64_t sum = 0;
    for (const std::string& w : written) {
      sum += static_cast<int64_t>(ReadPcmFile(out + "/" + w).pcm.size() / 2);
    }
    // Only data tracks hold audio that no track gets, and the sheet that
    // comes back to its first file, whose second file begins 14 minutes
    // before its first track there (no track can own that).
    if (text.notes.empty() && name.rfind("35-", 0) != 0) {
      EXPECT_EQ(sum, total) << name;
    }
    const Outcome verify = RunApehost({"verify", sheet});
    EXPECT_EQ(verify.code, 0) << name << "\n" << verify.err;
    ++checked;
  }
  // Without this the test would pass on an empty or incomplete folder, as the loop would simply
  // have less to do.
  EXPECT_EQ(checked, 32);
}

// Two files, gaps appended to the first, and a data track at the end: one
// cue frame is 100 blocks at 7500 Hz.
const char kTwoFiles[] =
    "PERFORMER \"Band\"\nTITLE \"Sides\"\n"
    "FILE \"Side A.wav\" WAVE\n"
    "  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 00 00:00:20\n"
    "FILE \"Side B.wav\" WAVE\n"
    "    INDEX 01 00:00:00\n"
    "  TRACK 03 AUDIO\n    TITLE \"Three\"\n    INDEX 00 00:00:10\n    INDEX 01 00:00:12\n"
    "  TRACK 04 MODE1/2352\n    INDEX 01 00:00:15\n";

// At 100 blocks a frame, Side A is 30 frames long and Side B 20. Track 2's gap is blocks 2000 to
// 3000 of A, and its INDEX 01 is the start of B. Track 3's gap is blocks 1000 to 1200 of B, and
// the data track begins at 1500, so B's last 500 blocks belong to no audio track.
TEST(ApehostCollections, SeveralFilesSplitFileByFileWithEveryPregapMode) {
  ape::test::TempDir dir;
  const Clip a = MakeClip({7500, 16, 1}, 3000, 1000, 4096, 1);
  const Clip b = MakeClip({7500, 16, 1}, 2000, 1000, 4096, 2);
  dir.Write("Side A.ape", a.ape);
  dir.Write("side b.APE", b.ape);  // found whatever its case
  const std::string sheet = dir.File("sides.cue");
  WriteFile(sheet, kTwoFiles);
  // Builds the expected samples of a track that spans both files. The first argument is taken by
  // value, so it can be extended in place.
  auto join = [](std::vector<uint8_t> x, const std::vector<uint8_t>& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  // With append a gap ends the track before it, so track 1 keeps all 3000 blocks of A. With
  // prepend it opens its own track, so track 2 starts in A and goes on into B. With drop it is in
  // neither: blocks 2000 to 3000 of A and 1000 to 1200 of B are written nowhere.
  const struct {
    const char* mode;
    std::vector<uint8_t> one, two, three;
  } cases[] = {
      {"append", a.Slice(0, 3000), b.Slice(0, 1200), b.Slice(1200, 1500)},
      {"prepend", a.Slice(0, 2000), join(a.Slice(2000, 3000), b.Slice(0, 1000)),
       b.Slice(1000, 1500)},
      {"drop", a.Slice(0, 2000), b.Slice(0, 1000), b.Slice(1200, 1500)},
  };
  for (const auto& c : cases) {
    // A folder for each mode, so the file lists checked below cannot contain leftovers of the mode
    // before.
    const std::string out = dir.File(std::string("out-") + c.mode);
    const Outcome run =
        RunApehost({"split", sheet, "-o", out, "--format", "wav", "--pregap", c.mode});
    ASSERT_EQ(run.code, 0) << c.mode << "\n" << run.err;
    EXPECT_NE(run.err.find("note: track 04 is a data track (MODE1/2352), left out"),
              std::string::npos)
        << run.err;
    // The list is compared whole, so a file written for data track 04 would fail here even though
    // the note was printed.
    EXPECT_EQ(FilesIn(out),
              (std::vector<std::string>{"01 - One.wav", "02 - Two.wav", "03 - Three.wav"}));
    EXPECT_TRUE(ReadPcmFile(out + "/01 - One.wav").pcm == c.one) << c.mode;
    EXPECT_TRUE(ReadPcmFile(out + "/02 - Two.wav").pcm == c.two) << c.mode;
    EXPECT_TRUE(ReadPcmFile(out + "/03 - Three.wav").pcm == c.three) << c.mode;
  }
  // The sheet's numbering and tags, a chosen few.
  const std::string out = dir.File("some");
  // The selection is out of order and has a range of one track, yet the files keep the sheet's
  // numbers 01 and 03 instead of being counted afresh. No --format is given, which is why the
  // names end in .flac.
  const Outcome some = RunApehost({"split", sheet, "-o", out, "--tracks", "3,1-1", "-q"});
  ASSERT_EQ(some.code, 0) << some.err;
  EXPECT_EQ(FilesIn(out), (std::vector<std::string>{"01 - One.flac", "03 - Three.flac"}));
  // A malformed selection is a mistake in the arguments and exits with 2, unlike the exit code 1
  // for a track that the sheet does not have.
  const Outcome bad = RunApehost({"split", sheet, "-o", out, "--tracks", "2-x"});
  EXPECT_EQ(bad.code, 2);

  // decode and info read the same sheet; verify checks both files.
  const Outcome three = RunApehost({"decode", sheet + "|3", "-o", dir.File("3.raw")});
  ASSERT_EQ(three.code, 0) << three.err;
  // A .raw output holds bare samples, so its bytes compare with the slice directly. Track 3 ends
  // at block 1500, where the data track starts, and not at the end of the file.
  EXPECT_TRUE(ReadFile(dir.File("3.raw")) == b.Slice(1200, 1500));
  const Outcome verify = RunApehost({"verify", sheet});
  EXPECT_EQ(verify.code, 0) << verify.err;
  // The report uses the name as the sheet spells it, "Side B.wav", although the file read is "side
  // b.APE".
  EXPECT_NE(verify.out.find(sheet + ": Side B.wav: OK"), std::string::npos) << verify.out;
  // Number 4 is in the sheet but is a data track. decode answers as it would for a number that
  // does not exist.
  const Outcome none = RunApehost({"decode", sheet + "|4", "-o", dir.File("4.raw")});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("there is no track 4"), std::string::npos) << none.err;
}

// A frame is again 100 blocks. Track 1 starts at frame 5, block 500, and track 2 at frame 30,
// block 3000, so the first 500 blocks lie before any track's INDEX 01.
TEST(ApehostCollections, HiddenTrackAndBackwardsSheets) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({7500, 16, 2}, 4000);
  dir.Write("CDImage.ape", clip.ape);
  const std::string sheet = dir.File("disc.cue");
  WriteFile(sheet,
            "FILE \"CDImage.wav\" WAVE\n"
            "  TRACK 01 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:00:05\n"
            "  TRACK 02 AUDIO\n    INDEX 01 00:00:30\n");
  const Outcome split = RunApehost({"split", sheet, "-o", dir.File("h"), "--format", "wav"});
  ASSERT_EQ(split.code, 0) << split.err;
  EXPECT_EQ(FilesIn(dir.File("h")),
            (std::vector<std::string>{"00 - Hidden Track.wav", "01 - Track 01.wav",
                                      "02 - Track 02.wav"}));
  // In the default mode the lead-in becomes track 00 and track 1 begins at its INDEX 01, so the
  // two files meet at block 500 with no overlap.
  EXPECT_TRUE(ReadPcmFile(dir.File("h/00 - Hidden Track.wav")).pcm == clip.Slice(0, 500));
  EXPECT_TRUE(ReadPcmFile(dir.File("h/01 - Track 01.wav")).pcm == clip.Slice(500, 3000));
  const Outcome dropped =
      RunApehost({"split", sheet, "-o", dir.File("d"), "--format", "wav", "--pregap", "drop"});
  ASSERT_EQ(dropped.code, 0) << dropped.err;
  // Dropping pregaps also drops the hidden track, as the lead-in is track 1's pregap: two files
  // remain in place of three.
  EXPECT_EQ(FilesIn(dir.File("d")).size(), 2u);

  // A start that goes back is refused in every command, naming its line.
  WriteFile(sheet,
            "FILE \"CDImage.wav\" WAVE\n"
            "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
            "  TRACK 02 AUDIO\n    INDEX 01 00:00:30\n"
            "  TRACK 03 AUDIO\n    INDEX 00 00:00:20\n    INDEX 01 00:00:25\n");
  for (const std::vector<std::string>& run : {std::vector<std::string>{"info", sheet},
                                              {"decode", sheet + "|2", "-o", dir.File("x.wav")},
                                              {"split", sheet, "-o", dir.File("b")},
                                              {"verify", sheet}}) {
    const Outcome outcome = RunApehost(run);
    EXPECT_EQ(outcome.code, 1) << run[0];
    EXPECT_NE(outcome.err.find("disc.cue: line 8: track 3 starts at 00:00:20, before track 2 "
                               "(00:00:30)"),
              std::string::npos)
        << run[0] << ": " << outcome.err;
  }
}

// Images that are no APE file are read through FFmpeg's demuxers.
TEST(ApehostCollections, WavFlacAiffAndW64ImagesSplitToo) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({7500, 16, 2}, 4000);
  // The image is written by PcmWriter in this process, then named in the sheet with its real
  // extension. The sheet calls the type WAVE for all four formats, so the type word cannot be what
  // selects the reader.
  for (const char* format : {"wav", "flac", "aiff", "w64"}) {
    const std::string image = dir.File(std::string("image.") + format);
    std::string error;
    // The order here is rate, channels, bits, whereas MakeClip takes rate, bits, channels: {7500,
    // 2, 16} and {7500, 16, 2} describe the same sound. Swapping the two would compile without
    // complaint.
    std::unique_ptr<PcmWriter> writer =
        PcmWriter::Open(image, format, {7500, 2, 16}, Metadata{}, &error);
    ASSERT_TRUE(writer) << error;
    ASSERT_TRUE(writer->Write(clip.pcm.data(), clip.pcm.size(), &error)) << error;
    // Closed and checked before split opens the file, since a container such as WAV has sizes in
    // its header that are known only once the samples are written.
    ASSERT_TRUE(writer->Close(&error)) << error;
    const std::string sheet = dir.File(std::string("image-") + format + ".cue");
    WriteFile(sheet, std::string("FILE \"image.") + format +
                         "\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                         "  TRACK 02 AUDIO\n    INDEX 01 00:00:15\n");
    const std::string out = dir.File(std::string("out-") + format);
    const Outcome run = RunApehost({"split", sheet, "-o", out, "--format", "wav", "-q"});
    ASSERT_EQ(run.code, 0) << format << "\n" << run.err;
    // Track 2 starts at frame 15, block 1500, and the last track runs to the end of the image.
    // Since split writes WAV for every source, samples stored in another byte order, as in AIFF,
    // must have been converted to match the clip.
    EXPECT_TRUE(ReadPcmFile(out + "/01 - Track 01.wav").pcm == clip.Slice(0, 1500)) << format;
    EXPECT_TRUE(ReadPcmFile(out + "/02 - Track 02.wav").pcm == clip.Slice(1500, 4000)) << format;
  }
}

// The tag's sheet has CRLF line ends and names a file that does not exist, so its tracks can only
// be read if the image holding the tag is used in place of the FILE name.
TEST(ApehostCollections, SheetInTheImageTag) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({7500, 16, 2}, 4000);
  const std::string embedded =
      "TITLE \"Inside\"\r\nFILE \"whatever.wav\" WAVE\r\n"
      "  TRACK 01 AUDIO\r\n    TITLE \"First\"\r\n    INDEX 01 00:00:00\r\n"
      "  TRACK 02 AUDIO\r\n    TITLE \"Second\"\r\n    INDEX 01 00:00:10\r\n";
  const std::vector<uint8_t> tagged = WithTagItem(clip.ape, "Cuesheet", embedded);
  const std::string image = dir.Write("album.ape", tagged);

  const Outcome info = RunApehost({"info", "--json", image});
  ASSERT_EQ(info.code, 0) << info.err;
  // For an image the tracks are under "cueSheet", while for a sheet they are at the top level, as
  // the first test reads them.
  const Json listed = Json::parse(info.out)["cueSheet"];
  ASSERT_EQ(listed["tracks"].size(), 2u) << info.out;
  EXPECT_EQ(listed["tracks"][1]["title"], "Second");
  // INDEX 01 00:00:10 is frame 10, and 10 * 7500 / 75 = 1000 blocks.
  EXPECT_EQ(listed["tracks"][1]["startBlock"], 1000);
  const Outcome table = RunApehost({"info", image});
  EXPECT_NE(table.out.find("Second"), std::string::npos) << table.out;

  // The "|2" suffix works on the image as it does on a sheet. The last track has no next index to
  // end it, so it takes blocks 1000 to 4000, the end of the image.
  const Outcome two = RunApehost({"decode", image + "|2", "-o", dir.File("2.raw")});
  ASSERT_EQ(two.code, 0) << two.err;
  EXPECT_TRUE(ReadFile(dir.File("2.raw")) == clip.Slice(1000, 4000));

  const Outcome split = RunApehost({"split", image, "-o", dir.File("t"), "--format", "wav"});
  ASSERT_EQ(split.code, 0) << split.err;
  EXPECT_EQ(FilesIn(dir.File("t")),
            (std::vector<std::string>{"01 - First.wav", "02 - Second.wav"}));

  // A sheet beside the image wins, with a note.
  WriteFile(dir.File("album.cue"),
            "FILE \"album.ape\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"Outside\"\n"
            "    INDEX 01 00:00:00\n");
  // album.cue is found by the image's name alone. It has one track where the tag has two, so the
  // single file "01 - Outside.wav" shows which sheet was used.
  const Outcome beside = RunApehost({"split", image, "-o", dir.File("u"), "--format", "wav"});
  ASSERT_EQ(beside.code, 0) << beside.err;
  EXPECT_NE(beside.err.find("note: " + image + " holds a cue sheet in its tag"), std::string::npos)
      << beside.err;
  EXPECT_EQ(FilesIn(dir.File("u")), (std::vector<std::string>{"01 - Outside.wav"}));

  // An image with no sheet anywhere.
  const std::string plain = dir.Write("plain.ape", clip.ape);
  // With neither a tag nor a sheet beside it, a track number has nothing to refer to: exit code 1,
  // not the whole image.
  const Outcome lone = RunApehost({"decode", plain + "|2", "-o", dir.File("p.raw")});
  EXPECT_EQ(lone.code, 1);
  EXPECT_NE(lone.err.find("holds none"), std::string::npos) << lone.err;
}

// LoadText takes the sheet as a string, so the naming rules are tried without any file on disk.
// The second argument of TrackFileName is a position counted from 0; the number 01 in the results
// comes from the sheet.
TEST(ApehostCollections, NameTemplates) {
  CueImage image;
  std::string error;
  ASSERT_TRUE(
      image.LoadText("FILE \"x.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n"
                     "    INDEX 01 00:00:00\n",
                     "x.cue", "", &error))
      << error;
  // No performer and no album: no leading " - " and no folder "_".
  EXPECT_EQ(image.TrackFileName("%p - %t", 0, ".flac"), "One.flac");
  // An empty field takes its separator with it, whether it leads, trails or is a whole folder
  // level: "%a/" with no album leaves no folder, and the final " - %p" goes too.
  EXPECT_EQ(image.TrackFileName("%a/%n - %t", 0, ".flac"), "01 - One.flac");
  EXPECT_EQ(image.TrackFileName("%n - %t - %p", 0, ".flac"), "01 - One.flac");
  // The three refusals are an unknown letter, an absolute path and a lone percent sign at the end.
  // A literal percent sign is written "%%", as the accepted template below does.
  for (const char* bad : {"%n %x", "/abs/%n", "50%"}) {
    EXPECT_FALSE(CheckNameTemplate(bad, &error)) << bad;
  }
  EXPECT_TRUE(CheckNameTemplate("%p/%a/%n %t 100%%", &error)) << error;
  ape::test::TempDir dir;
  dir.Write("x.ape", MakeClip({7500, 16, 1}, 1000).ape);
  WriteFile(dir.File("x.cue"), "FILE \"x.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
  for (const char* bad : {"%n %x", "/tmp/%n"}) {
    // The sheet and its image are both valid here, so exit code 2 has to come from the template.
    const Outcome run =
        RunApehost({"split", dir.File("x.cue"), "-o", dir.File("o"), "--name", bad});
    EXPECT_EQ(run.code, 2) << bad << run.err;
  }
}

// A JPEG of 2 x 3 pixels as far as its frame header goes.
const std::string kJpeg(
    "\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x03\x00\x02\x03\x01\x22\x00\x02\x11"
    "\x01\x03\x11\x01\xFF\xD9",
    23);

// The sheet and the image's tag both describe the album, and the test fixes how the two are
// merged. The tag has several artists in one item, parted by a NUL, and a cover stored as a file
// name, a NUL and the picture bytes. Both need strings of explicit length, as a plain literal
// would end at the NUL.
TEST(ApehostCollections, TagsAndCoverByConvention) {
  if (RunShell("command -v metaflac >/dev/null").code != 0) GTEST_SKIP() << "no metaflac";
  ape::test::TempDir dir;
  const Clip clip = MakeClip({7500, 16, 2}, 4000);
  dir.Write(
      "CDImage.ape",
      WithTag(clip.ape, {{"Artist", std::string("A1\0A2", 5)},
                         {"Year", "1999"},
                         {"Track", "5/9"},
                         {"Cover Art (Front)", "front.jpg" + std::string(1, '\0') + kJpeg, 2}}));
  const std::string sheet = dir.File("disc.cue");
  WriteFile(sheet,
            "REM GENRE Rock\nREM DISCNUMBER 2\nREM TOTALDISCS 3\nREM COMMENT \"first\"\n"
            "REM COMMENT second one\nREM REPLAYGAIN_ALBUM_GAIN -6.54 dB\nCATALOG 0000000000000\n"
            "TITLE \"Disc\"\nFILE \"CDImage.wav\" WAVE\n"
            "  TRACK 01 AUDIO\n    TITLE \"One\"\n    SONGWRITER \"Writer\"\n"
            "    ISRC USAB19900001\n    REM REPLAYGAIN_TRACK_GAIN -3.00 dB\n    INDEX 01 00:00:00\n"
            "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 01 00:00:15\n");
  // The lines are left in metaflac's order, so the lists below also fix the order in which the
  // tags are written.
  auto tagsOf = [](const std::string& flac) {
    return LinesOf(RunShell("metaflac --export-tags-to=- " + ShellQuote(flac)).out);
  };
  auto listOf = [](const std::string& flac) {
    return RunShell("metaflac --list " + ShellQuote(flac)).out;
  };
  // The list expected below has the sheet's fields first, then those that only the image's tag
  // supplies (ARTIST, DATE), then ENCODER. The sheet wins where both speak: the tag's track "5/9"
  // gives way to number 1 of 2. Repeated REM COMMENT lines and the two artists stay separate
  // entries.
  ASSERT_EQ(RunApehost({"split", sheet, "-o", dir.File("t"), "-q"}).code, 0);
  EXPECT_EQ(
      tagsOf(dir.File("t/01 - One.flac")),
      (std::vector<std::string>{
          "TITLE=One", "ALBUM=Disc", "TRACKNUMBER=1", "TRACKTOTAL=2", "DISCNUMBER=2", "DISCTOTAL=3",
          "COMPOSER=Writer", "GENRE=Rock", "COMMENT=first", "COMMENT=second one",
          "ISRC=USAB19900001", "REPLAYGAIN_TRACK_GAIN=-3.00 dB", "REPLAYGAIN_ALBUM_GAIN=-6.54 dB",
          "ARTIST=A1", "ARTIST=A2", "DATE=1999", "ENCODER=" + std::string(kEncoderName)}));
  // The cover is checked on the second track, so it must have been written beyond the first file.
  // Its length of 23 is the picture alone: the 10 bytes of "front.jpg" and its NUL are gone.
  const std::string listed = listOf(dir.File("t/02 - Two.flac"));
  EXPECT_NE(listed.find("vendor string: apehost "), std::string::npos) << listed;
  EXPECT_NE(listed.find("type: 3 (Cover (front))"), std::string::npos) << listed;
  EXPECT_NE(listed.find("MIME type: image/jpeg"), std::string::npos) << listed;
  EXPECT_NE(listed.find("width: 2"), std::string::npos) << listed;
  EXPECT_NE(listed.find("height: 3"), std::string::npos) << listed;
  EXPECT_NE(listed.find("data length: 23"), std::string::npos) << listed;
  // Has the reference decoder read the file, so a picture block of wrong length that metaflac
  // still lists would show up here.
  EXPECT_EQ(RunShell("flac -t -s " + ShellQuote(dir.File("t/02 - Two.flac"))).code, 0);

  // No picture when asked; a picture beside the sheet when the tag has none.
  ASSERT_EQ(RunApehost({"split", sheet, "-o", dir.File("n"), "-q", "--no-cover"}).code, 0);
  EXPECT_EQ(listOf(dir.File("n/01 - One.flac")).find("PICTURE"), std::string::npos);
  // The image is written again without its tag, so the cover found next can only be the one in the
  // folder.
  dir.Write("CDImage.ape", clip.ape);
  // The PNG signature followed by zeros: enough for the file to be recognised, with no picture
  // that could be decoded.
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(32, '\0');
  WriteFile(dir.File("folder.png"), png);
  ASSERT_EQ(RunApehost({"split", sheet, "-o", dir.File("p"), "-q"}).code, 0);
  EXPECT_NE(listOf(dir.File("p/01 - One.flac")).find("MIME type: image/png"), std::string::npos);

  // decode carries the image's tags: as Vorbis comments, and into a WAV.
  dir.Write("tagged.ape", WithTag(clip.ape, {{"Title", "Whole"}, {"Track", "5/9"}}));
  // The one item "5/9" becomes two comments, TRACKNUMBER=5 and TRACKTOTAL=9, in the output.
  ASSERT_EQ(RunApehost({"decode", dir.File("tagged.ape"), "-o", dir.File("w.flac"), "-q"}).code, 0);
  EXPECT_EQ(tagsOf(dir.File("w.flac")),
            (std::vector<std::string>{"TITLE=Whole", "TRACKNUMBER=5", "TRACKTOTAL=9",
                                      "ENCODER=" + std::string(kEncoderName)}));
  ASSERT_EQ(RunApehost({"decode", dir.File("tagged.ape"), "-o", dir.File("w.wav"), "-q"}).code, 0);
  std::string error;
  const std::unique_ptr<PcmReader> wav = PcmReader::Open(dir.File("w.wav"), "", nullptr, &error);
  ASSERT_TRUE(wav) << error;
  bool titled = false;
  // The reader gives the key in lower case, although the tag item was called "Title".
  for (const auto& [key, value] : wav->Tags().tags)
    titled = titled || (key == "title" && value == "Whole");
  EXPECT_TRUE(titled);

  // Tag text in a legacy code page, read as the user says.
  dir.Write("legacy.ape", WithTag(clip.ape, {{"Title", "\xCA\xE8\xED\xEE"}}));
  // The title's four bytes are windows-1251 text and not valid UTF-8. With the charset given they
  // must come out as the UTF-8 text expected below.
  ASSERT_EQ(RunApehost({"decode", dir.File("legacy.ape"), "-o", dir.File("l.flac"), "-q",
                        "--tag-charset", "windows-1251"})
                .code,
            0);
  EXPECT_EQ(tagsOf(dir.File("l.flac")).front(), "TITLE=Кино");

  // encode keeps a FLAC source's tags and front cover.
  ASSERT_EQ(
      RunApehost({"encode", dir.File("t/01 - One.flac"), "-o", dir.File("back.ape"), "-q"}).code,
      0);
  // The way back: the FLAC's TRACKNUMBER=1 and TRACKTOTAL=2 are joined again into the single APE
  // item "1/2".
  const Outcome info = RunApehost({"info", "--json", dir.File("back.ape")});
  const Json tags = Json::parse(info.out)["tags"];
  EXPECT_EQ(tags["Track"], "1/2") << tags.dump();
  EXPECT_EQ(tags["Title"], "One");
  // The cover is looked for by the start of its key, so the test does not depend on what the
  // listing may put after the name.
  bool cover = false;
  for (const auto& [key, value] : tags.items())
    cover = cover || key.rfind("Cover Art (Front)", 0) == 0;
  EXPECT_TRUE(cover) << tags.dump();
}

// The formats beyond the PCM ones, through FFmpeg's encoders: each holds its
// codec, the tags and the cover; the lossless ones the very samples.
TEST(ApehostCollections, LossyAndOtherCodedFormats) {
  if (RunShell("command -v ffprobe >/dev/null && command -v ffmpeg >/dev/null").code != 0)
    GTEST_SKIP() << "no ffprobe";
  ape::test::TempDir dir;
  // One second of sound. Track 1 ends at frame 30, which is 30 * 44100 / 75 = 17640 blocks.
  const Clip clip = MakeClip({44100, 16, 2}, 44100);
  dir.Write("CDImage.ape",
            WithTag(clip.ape, {{"Cover Art (Front)", "f.jpg" + std::string(1, '\0') + kJpeg, 2}}));
  const std::string sheet = dir.File("disc.cue");
  WriteFile(
      sheet,
      "FILE \"CDImage.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
      "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 01 00:00:30\n");
  // m4a and alac both produce "01 - One.m4a", so the file name does not tell them apart; the codec
  // reported by ffprobe does.
  const struct {
    const char* format;
    const char* file;
    const char* codec;
    bool lossy;
  } cases[] = {
      {"opus", "01 - One.opus", "opus", true}, {"mp3", "01 - One.mp3", "mp3", true},
      {"m4a", "01 - One.m4a", "aac", true},    {"ogg", "01 - One.ogg", "vorbis", true},
      {"alac", "01 - One.m4a", "alac", false}, {"wv", "01 - One.wv", "wavpack", false},
  };
  for (const auto& c : cases) {
    const std::string out = dir.File(std::string("out-") + c.format);
    const Outcome run = RunApehost({"split", sheet, "-o", out, "--format", c.format});
    ASSERT_EQ(run.code, 0) << c.format << "\n" << run.err;
    // The notice about lossy formats must appear for the lossy ones and be absent for the others.
    // The run is without -q so that it can be printed.
    EXPECT_EQ(run.out.find("a lossy format") != std::string::npos, c.lossy) << run.out;
    const std::string file = out + "/" + c.file;
    // The title is asked for on the streams and on the container, because Ogg files keep their
    // comments with the stream. The test then looks for "=One" without caring which of the two
    // gave it.
    const Outcome probe = RunShell(
        "ffprobe -v error -show_entries stream=codec_name:stream_tags=title:format_tags=title "
        "-of default=nw=1 " +
        ShellQuote(file));
    EXPECT_NE(probe.out.find("codec_name=" + std::string(c.codec)), std::string::npos)
        << c.format << ": " << probe.out;
    EXPECT_NE(probe.out.find("=One"), std::string::npos) << c.format << ": " << probe.out;
    // The cover: a picture stream (MP3, MP4) or METADATA_BLOCK_PICTURE (Ogg);
    // WavPack holds none.
    EXPECT_EQ(probe.out.find("codec_name=mjpeg") != std::string::npos,
              std::string(c.format) != "wv")
        << c.format << ": " << probe.out;
    // "-map 0:a" keeps the cover's picture stream out of the output. The raw 16-bit little-endian
    // samples then have the clip's own layout and must match it byte for byte.
    if (!c.lossy) {
      const Outcome pcm =
          RunShell("ffmpeg -v error -i " + ShellQuote(file) + " -map 0:a -f s16le -");
      const std::vector<uint8_t> expected = clip.Slice(0, 30 * 44100 / 75);
      EXPECT_TRUE(std::vector<uint8_t>(pcm.out.begin(), pcm.out.end()) == expected) << c.format;
    }
  }
  // Both ends of the level option: 0 is accepted, while 9 is refused as a bad argument with exit
  // code 2.
  const Outcome level =
      RunApehost({"split", sheet, "-o", dir.File("l"), "--flac-level", "0", "-q"});
  EXPECT_EQ(level.code, 0) << level.err;
  EXPECT_EQ(RunApehost({"split", sheet, "-o", dir.File("l"), "--flac-level", "9"}).code, 2);
}

// A 997 Hz tone at 0.1 of full scale on both channels is -20 LUFS (+2 dB
// to -18 LUFS), at 0.05 -26 LUFS; the album of both is their mean power.
TEST(ApehostCollections, ReplayGainOfTracksAndAlbum) {
  // The tone drops from 0.1 to 0.05 after 5 seconds, exactly at track 2's INDEX 01 00:05:00, so
  // each track has one steady level.
  if (RunShell("command -v metaflac >/dev/null").code != 0) GTEST_SKIP() << "no metaflac";
  ape::test::TempDir dir;
  constexpr int32_t kRate = 48000;
  std::vector<uint8_t> pcm;
  for (int32_t n = 0; n < 10 * kRate; ++n) {
    const double level = n < 5 * kRate ? 0.1 : 0.05;
    const auto v = static_cast<int16_t>(
        std::lround(32767 * level * std::sin(2 * 3.14159265358979 * 997 * n / kRate)));
    // The same sample goes to both channels, low byte first, as 16-bit PCM for a WAV is laid out.
    for (int c = 0; c < 2; ++c) {
      pcm.push_back(static_cast<uint8_t>(v & 0xFF));
      pcm.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
  }
  std::string error;
  std::unique_ptr<PcmWriter> wav =
      PcmWriter::Open(dir.File("tone.wav"), "wav", {kRate, 2, 16}, Metadata{}, &error);
  ASSERT_TRUE(wav && wav->Write(pcm.data(), pcm.size(), &error) && wav->Close(&error)) << error;
  ASSERT_EQ(RunApehost({"encode", dir.File("tone.wav"), "-o", dir.File("tone.ape"), "-q"}).code, 0);
  WriteFile(dir.File("tone.cue"),
            "FILE \"tone.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
            "  TRACK 02 AUDIO\n    INDEX 01 00:05:00\n");
  const Outcome run =
      RunApehost({"split", dir.File("tone.cue"), "-o", dir.File("g"), "--replaygain", "-q"});
  ASSERT_EQ(run.code, 0) << run.err;
  // metaflac prints NAME=value, and this returns what follows the first '=', or an empty string
  // when the tag is missing. The value keeps its " dB" and line end, which std::stod ignores after
  // the number.
  auto field = [&](const std::string& file, const std::string& name) {
    const Outcome tags = RunShell("metaflac --show-tag=" + name + " " + ShellQuote(file));
    const size_t eq = tags.out.find('=');
    return eq == std::string::npos ? std::string() : tags.out.substr(eq + 1);
  };
  const std::string one = dir.File("g/01 - Track 01.flac");
  const std::string two = dir.File("g/02 - Track 02.flac");
  // Half the amplitude is 6.02 dB quieter, hence 2 + 6.02 = 8.02 for track 2. For the album the
  // mean power is (0.01 + 0.0025) / 2 = 0.00625, which is 2.04 dB below the 0.01 of track 1, hence
  // 4.04. Averaging the two gains would give 5.01 instead.
  EXPECT_NEAR(std::stod(field(one, "REPLAYGAIN_TRACK_GAIN")), 2.0, 0.05);
  EXPECT_NEAR(std::stod(field(two, "REPLAYGAIN_TRACK_GAIN")), 8.02, 0.05);
  EXPECT_NEAR(std::stod(field(two, "REPLAYGAIN_ALBUM_GAIN")), 4.04, 0.1);
  // Compared as text, as the album's gain is one value written to both files. The album peak read
  // from track 2 below is likewise 0.1, the peak of the louder track 1.
  EXPECT_EQ(field(one, "REPLAYGAIN_ALBUM_GAIN"), field(two, "REPLAYGAIN_ALBUM_GAIN"));
  EXPECT_NEAR(std::stod(field(one, "REPLAYGAIN_TRACK_PEAK")), 0.1, 0.001);
  EXPECT_NEAR(std::stod(field(two, "REPLAYGAIN_ALBUM_PEAK")), 0.1, 0.001);
  EXPECT_NE(field(one, "REPLAYGAIN_TRACK_GAIN").find(" dB"), std::string::npos);
}

// The gains written are those the ecosystem measures: FFmpeg's ebur128
// filter on each track file agrees within 0.1 dB, at rates other than 48 kHz
// and in mono too.
TEST(ApehostCollections, ReplayGainAgreesWithFfmpegsEbur128) {
  if (RunShell("command -v metaflac >/dev/null && command -v ffmpeg >/dev/null").code != 0)
    GTEST_SKIP() << "no metaflac or ffmpeg";
  // The two formats also differ in sample width, two and three bytes, so the scaling below has to
  // work for both.
  for (const ape::enc::PcmFormat format :
       {ape::enc::PcmFormat{44100, 16, 2}, ape::enc::PcmFormat{96000, 24, 1}}) {
    SCOPED_TRACE(std::to_string(format.sampleRate) + " Hz");
    ape::test::TempDir dir;
    const Clip clip = MakeClip(format, 9 * format.sampleRate);
    // The second track a good deal quieter, so that the two differ.
    std::vector<uint8_t> pcm = clip.pcm;
    const size_t width = static_cast<size_t>(format.bitsPerSample / 8);
    // Starts halfway through, rounded down to a whole sample so that a multi-byte value is not
    // cut. That is 4.5 s, a moment after track 2's start at 4 s and 37 frames, about 4.493 s, so
    // some 7 ms of track 2 keep the full level.
    for (size_t at = pcm.size() / 2 / width * width; at + width <= pcm.size(); at += width) {
      int32_t v = 0;
      // Puts the little-endian bytes together. The sum has no sign yet: a 24-bit -1 reads as
      // 16777215.
      for (size_t b = 0; b < width; ++b) v |= static_cast<int32_t>(pcm[at + b]) << (8 * b);
      // Moves the sample's top bit up to the sign bit of the int32_t and back down, which spreads
      // the sign: by 8 bits for 24-bit samples and 16 for 16-bit ones. Without it negative samples
      // would be divided as large positive numbers.
      v = (v << (32 - 8 * static_cast<int>(width))) >> (32 - 8 * static_cast<int>(width));
      // A fifth of the amplitude is about 14 dB quieter, far beyond the tolerance of 0.1 dB, so
      // gains swapped between the tracks would be noticed.
      v /= 5;
      for (size_t b = 0; b < width; ++b) pcm[at + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    std::string error;
    // The fields are passed one by one because this format lists channels before bits, the other
    // way round from PcmFormat.
    std::unique_ptr<PcmWriter> wav = PcmWriter::Open(
        dir.File("a.wav"), "wav", {format.sampleRate, format.channels, format.bitsPerSample},
        Metadata{}, &error);
    ASSERT_TRUE(wav && wav->Write(pcm.data(), pcm.size(), &error) && wav->Close(&error)) << error;
    ASSERT_EQ(RunApehost({"encode", dir.File("a.wav"), "-o", dir.File("a.ape"), "-q"}).code, 0);
    WriteFile(dir.File("a.cue"),
              "FILE \"a.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
              "  TRACK 02 AUDIO\n    INDEX 01 00:04:37\n");
    const Outcome run =
        RunApehost({"split", dir.File("a.cue"), "-o", dir.File("g"), "--replaygain", "-q"});
    ASSERT_EQ(run.code, 0) << run.err;
    for (const char* name : {"g/01 - Track 01.flac", "g/02 - Track 02.flac"}) {
      SCOPED_TRACE(name);
      const std::string file = ShellQuote(dir.File(name));
      const Outcome tag = RunShell("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + file);
      const size_t eq = tag.out.find('=');
      ASSERT_NE(eq, std::string::npos) << tag.out;
      // Turns the gain back into a loudness: the reference is -18 LUFS, so a gain of +3.1 dB means
      // the track was measured at -21.1 LUFS.
      const double ours = -18.0 - std::stod(tag.out.substr(eq + 1));
      // FFmpeg logs to standard error, so 2>&1 brings the filter's report into the output read
      // here. The null output format decodes the track without writing a file.
      const Outcome measured =
          RunShell("ffmpeg -nostats -i " + file + " -af ebur128 -f null - 2>&1");
      // The summary's "Integrated loudness:" block, then "I: -21.1 LUFS".
      const size_t summary = measured.out.find("Integrated loudness:");
      // The filter also logs "I:" values while it runs, so the search begins at the summary to get
      // the final one. If the summary is missing, the search starts at npos and finds nothing, and
      // the assertion below catches both cases.
      const size_t i = measured.out.find("I:", summary);
      ASSERT_NE(i, std::string::npos) << measured.out;
      EXPECT_NEAR(ours, std::stod(measured.out.substr(i + 2)), 0.1);
    }
  }
}

}  // namespace
}  // namespace apehost::test
