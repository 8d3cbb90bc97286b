// `apehost info` end to end: the JSON facts against what the header holds,
// tag text and binary items, old ID3v1 text as UTF-8, files that cannot be
// read among good ones, cue sheets at their image's rate, and --verify.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "decoder/container/ApeSource.h"
#include "tests/host/ReadingTestSupport.h"
#include "tests/support/MemoryStreamIo.h"
#include "tests/support/StreamWriter.h"
#include "tests/support/TempDir.h"

namespace apehost::test {
namespace {

using Json = nlohmann::ordered_json;
using ape::test::ByteWriter;

// Builds small APE files and cue sheets in a temporary folder, runs the built apehost on them as a
// child process, and checks its exit status, its JSON and parts of its table. Where a test adds
// tags, clip bytes and tags go through one ByteWriter, so the order of the calls is the layout of
// the file. Json is the ordered kind, so comparing whole objects also checks the order of their
// keys. The tests share no state: each has its own folder and input. Bytes copies by length, so
// NULs inside a tag value survive.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The file is laid out as ID3v2 tag, APE data, APE tag, so that the facts about bytes before and
// after the audio have values other than zero.
TEST(InfoCommand, JsonHoldsEveryFactUnderItsName) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({48000, 24, 2}, 30000, 3000, 4096);
  ByteWriter w;
  ape::test::WriteId3v2(w, {.bodyBytes = 100});
  w.Bytes(clip.ape);
  ape::test::WriteApeTag(w, {.items = {{"Artist", Bytes("Zo\xC3\xAB")}}, .header = true});
  const std::vector<uint8_t> file = w.Take();
  const std::string path = dir.Write("a.ape", file);

  const Outcome run = RunApehost({"info", "--json", path});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Parsing all of standard output also proves that nothing but JSON was printed there; stray text
  // would make parse throw and fail the test.
  const Json info = Json::parse(run.out);
  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  const std::vector<std::string> expectedKeys = {"file",
                                                 "fileVersion",
                                                 "compressionLevel",
                                                 "formatFlags",
                                                 "sampleRate",
                                                 "bitsPerSample",
                                                 "bytesPerSample",
                                                 "channels",
                                                 "blockAlign",
                                                 "blocksPerFrame",
                                                 "finalFrameBlocks",
                                                 "totalFrames",
                                                 "totalBlocks",
                                                 "lengthMs",
                                                 "wavHeaderBytes",
                                                 "wavDataBytes",
                                                 "wavTerminatingBytes",
                                                 "wavTotalBytes",
                                                 "apeTotalBytes",
                                                 "averageBitrate",
                                                 "decompressedBitrate",
                                                 "prefixBytes",
                                                 "seekTableElements",
                                                 "tagBytes",
                                                 "tags"};
  // Comparing vectors checks the order of the keys as well as their names, so a new, renamed or
  // moved fact has to be entered in the list above.
  EXPECT_EQ(keys, expectedKeys);

  // What we wrote, worked out by hand.
  EXPECT_EQ(info["file"], path);
  EXPECT_EQ(info["fileVersion"], 3990);
  EXPECT_EQ(info["compressionLevel"], 3000);
  EXPECT_EQ(info["sampleRate"], 48000);
  EXPECT_EQ(info["bitsPerSample"], 24);
  EXPECT_EQ(info["bytesPerSample"], 3);
  EXPECT_EQ(info["channels"], 2);
  // 2 channels of 3 bytes each; the 180000 of wavDataBytes below is 30000 blocks of these 6 bytes.
  EXPECT_EQ(info["blockAlign"], 6);
  EXPECT_EQ(info["blocksPerFrame"], 4096);
  EXPECT_EQ(info["totalFrames"], 8);  // 7 x 4096 + 1328
  EXPECT_EQ(info["finalFrameBlocks"], 30000 - 7 * 4096);
  EXPECT_EQ(info["totalBlocks"], 30000);
  EXPECT_EQ(info["lengthMs"], 625);  // 30000 / 48 kHz
  EXPECT_EQ(info["wavDataBytes"], 180000);
  // The size of the whole file, with the ID3v2 prefix and the APE tag counted in.
  EXPECT_EQ(info["apeTotalBytes"], file.size());
  // The 10-byte ID3v2 header and the 100 bytes of body asked for above.
  EXPECT_EQ(info["prefixBytes"], 110);
  // The item is 8 bytes of size and flags, 7 of "Artist" with its closing NUL, and 4 of value,
  // since the last letter takes two bytes in UTF-8. With header and footer that makes 83.
  EXPECT_EQ(info["tagBytes"], 32 + 8 + 7 + 4 + 32);  // header, item, footer
  EXPECT_EQ(info["tags"], Json({{"Artist", "Zo\xC3\xAB"}}));

  // And every fact as the library's header analysis gives it.
  ape::test::MemoryStreamIo io(file);
  ape::ErrorCode made = ape::ErrorCode::Ok;
  // The source reads through io, which is declared first and so is destroyed after it. The outcome
  // of opening comes back through made, which has to be checked before Facts() is used.
  ape::ApeSource source(&made, &io);
  ASSERT_EQ(made, ape::ErrorCode::Ok);
  const ape::SourceFacts& f = source.Facts();
  // Facts such as the average bitrate depend on how well the encoder packed the audio, so they are
  // compared with the library's own reading of the same bytes rather than with fixed numbers.
  const std::pair<const char*, int64_t> facts[] = {
      {"formatFlags", f.formatFlags},
      {"wavHeaderBytes", f.wavHeaderBytes},
      {"wavTerminatingBytes", f.wavTerminatingBytes},
      {"wavTotalBytes", f.wavTotalBytes},
      {"averageBitrate", f.averageBitrate},
      {"decompressedBitrate", f.decompressedBitrate},
      {"seekTableElements", f.seekTableElements},
  };
  for (const auto& [key, value] : facts) EXPECT_EQ(info[key].get<int64_t>(), value) << key;
}

// Covers the forms an item can take in JSON: a string for UTF-8 text, an array for text with NULs
// inside, and base64 under a key ending in "@base64" for binary items and for text that is not
// valid UTF-8. The lengths 9 and 5 are given because a plain literal would be cut at its first
// NUL.
TEST(InfoCommand, TagItemsAsTextOrBase64) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({44100, 16, 2}, 10000);
  ByteWriter w;
  w.Bytes(clip.ape);
  ape::test::WriteApeTag(
      w, {.items = {{"Title", Bytes("Caf\xC3\xA9")},
                    {"Cover Art (Front)", {0x00, 0xFF, 0x10, 0x41}, 2u},  // flagged binary
                    {"Comment", Bytes("caf\xE9")},                        // not UTF-8
                    {"Artist", Bytes(std::string("Alice\0Bob", 9))},
                    {"Genre", Bytes(std::string("Rock\0", 5))}}});
  const std::string path = dir.Write("tagged.ape", w.Take());

  const Outcome json = RunApehost({"info", "--json", path});
  ASSERT_EQ(json.code, 0) << json.err;
  // The four cover bytes 00 FF 10 41 become "AP8QQQ==". The lone E9 that ends the comment starts a
  // UTF-8 sequence that never continues, so its bytes are kept as base64. The NUL at the end of
  // "Rock" separates it from an empty second value, which is kept.
  EXPECT_EQ(Json::parse(json.out)["tags"], Json({{"Title", "Caf\xC3\xA9"},
                                                 {"Cover Art (Front)@base64", "AP8QQQ=="},
                                                 {"Comment@base64", "Y2Fm6Q=="},
                                                 {"Artist", {"Alice", "Bob"}},
                                                 {"Genre", {"Rock", ""}}}));
  // A named character set turns such an item into text.
  const Outcome named = RunApehost({"info", "--json", "--tag-charset", "ISO-8859-1", path});
  // The key loses its "@base64" suffix, and the byte E9 of ISO-8859-1 comes out as the UTF-8 pair
  // C3 A9.
  EXPECT_EQ(Json::parse(named.out)["tags"]["Comment"], "caf\xC3\xA9");

  const Outcome table = RunApehost({"info", path});
  ASSERT_EQ(table.code, 0);
  EXPECT_NE(table.out.find("    Title       Caf\xC3\xA9\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("<binary, 4 bytes>"), std::string::npos) << table.out;
}

// No character set is named on the command line, so the Latin-1 reading is the default for ID3v1.
// The album is exactly 30 bytes and fills its field with no NUL after it. Its "a" is written as
// \x61 because a hex escape would otherwise swallow the letter.
TEST(InfoCommand, ShowsOldId3v1TextAsUtf8) {
  ape::test::TempDir dir;
  const Clip clip = MakeClip({44100, 16, 2}, 10000);
  ByteWriter w;
  w.Bytes(clip.ape);
  // Latin-1 bytes, as old taggers wrote them.
  ape::test::WriteId3v1(w, {.title = "Caf\xE9 M\xFCller",
                            .artist = "Bj\xF6rk Gu\xF0mundsd\xF3ttir",
                            .album = "Chansons fran\xE7\x61ises \xE0 la cr\xE8me",
                            .year = "1999",
                            .genre = 13});
  const std::string path = dir.Write("old.ape", w.Take());

  const Outcome json = RunApehost({"info", "--json", path});
  ASSERT_EQ(json.code, 0) << json.err;
  // Held by value, because the parsed document is a temporary that is gone after this statement.
  const Json tags = Json::parse(json.out)["tags"];
  EXPECT_EQ(tags["Title"], "Caf\xC3\xA9 M\xC3\xBCller");
  EXPECT_EQ(tags["Artist"], "Bj\xC3\xB6rk Gu\xC3\xB0mundsd\xC3\xB3ttir");
  EXPECT_EQ(tags["Genre"], "Pop");
  // An ID3v1 tag has a fixed size of 128 bytes, and the file carries no other tag.
  EXPECT_EQ(Json::parse(json.out)["tagBytes"], 128);
  const Outcome table = RunApehost({"info", path});
  EXPECT_NE(table.out.find("Caf\xC3\xA9 M\xC3\xBCller"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("ID3v1"), std::string::npos) << table.out;
}

// One bad file neither stops the run nor shifts the results: entries keep the order of the
// arguments, a file named twice is listed twice, and the exit status is 1 if one of them failed.
TEST(InfoCommand, UnreadableFilesReportErrorsAfterTheOthers) {
  ape::test::TempDir dir;
  const std::string good = dir.Write("good.ape", MakeClip({44100, 16, 1}, 5000).ape);
  const std::string text = dir.Write("notes.txt", Bytes("just some text, no audio here\n"));
  const std::string missing = dir.File("missing.ape");

  const Outcome json = RunApehost({"info", "--json", good, text, missing, good});
  EXPECT_EQ(json.code, 1);
  const Json all = Json::parse(json.out);
  // Several files give an array, while the single file of the tests above gives a bare object.
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["totalBlocks"], 5000);
  EXPECT_EQ(all[1],
            Json({{"file", text}, {"error", text + " is not an APE file (no usable APE header)"}}));
  EXPECT_EQ(all[2]["file"], missing);
  EXPECT_NE(all[2]["error"].get<std::string>().find("No such file"), std::string::npos);
  EXPECT_EQ(all[3]["totalBlocks"], 5000);

  const Outcome table = RunApehost({"info", text, good});
  EXPECT_EQ(table.code, 1);
  // 5000 blocks at 44.1 kHz last 0.1133 s. The good file is shown although the bad one came before
  // it.
  EXPECT_NE(table.out.find("0:00.113 (5000 blocks)"), std::string::npos) << table.out;
  // Without --json the error goes to standard error, not into the table.
  EXPECT_NE(table.err.find("apehost: error: " + text + " is not an APE file"), std::string::npos);
}

TEST(InfoCommand, ListsACueDiscAtItsImageRate) {
  ape::test::TempDir dir;
  // The sheet names the image without a folder, so it has to be found beside the sheet.
  dir.Write("img.ape", MakeClip({48000, 16, 2}, 100000).ape);
  const std::string sheet = dir.File("disc.cue");
  WriteFile(sheet,
            "PERFORMER \"Les Caf\xE9s\"\nTITLE \"Disc\"\nFILE \"img.ape\" WAVE\n"
            "  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
            "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    PERFORMER \"Guest\"\n"
            "    INDEX 01 00:00:50\n");
  const Outcome json = RunApehost({"info", "--json", sheet});
  ASSERT_EQ(json.code, 0) << json.err;
  const Json disc = Json::parse(json.out);
  EXPECT_EQ(disc["performer"], "Les Caf\xC3\xA9s");
  EXPECT_EQ(disc["audioFile"], "img.ape");
  EXPECT_EQ(disc["sampleRate"], 48000);
  ASSERT_EQ(disc["tracks"].size(), 2u);
  // INDEX 00:00:50 is 50 of the 75 cue frames in a second. At 48 kHz a cue frame is 640 blocks, so
  // track 2 starts at block 32000; the 588 blocks of 44.1 kHz would give 29400. A track without
  // its own PERFORMER reports an empty one, not the disc's.
  EXPECT_EQ(disc["tracks"][0], Json({{"number", 1},
                                     {"title", "One"},
                                     {"performer", ""},
                                     {"start", "00:00:00"},
                                     {"length", "00:00:50"},
                                     {"startBlock", 0},
                                     {"blocks", 32000}}));
  // The last track runs to the end of the image: 68000 blocks, 106.25 cue frames.
  EXPECT_EQ(disc["tracks"][1], Json({{"number", 2},
                                     {"title", "Two"},
                                     {"performer", "Guest"},
                                     {"start", "00:00:50"},
                                     {"length", "00:01:31"},
                                     {"startBlock", 32000},
                                     {"blocks", 68000}}));
  const Outcome table = RunApehost({"info", sheet});
  EXPECT_EQ(table.code, 0);
  // The table shows times as every command does: 50 and 106 cue frames.
  EXPECT_NE(table.out.find("0:00.666  0:01.413        32000       68000  Two / Guest"),
            std::string::npos)
      << table.out;

  // Without its image the sheet is still listed, and the run fails.
  const std::string lost = dir.File("lost.cue");
  WriteFile(lost, "FILE \"gone.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
  const Outcome orphan = RunApehost({"info", "--json", lost});
  EXPECT_EQ(orphan.code, 1);
  EXPECT_EQ(Json::parse(orphan.out)["tracks"].size(), 1u);
  EXPECT_NE(Json::parse(orphan.out)["error"].get<std::string>().find("gone.ape"),
            std::string::npos);
}

// Frames are counted from 0, and the time reported is where the damaged frame starts: 0.371 s at
// 44.1 kHz is about block 16384, which fits two frames of 8192 blocks before it.
TEST(InfoCommand, VerifyNamesDamagedFrames) {
  ape::test::TempDir dir;
  Clip clip = MakeClip({44100, 16, 2}, 40000);
  const std::string sound = dir.Write("sound.ape", clip.ape);
  // Changes the clip in place, so the sound copy has to be written before this.
  DamageFrame(&clip.ape, 2);
  const std::string bad = dir.Write("bad.ape", clip.ape);

  const Outcome ok = RunApehost({"info", "--verify", "--json", sound});
  EXPECT_EQ(ok.code, 0) << ok.err;
  // With --verify the key is there even when no frame is damaged, holding an empty array.
  EXPECT_EQ(Json::parse(ok.out)["damagedFrames"], Json::array());
  const Outcome damaged = RunApehost({"info", "--verify", "--json", bad});
  // Damage has its own exit status, 3, apart from the 1 of files that cannot be read.
  EXPECT_EQ(damaged.code, 3) << damaged.err;
  EXPECT_EQ(Json::parse(damaged.out)["damagedFrames"],
            Json::parse(R"([{"frame": 2, "time": "0:00.371"}])"));
  const Outcome table = RunApehost({"info", "--verify", sound, bad});
  EXPECT_EQ(table.code, 3);
  EXPECT_NE(table.out.find("  check         OK\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("  check         1 damaged frame: 2 at 0:00.371\n"), std::string::npos)
      << table.out;
  // Without --verify nothing is decoded.
  EXPECT_EQ(RunApehost({"info", bad}).code, 0);
}

}  // namespace
}  // namespace apehost::test
