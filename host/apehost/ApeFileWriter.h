// Writing APE files for the commands that make them (encode, demo): 16-bit
// PCM at the level the plugin's "ape" output format carries goes through
// that format, as any host would write it; every other width and level goes
// straight to our compressor core, which stores it exactly. Also builds the
// APEv2 tag appended to the finished file. Reading the PCM, and what the
// output format and the compressor do with it, are left to others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/apehost/PcmIo.h"
#include "host/apehost/SafeOutput.h"

namespace apehost {

// The level the plugin's output format hands its compressor; the format has
// no way to be told another.
constexpr int kPluginLevel = 3000;

enum class ApeRoute { PluginFormat, Compressor };

// The route a file of this width and level takes. threads: frames compressed
// at once as the user asked (0: one per core), or -1 when nothing was asked;
// the output format cannot be told, so an explicit count takes the
// compressor route (the file is the same either way).
ApeRoute RouteFor(const PcmSpec& spec, int level, int threads = -1);
const char* RouteName(ApeRoute route);

// An APEv2 tag (32-byte header, items, 32-byte footer) holding the tags whose
// keys have an APE name; values must be UTF-8 (others are converted).
// Empty when nothing is left to store.
// A track or disc number and its total in separate fields ("track" and
// TRACKTOTAL, as Vorbis comments hold them) become one ("3/12"). A cover
// becomes the binary item "Cover Art (Front)".
std::vector<uint8_t> BuildApeTag(const Metadata& metadata, const CoverArt* cover = nullptr);

// Text for a tag or a file name: UTF-8 as it is; other bytes are taken for a
// legacy code page and converted; what stays undecodable becomes U+FFFD.
std::string CleanTagText(const std::string& text);

class ApeFileWriter {
 public:
  // Writes to a temporary file beside path (SafeOutput), which Commit
  // renames to path; until then path is untouched. The plugin route needs the plugin module
  // loaded and opened. threads as for RouteFor. expectedBlocks: the length
  // when known (else -1), so that the compressor can reserve its seek table.
  static std::unique_ptr<ApeFileWriter> Open(const std::string& path, const PcmSpec& spec,
                                             int level, int threads, int64_t expectedBlocks,
                                             std::string* error);
  // Removes the temporary file unless Commit succeeded.
  ~ApeFileWriter();
  ApeFileWriter(const ApeFileWriter&) = delete;
  ApeFileWriter& operator=(const ApeFileWriter&) = delete;

  // Interleaved little-endian PCM in the given format (8-bit unsigned); any length.
  bool Write(const uint8_t* pcm, size_t bytes, std::string* error);
  // Completes the stream and appends tag (may be empty); the file is then
  // whole at WrittenPath() but not yet at its name.
  bool Complete(const std::vector<uint8_t>& tag, std::string* error);
  const std::string& WrittenPath() const { return output_.WritePath(); }
  // Moves the completed file to its name.
  bool Commit(std::string* error);
  // Complete, then Commit.
  bool Finish(const std::vector<uint8_t>& tag, std::string* error);

  ApeRoute Route() const { return route_; }

  struct Backend;

 private:
  ApeFileWriter() = default;

  ApeRoute route_ = ApeRoute::Compressor;
  SafeOutput output_;  // declared first: outlives the backend writing to it
  std::unique_ptr<Backend> backend_;
};

}  // namespace apehost
