#include "tests/support/SharedMaterial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ape::test {

std::filesystem::path RealSheetsOrSkip() {
  const std::string shared = APE_SHARED_DIR;
  const std::filesystem::path folder = std::filesystem::path(shared) / "cue-real";
  if (!shared.empty() && std::filesystem::is_directory(folder)) return folder;
  // CI fails only when configure found the folder and the sheets have gone
  // since. Finding nothing is no fault of the tree: a clean clone may lie
  // where the search cannot see the shared folder, so that skips, loudly.
  const char* ci = std::getenv("CI");
  if (!shared.empty() && ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << "the real-world sheets folder " << folder.string()
                  << " is missing; set APE_SHARED_DIR";
    return {};
  }
  const std::string why =
      shared.empty()
          ? "NOT TESTED: configure found no shared folder beside the checkout or its "
            "origin; set APE_SHARED_DIR to the folder holding cue-real/ and configure "
            "again"
          : "the real-world sheets folder " + folder.string() + " is missing; set APE_SHARED_DIR";
  [&why] { GTEST_SKIP() << why; }();
  return {};
}

}  // namespace ape::test
