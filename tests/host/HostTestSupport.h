// What the tests of apehost share: the built program run as a user runs it,
// files read and written whole, PCM written and read back through FFmpeg's
// WAV and FLAC, and APE files made by our encoder and decoded by our decoder.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/apehost/PcmIo.h"
#include "tests/support/TempDir.h"

namespace apehost::test {

// How a run of apehost (or of a shell line) ended.
struct Outcome {
  int code = -1;  // exit status; -1 when it did not exit
  std::string out;
  std::string err;
  int signal = 0;     // the signal that ended it
  bool hung = false;  // killed for running past its limit
  // The ending and the start of the messages, for a failure's report.
  std::string Describe() const;
};

// The apehost of this build ($APE_BUILD_DIR/host/apehost/apehost).
std::string ApehostPath();

struct ChildOptions {
  std::string cwd;                  // empty: this process's
  rlim_t memory = 0;                // address-space limit; 0: none
  rlim_t fileSize = RLIM_INFINITY;  // file-size limit, with SIGXFSZ ignored
};

// apehost started with these arguments (no shell), standard input empty,
// its output and messages kept, SIGINT and SIGTERM at their defaults. Killed
// when it goes away unwaited for, so a failed assertion leaves no process.
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int number) const;
  pid_t Pid() const { return pid_; }
  // A zero limit waits as long as it takes; past a limit the run is killed.
  Outcome Wait(std::chrono::milliseconds limit = {});

 private:
  ape::test::TempDir scratch_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

// Runs apehost to its end (killed as hung after ten minutes).
Outcome RunApehost(const std::vector<std::string>& arguments);
// Runs a shell command line, standard input empty; for pipes and terminals.
Outcome RunShell(const std::string& command);
std::string ShellQuote(const std::string& text);

std::string Slurp(const std::string& path);
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
size_t Count(const std::string& text, const std::string& part);

// Hidden files below folder (a writer's temporary files), full paths.
std::vector<std::string> HiddenFiles(const std::filesystem::path& folder);
// Polls folder for a hidden file whose name starts with "." + prefix; false
// after 20 s.
bool WaitForTemporary(const std::filesystem::path& folder, const std::string& prefix = "");
// Polls until process pid has read file at least up to offset (a descriptor
// of it is there or further); false after 20 s or when the process is gone.
bool WaitForReading(pid_t pid, const std::string& file, int64_t offset);

// A mount namespace of this process's own, made once, where mounts do not
// reach the machine; false unless the process may make one (root).
bool OwnMountNamespace();

// Two channels of 16 bits: a tone with some noise, so that FLAC and APE have
// work to do on it.
std::vector<uint8_t> TonePcm(int32_t blocks, uint32_t seed);
// TonePcm's audio at 44.1 kHz as an APE file of level 1000 from our encoder
// (0 blocks per frame: the encoder's choice).
std::vector<uint8_t> EncodeTone(const std::vector<uint8_t>& pcm, int32_t blocksPerFrame = 0);

// A PCM file written through FFmpeg (format as apehost names it); fails the
// test when it cannot be.
void WritePcmFile(const std::string& path, const std::string& format, const PcmSpec& spec,
                  const std::vector<uint8_t>& pcm, const Metadata& tags = {},
                  const EncodeSettings* settings = nullptr);

// A PCM file read back through FFmpeg; empty spec (rate 0) on failure.
struct ReadBack {
  PcmSpec spec;
  std::vector<uint8_t> pcm;
  std::string error;
  std::map<std::string, std::string> tags;  // FFmpeg's names, lower-cased
};
ReadBack ReadPcmFile(const std::string& path);

// An APE file decoded by our decoder library, with its APE tag.
struct DecodedFile {
  PcmSpec spec;
  std::vector<uint8_t> pcm;
  std::map<std::string, std::string> tags;  // names lower-cased
  bool ok = false;                          // opened and decoded to the end
};
DecodedFile DecodeApeFile(const std::string& path);

}  // namespace apehost::test
