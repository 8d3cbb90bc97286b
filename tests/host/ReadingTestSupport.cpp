// Test-side helpers for the reading commands.
#include "tests/host/ReadingTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavutil/log.h>
}

#include "decoder/container/ApeSource.h"
#include "tests/current/DecoderTestSupport.h"
#include "tests/support/MemoryStreamIo.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace apehost::test {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string ApehostPath() {
  const char* build = std::getenv("APE_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/host/apehost/apehost";
}

Outcome RunApehost(const std::vector<std::string>& arguments) {
  ape::test::TempDir dir;
  const std::string out = dir.File("out"), err = dir.File("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = ApehostPath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome outcome;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = Slurp(out);
  outcome.err = Slurp(err);
  return outcome;
}

Outcome RunShell(const std::string& command) {
  ape::test::TempDir dir;
  const std::string out = dir.File("out"), err = dir.File("err");
  const std::string line =
      "(" + command + ") >" + ShellQuote(out) + " 2>" + ShellQuote(err) + " </dev/null";
  const int status = std::system(line.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<uint8_t> Clip::Slice(int64_t first, int64_t last) const {
  const auto align = static_cast<size_t>(BlockAlign());
  return {pcm.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(first) * align),
          pcm.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(last) * align)};
}

Clip MakeClip(const ape::enc::PcmFormat& format, int32_t blocks, int32_t level,
              int32_t blocksPerFrame, uint32_t seed) {
  Clip clip;
  clip.format = format;
  clip.blocksPerFrame = blocksPerFrame;
  clip.pcm = ape::test::MakePcm(format, blocks, ape::test::Content::Music, seed);
  ape::enc::EncodeOptions options;
  options.level = level;
  options.blocksPerFrame = blocksPerFrame;
  EXPECT_EQ(ape::enc::EncodeToMemory(format, clip.pcm.data(), clip.pcm.size(), options, &clip.ape),
            ape::ErrorCode::Ok);
  return clip;
}

void DamageFrame(std::vector<uint8_t>* ape, int32_t frame) {
  ape::test::MemoryStreamIo io(*ape);
  ape::ErrorCode made = ape::ErrorCode::Ok;
  ape::ApeSource source(&made, &io);
  ASSERT_EQ(made, ape::ErrorCode::Ok);
  const auto begin = static_cast<size_t>(source.GetInfo(ape::InfoKey::SeekByte, frame));
  const auto bytes = static_cast<size_t>(source.GetInfo(ape::InfoKey::FrameBytes, frame));
  ASSERT_GT(bytes, 64u);
  for (size_t i = begin + bytes / 2; i < begin + bytes / 2 + 16; ++i) (*ape)[i] ^= 0x5A;
}

ReadBack ReadPcmFile(const std::string& path) {
  ReadBack back;
  // A WAV from a pipe has no sizes in its header; FFmpeg says so at length.
  av_log_set_level(AV_LOG_QUIET);
  std::unique_ptr<PcmReader> reader = PcmReader::Open(path, "", nullptr, &back.error);
  if (!reader) return back;
  bool finished = false;
  while (!finished) {
    if (!reader->Read(back.pcm, 1 << 16, &finished, &back.error)) return back;
  }
  back.spec = reader->Spec();
  return back;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  const std::string bytes = Slurp(path);
  return {bytes.begin(), bytes.end()};
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace apehost::test
