// Internal settings of the "ape" output format that tests need; not part of
// the module's interface and not a user setting.
#pragma once

namespace ape::plugin {

// The compressor library's file name, looked for beside the module first and
// then on the library search path.
constexpr const char* kCompressorLibraryName = "libapecompress.so.1";

// Loads the compressor from exactly this path from now on (null: back to the
// default search). The text is copied.
void SetCompressorLibraryPath(const char* path);

}  // namespace ape::plugin
