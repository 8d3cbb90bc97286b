/*
 * Runs the built program or a shell line and hands back its exit state and output, and makes and
 * reads back the audio the tests compare. Standard output and error go to files in a temporary
 * folder and are read once the process has ended. A child can be left running while a test polls
 * its folder or its read position in /proc, then signals it and waits for it. Test audio starts as
 * generated PCM, is encoded in memory, and comes back either through the host's PCM reader or
 * straight through the APE decoder.
 */
#include "tests/host/HostTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "compressor/core/ApeEncoder.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/TagReader.h"
#include "decoder/container/TextConversion.h"
#include "tests/support/Lcg32.h"

namespace apehost::test {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string Outcome::Describe() const {
  std::string text =
      hung          ? "hung (killed after its time limit)"
      : signal != 0 ? "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")"
                    : "exit " + std::to_string(code);
  if (!err.empty()) text += "; stderr: " + err.substr(0, 2000);
  return text;
}

std::string ApehostPath() {
  const char* build = std::getenv("APE_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/host/apehost/apehost";
}

Child::Child(const std::vector<std::string>& arguments, const ChildOptions& options) {
  out_ = scratch_.File("out");
  err_ = scratch_.File("err");
  std::vector<std::string> argv{ApehostPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // Done only after argv is complete, since growing the vector could move the strings and leave
  // the pointers dangling.
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  // Between fork and exec only calls that are safe in a copy of a process
  // with threads.
  pid_ = fork();
  if (pid_ == 0) {
    // _exit leaves without running the exit handlers or flushing the buffers copied from the
    // parent. Code 120 marks a failed chdir and 121 a failed execv.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(120);
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    dup2(out, 1);
    dup2(err, 2);
    // exec resets handlers but keeps ignored signals ignored, so a parent that ignores these would
    // make the child deaf to Signal().
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (options.memory > 0) {
      const rlimit limit{options.memory, options.memory};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.fileSize != RLIM_INFINITY) {
      // Ignored, this signal no longer kills the child: a write past the limit fails with EFBIG
      // and the program has to deal with it.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{options.fileSize, options.fileSize};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(pointers[0], pointers.data());
    _exit(121);
  }
}

// Wait sets pid_ to -1, so only a child nobody waited for is killed here; the waitpid keeps it
// from staying a zombie.
Child::~Child() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// The check matters: kill with -1 would reach every process the user may signal, and 0 the whole
// process group.
void Child::Signal(int number) const {
  if (pid_ > 0) kill(pid_, number);
}

// A limit of 0 waits without end; otherwise the child is polled until the deadline, then killed,
// reaped and marked as hung. A status of -1 stands for a failed fork or waitpid and leaves code
// and signal at their defaults.
Outcome Child::Wait(std::chrono::milliseconds limit) {
  Outcome outcome;
  int status = 0;
  if (pid_ <= 0) {
    status = -1;
  } else if (limit.count() == 0) {
    if (waitpid(pid_, &status, 0) != pid_) status = -1;
  } else {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0) {
        status = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        outcome.hung = true;
        break;
      }
      std::this_thread::sleep_for(pause);
      // Doubles from 200 microseconds to at most 20 ms, so short runs return quickly and long ones
      // cost little polling.
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }
  // The pid is reaped and may be given to another process, so neither Signal nor the destructor
  // may use it again.
  pid_ = -1;
  if (!outcome.hung && status != -1) {
    if (WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  }
  outcome.out = Slurp(out_);
  outcome.err = Slurp(err_);
  return outcome;
}

Outcome RunApehost(const std::vector<std::string>& arguments) {
  // Far beyond any healthy run: only a hang gets here.
  return Child(arguments).Wait(std::chrono::minutes(10));
}

Outcome RunShell(const std::string& command) {
  ape::test::TempDir dir;
  const std::string out = dir.File("out"), err = dir.File("err");
  // The parentheses make these redirections cover the whole command, while any redirection inside
  // it still wins.
  const std::string line =
      "(" + command + ") >" + ShellQuote(out) + " 2>" + ShellQuote(err) + " </dev/null";
  const int status = std::system(line.c_str());
  Outcome outcome;
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = Slurp(out);
  outcome.err = Slurp(err);
  return outcome;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  // A quote cannot be escaped inside single quotes, so it closes them, adds \' and opens them
  // again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  const std::string bytes = Slurp(path);
  return {bytes.begin(), bytes.end()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Steps on by one character, so overlapping matches count: aa is found twice in aaa.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> HiddenFiles(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(entry.path().string());
  }
  return names;
}

// Polls until a name begins with a dot and the prefix, and gives up after 20 s.
bool WaitForTemporary(const std::filesystem::path& folder, const std::string& prefix) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    for (const std::string& path : HiddenFiles(folder)) {
      if (std::filesystem::path(path).filename().string().rfind("." + prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Returns true once the process has the file open at or beyond offset. Links in /proc/PID/fd show
// resolved paths, hence canonical, and the first line of fdinfo is pos: with the position. Returns
// false at once when the process is gone, or after 20 s.
bool WaitForReading(pid_t pid, const std::string& file, int64_t offset) {
  namespace fs = std::filesystem;
  const fs::path wanted = fs::canonical(file);
  const fs::path process = "/proc/" + std::to_string(pid);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code gone;
    for (const auto& fd : fs::directory_iterator(process / "fd", gone)) {
      std::error_code closed;
      if (fs::read_symlink(fd.path(), closed) != wanted) continue;
      std::ifstream info(process / "fdinfo" / fd.path().filename());
      std::string key;
      int64_t position = -1;
      if (info >> key >> position && key == "pos:" && position >= offset) return true;
    }
    if (gone) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

bool OwnMountNamespace() {
  // Runs once per process, and the order counts: making / private before unshare succeeded would
  // change the mounts outside. Private propagation keeps later mounts inside this namespace.
  static const bool unshared = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                               mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return unshared;
}

std::vector<uint8_t> TonePcm(int32_t blocks, uint32_t seed) {
  std::vector<uint8_t> pcm;
  pcm.reserve(static_cast<size_t>(blocks) * 4);
  ape::test::Lcg32 random{seed};
  for (int32_t i = 0; i < blocks; ++i) {
    for (int c = 0; c < 2; ++c) {
      // Sine plus noise stays below 9800 in size, so the cast to 16 bits cannot overflow; the step
      // of 0.01 or 0.012 makes the channels differ.
      const auto v = static_cast<int16_t>(9000 * std::sin(i * (0.01 + 0.002 * c)) +
                                          static_cast<int32_t>(random.Next() >> 20) % 800);
      pcm.push_back(static_cast<uint8_t>(v));
      pcm.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return pcm;
}

std::vector<uint8_t> EncodeTone(const std::vector<uint8_t>& pcm, int32_t blocksPerFrame) {
  ape::enc::EncodeOptions options;
  options.level = 1000;
  options.blocksPerFrame = blocksPerFrame;
  std::vector<uint8_t> image;
  EXPECT_EQ(ape::enc::EncodeToMemory({44100, 16, 2}, pcm.data(), pcm.size(), options, &image),
            ape::ErrorCode::Ok);
  return image;
}

void WritePcmFile(const std::string& path, const std::string& format, const PcmSpec& spec,
                  const std::vector<uint8_t>& pcm, const Metadata& tags,
                  const EncodeSettings* settings) {
  std::string error;
  auto writer = PcmWriter::Open(path, format, spec, tags, &error, nullptr, -1, nullptr, settings);
  ASSERT_TRUE(writer) << error;
  ASSERT_TRUE(writer->Write(pcm.data(), pcm.size(), &error)) << error;
  ASSERT_TRUE(writer->Close(&error)) << error;
}

ReadBack ReadPcmFile(const std::string& path) {
  ReadBack back;
  // A WAV from a pipe has no sizes in its header; FFmpeg says so at length.
  av_log_set_level(AV_LOG_QUIET);
  std::unique_ptr<PcmReader> reader = PcmReader::Open(path, "", nullptr, &back.error);
  if (!reader) return back;
  bool finished = false;
  while (!finished) {
    // Each call appends to back.pcm; on failure the caller gets the PCM so far together with the
    // error.
    if (!reader->Read(back.pcm, 1 << 16, &finished, &back.error)) return back;
  }
  back.spec = reader->Spec();
  for (const auto& [key, value] : reader->Tags().tags) back.tags[Lower(key)] = value;
  return back;
}

DecodedFile DecodeApeFile(const std::string& path) {
  DecodedFile d;
  ape::WideText name(ape::AnsiToWide(path.c_str()));
  ape::ErrorCode rc = ape::ErrorCode::Ok;
  // Deleted here only if opening fails; once CreateBlockDecoder has it, this function no longer
  // touches it, so the tags are copied out first.
  auto* source = new ape::ApeSource(&rc, name.get());
  if (rc != ape::ErrorCode::Ok) {
    delete source;
    return d;
  }
  for (int32_t i = 0; i < source->Tags()->FieldCount(); ++i) {
    const ape::TagField* field = source->Tags()->GetField(i);
    ape::NarrowText key(ape::WideToUtf8(field->Name()));
    d.tags[Lower(key.get())] = std::string(reinterpret_cast<const char*>(field->Value()),
                                           static_cast<size_t>(field->ValueBytes()));
  }
  auto decoder = ape::CreateBlockDecoder(source, -1, -1, &rc);
  if (!decoder) return d;
  d.spec = {static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::SampleRate)),
            static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::Channels)),
            static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::BitsPerSample))};
  std::vector<uint8_t> chunk(static_cast<size_t>(d.spec.BlockAlign()) * 8192);
  for (;;) {
    int32_t got = 0;
    if (decoder->GetData(chunk.data(), 8192, &got) != ape::ErrorCode::Ok) return d;
    if (got == 0) break;
    // got counts blocks, so it is scaled by BlockAlign to bytes; 0 blocks with Ok is the end, and
    // only then is ok set.
    d.pcm.insert(d.pcm.end(), chunk.begin(), chunk.begin() + got * d.spec.BlockAlign());
  }
  d.ok = true;
  return d;
}

}  // namespace apehost::test
