// The team's shared material beside the checkout (../shared), as configure
// found it (APE_SHARED_DIR): the real-world cue sheets are read in place.
#pragma once

#include <filesystem>

namespace ape::test {

// The folder of real-world cue sheets; empty once the test has been marked
// skipped (or, under CI, failed) with the reason. The caller returns then.
std::filesystem::path RealSheetsOrSkip();

}  // namespace ape::test
