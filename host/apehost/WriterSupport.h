// Small pieces shared by the commands that write files (encode, split, demo,
// decode): the overwrite rule, the thread count for -j 0, running jobs on a
// few threads, checking an APE file against its source, and the wording of
// lengths and sizes. The commands themselves live in their own files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/apehost/PcmIo.h"

namespace apehost {

// FFmpeg says nothing on standard error: our own messages name the problem.
void SilenceFfmpegLog();

// Threads for -j 0 (or none given): the cores the system reports.
int DefaultThreads();

// Runs job(0) .. job(count - 1) on up to threads threads (the caller's
// included), each index once, in rising order of start. When a job throws,
// no further job starts and the first exception is thrown here.
void RunJobs(size_t count, int threads, const std::function<void(size_t)>& job);

// False with a message when writing path would replace a file (or a link's
// target) and overwriting was not allowed; devices and FIFOs need no -y.
bool MayWrite(const std::string& path, bool overwrite, std::string* error);
// True when both name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

struct ApeCheck {
  bool ok = false;
  int64_t blocks = 0;  // blocks compared
  std::string problem;
};

// Decodes the APE file at path with the decoder library and compares it,
// block for block, with the PCM that reference hands out chunk by chunk
// (appending to its vector; false at the end). The problem names no path:
// path may be a temporary name, and the caller names the destination.
ApeCheck CheckApeAgainst(const std::string& path, const PcmSpec& spec,
                         const std::function<bool(std::vector<uint8_t>*, std::string*)>& reference);

// The time of blocks at rate, as every command shows times ("3:25.400");
// "12.3 MB" for bytes.
std::string FormatLength(int64_t blocks, int32_t rate);
std::string FormatBytes(uint64_t bytes);
// "16-bit stereo 44100 Hz".
std::string DescribeSpec(const PcmSpec& spec);

}  // namespace apehost
