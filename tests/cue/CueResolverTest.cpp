// From a FILE line to the file on disk: the name as written first, then the
// fallbacks sheets need (another extension, a folder that is not there, the
// sheet's own name, another case), and a clear refusal when nothing fits.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cue/CueResolver.h"
#include "tests/support/TempDir.h"

namespace ape::cue {
namespace {

TEST(CueResolver, FindsTheImageAsWrittenThenByTheFallbacks) {
  test::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  std::filesystem::create_directory(dir.File("sub"));
  for (const char* name : {"disc.ape", "disc.flac", "sub/inner.wav", "Other.APE", "album.ape"}) {
    dir.Write(name, {1});
  }
  const std::string sheet = dir.File("album.cue");
  struct Case {
    const char* fileName;
    bool oneFile;
    const char* found;  // relative to dir; "" when none
  };
  const Case cases[] = {
      {"disc.flac", true, "disc.flac"},           // as written wins over disc.ape
      {"disc.wav", true, "disc.ape"},             // another extension
      {"sub\\inner.wav", true, "sub/inner.wav"},  // Windows separators
      {"C:\\Rips\\disc.wav", true, "disc.ape"},   // a folder that is not there
      {"gone.wav", true, "album.ape"},            // the sheet's own name
      {"gone.wav", false, ""},                    // ... for one-file sheets only
      {"OTHER.wav", false, "Other.APE"},          // another case
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    std::string error;
    const std::string found = FindCueAudio(sheet, c.fileName, c.oneFile, &error);
    if (*c.found == '\0') {
      EXPECT_EQ(found, "");
      EXPECT_NE(error.find("which is not there"), std::string::npos) << error;
    } else {
      EXPECT_EQ(found, dir.File(c.found)) << error;
    }
  }
  // An absolute name stands alone; a sheet without a folder looks beside itself.
  EXPECT_EQ(CueAudioPathAsWritten(sheet, dir.File("disc.ape")), dir.File("disc.ape"));
  EXPECT_EQ(CueAudioPathAsWritten("album.cue", "sub\\x.ape"), "sub/x.ape");
}

TEST(CueResolver, TypesAndTrackParameters) {
  EXPECT_TRUE(PlaysAsApe(CueAudioTypeOf("wave")));
  EXPECT_TRUE(PlaysAsApe(CueAudioTypeOf("APE")));
  for (const char* other : {"ape", "FLAC", "MP3", "AIFF", ""}) {
    EXPECT_FALSE(PlaysAsApe(CueAudioTypeOf(other))) << other;
  }
  EXPECT_EQ(CueTrackParameter("03"), 3);
  EXPECT_EQ(CueTrackParameter("3a"), 30);
  EXPECT_EQ(CueTrackParameter(nullptr), 0);
  EXPECT_EQ(CueTrackParameter("99999999999999999999"), INT32_MAX);
  EXPECT_TRUE(CueTrackInRange(2, 2));
  EXPECT_FALSE(CueTrackInRange(3, 2));
  EXPECT_FALSE(CueTrackInRange(-1, 2));
}

}  // namespace
}  // namespace ape::cue
