// Writing APE files for the commands that make them (encode, demo): 16-bit
// PCM at the level the plugin's "ape" output format carries goes through
// that format, as any host would write it; every other width and level goes
// straight to our compressor core, which stores it exactly; the finished
// file takes the tag ApeTag.h builds. Reading the PCM, and what the
// output format and the compressor do with it, are left to others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/apehost/ApeTag.h"
#include "host/apehost/PcmFormat.h"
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

  // What writes the stream: the plugin's output format or the compressor.
  struct Backend {
    explicit Backend(const SafeOutput& output) : output_(output) {}
    virtual ~Backend() = default;
    virtual bool Write(const uint8_t* pcm, size_t bytes, std::string* error) = 0;
    // Completes the stream; the tag is appended by the caller or here.
    virtual bool Finish(const std::vector<uint8_t>& tag, bool* tagWritten, std::string* error) = 0;

   protected:
    // Where the bytes go, for the wording of a failed write.
    const SafeOutput& output_;
  };

 private:
  ApeFileWriter() = default;

  ApeRoute route_ = ApeRoute::Compressor;
  SafeOutput output_;  // declared first: outlives the backend writing to it
  std::unique_ptr<Backend> backend_;
};

}  // namespace apehost
