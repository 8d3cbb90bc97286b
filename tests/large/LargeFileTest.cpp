// A stream of more than 4 GiB, made by our compressor from noise (which
// compresses little): its facts, the frames on both sides of the 2 GiB and
// 4 GiB marks, seeks there, the last minute, the APE input format, a cue
// track that starts past 4 GiB, and apehost info and verify. The audio is a
// function of the block index, so any stretch can be made again to compare.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "compressor/core/FileSink.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/LocalFileIo.h"
#include "decoder/container/TextConversion.h"
#include "framework/InputRun.h"
#include "plugin/PluginExports.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int64_t k2G = int64_t{1} << 31;
constexpr int64_t k4G = int64_t{1} << 32;
constexpr int32_t kRate = 96000;
constexpr int32_t kAlign = 6;  // 24-bit stereo
// 4.4 GiB of PCM.
constexpr int64_t kBlocks = (int64_t{44} << 30) / 10 / kAlign;

// Full-scale 24-bit noise, one value per block and channel.
void PutBlock(uint8_t* out, int64_t block) {
  for (int c = 0; c < 2; ++c) {
    uint64_t z =
        static_cast<uint64_t>(block) * 2 + static_cast<uint64_t>(c) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    out[3 * c] = static_cast<uint8_t>(z);
    out[3 * c + 1] = static_cast<uint8_t>(z >> 8);
    out[3 * c + 2] = static_cast<uint8_t>(z >> 16);
  }
}

std::vector<uint8_t> Expected(int64_t from, int64_t count) {
  std::vector<uint8_t> pcm(static_cast<size_t>(count) * kAlign);
  for (int64_t b = 0; b < count; ++b) PutBlock(pcm.data() + b * kAlign, from + b);
  return pcm;
}

std::unique_ptr<ape::BlockDecoder> Open(const std::string& path, int32_t start, int32_t finish,
                                        std::unique_ptr<ape::LocalFileIo>* io) {
  *io = std::make_unique<ape::LocalFileIo>();
  ape::WideText name(ape::AnsiToWide(path.c_str()));
  if ((*io)->OpenReadOnly(name.get()) != ape::ErrorCode::Ok) return nullptr;
  ape::ErrorCode rc = ape::ErrorCode::Ok;
  auto* source = new ape::ApeSource(&rc, io->get());
  if (rc != ape::ErrorCode::Ok) {
    delete source;
    return nullptr;
  }
  return ape::CreateBlockDecoder(source, start, finish, &rc);
}

// The number after "key": in JSON text, or -1.
int64_t JsonNumber(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return -1;
  const size_t colon = text.find(':', at);
  return colon == std::string::npos ? -1 : std::strtoll(text.c_str() + colon + 1, nullptr, 10);
}

std::string Shell(const std::string& command, int* status) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string Apehost() {
  const char* build = std::getenv("APE_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/host/apehost/apehost";
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Up to n bytes of a file from offset at.
std::vector<uint8_t> ReadAt(const std::string& path, int64_t at, size_t n) {
  std::vector<uint8_t> bytes(n);
  std::ifstream in(path, std::ios::binary);
  in.seekg(at);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

class LargeFile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ape::test::TempDir;
    struct statvfs fs {};
    if (statvfs(folder_->Path().c_str(), &fs) == 0) {
      free_ = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    }
    // The stream, a decoded copy and that copy encoded again.
    if (free_ < (uint64_t{16} << 30)) return;
    path_ = folder_->File("big.ape");
    ape::ErrorCode rc = ape::ErrorCode::Ok;
    auto sink = ape::enc::FileSink::Create(path_.c_str(), 1 << 20, &rc);
    ASSERT_NE(sink, nullptr);
    ape::enc::EncodeOptions options;
    options.level = 1000;
    auto encoder = ape::enc::StreamEncoder::Create({kRate, 24, 2}, options, sink.get(), &rc);
    ASSERT_NE(encoder, nullptr);
    std::vector<uint8_t> chunk(size_t{1} << 22);
    const int64_t perChunk = static_cast<int64_t>(chunk.size()) / kAlign;
    for (int64_t at = 0; at < kBlocks; at += perChunk) {
      const int64_t n = std::min(perChunk, kBlocks - at);
      for (int64_t b = 0; b < n; ++b) PutBlock(chunk.data() + b * kAlign, at + b);
      ASSERT_EQ(encoder->AddData(chunk.data(), static_cast<size_t>(n) * kAlign),
                ape::ErrorCode::Ok);
    }
    ASSERT_EQ(encoder->Finish(nullptr, 0, 0), ape::ErrorCode::Ok);
    made_ = true;
  }
  static void TearDownTestSuite() {
    delete folder_;  // the file goes with its folder, also after a failure
    folder_ = nullptr;
  }
  void SetUp() override {
    if (!made_) {
      GTEST_SKIP() << "needs 16 GiB free for a stream of more than 4 GiB and copies; "
                   << (free_ >> 20) << " MiB free in " << folder_->Path()
                   << " (TMPDIR names another folder)";
    }
  }

  static inline ape::test::TempDir* folder_ = nullptr;
  static inline std::string path_;
  static inline uint64_t free_ = 0;
  static inline bool made_ = false;
};

TEST_F(LargeFile, FramesAcrossThe2And4GiBMarksDecodeAndSeekExactly) {
  std::unique_ptr<ape::LocalFileIo> io;
  auto whole = Open(path_, -1, -1, &io);
  ASSERT_NE(whole, nullptr);
  ASSERT_EQ(whole->GetInfo(ape::InfoKey::TotalBlocks), kBlocks);
  const int64_t size = whole->GetInfo(ape::InfoKey::ApeTotalBytes64);
  EXPECT_EQ(size, static_cast<int64_t>(std::filesystem::file_size(path_)));
  ASSERT_GT(size, k4G + (int64_t{300} << 20));
  const auto frames = static_cast<int32_t>(whole->GetInfo(ape::InfoKey::TotalFrames));
  const auto bpf = static_cast<int32_t>(whole->GetInfo(ape::InfoKey::BlocksPerFrame));
  for (const int64_t mark : {k2G, k4G}) {
    SCOPED_TRACE(testing::Message() << "mark " << mark);
    int32_t f = 0;
    while (f + 1 < frames && whole->GetInfo(ape::InfoKey::SeekByte64, f + 1) <= mark) ++f;
    ASSERT_LT(f + 1, frames);
    ASSERT_LT(whole->GetInfo(ape::InfoKey::SeekByte64, f), mark);
    // A window over the frame before the mark and the one after it.
    const int32_t from = f * bpf + bpf - 3000;
    const int32_t to = (f + 1) * bpf + 3000;
    std::unique_ptr<ape::LocalFileIo> windowIo;
    auto window = Open(path_, from, to, &windowIo);
    ASSERT_NE(window, nullptr);
    std::vector<uint8_t> pcm(static_cast<size_t>(to - from) * kAlign);
    int32_t got = 0;
    EXPECT_EQ(window->GetData(pcm.data(), to - from, &got), ape::ErrorCode::Ok);
    EXPECT_EQ(got, to - from);
    EXPECT_TRUE(pcm == Expected(from, to - from));
    // Seeks to both sides of the frame edge.
    for (const int32_t block : {(f + 1) * bpf - 1, (f + 1) * bpf, (f + 1) * bpf + 77}) {
      std::vector<uint8_t> some(500 * kAlign);
      ASSERT_EQ(whole->Seek(block), ape::ErrorCode::Ok);
      EXPECT_EQ(whole->GetData(some.data(), 500, &got), ape::ErrorCode::Ok);
      EXPECT_TRUE(some == Expected(block, 500)) << "seek to " << block;
    }
  }
  // One window from before the 2 GiB mark to past the 4 GiB mark, read in
  // requests of 65536 blocks.
  {
    const int32_t from = static_cast<int32_t>(kBlocks / 4) + 123;
    const int32_t to = static_cast<int32_t>(kBlocks) - 4567;
    std::unique_ptr<ape::LocalFileIo> windowIo;
    auto window = Open(path_, from, to, &windowIo);
    ASSERT_NE(window, nullptr);
    std::vector<uint8_t> pcm(size_t{65536} * kAlign);
    int64_t at = from;
    int32_t got = 0;
    while (window->GetData(pcm.data(), 65536, &got) == ape::ErrorCode::Ok && got > 0) {
      ASSERT_TRUE(std::vector<uint8_t>(pcm.begin(), pcm.begin() + got * kAlign) ==
                  Expected(at, got))
          << "blocks from " << at;
      at += got;
    }
    EXPECT_EQ(at, to);
  }
  // The last minute.
  const int32_t minute = 60 * kRate;
  std::vector<uint8_t> last(static_cast<size_t>(minute) * kAlign);
  int32_t got = 0;
  ASSERT_EQ(whole->Seek(static_cast<int32_t>(kBlocks - minute)), ape::ErrorCode::Ok);
  EXPECT_EQ(whole->GetData(last.data(), minute, &got), ape::ErrorCode::Ok);
  EXPECT_EQ(got, minute);
  EXPECT_TRUE(last == Expected(kBlocks - minute, minute));
}

TEST_F(LargeFile, ThePluginsFormatsReadPastTheMarks) {
  plugin_open(nullptr);
  // The APE input format, seeking to a time past 4 GiB of stream.
  const int64_t block = kBlocks - 30 * kRate;
  {
    hostfw::InputRun run;
    ASSERT_EQ(run.Open(path_.c_str(), "APE"), 0);
    // The first microsecond of the block (the time base is 1/10^6 s).
    ASSERT_EQ(run.Seek((block * 1000000 + kRate - 1) / kRate), 0);
    std::vector<uint8_t> pcm;
    ASSERT_GT(run.ReadDecoded(&pcm), 0);
    ASSERT_GE(pcm.size(), size_t{4096} * kAlign);
    EXPECT_TRUE(std::vector<uint8_t>(pcm.begin(), pcm.begin() + 4096 * kAlign) ==
                Expected(block, 4096));
  }
  // A cue track that starts past 4 GiB (CD frames of 1280 blocks at 96 kHz).
  const int64_t start = (kBlocks - 20 * kRate) / 1280 * 1280;
  const int64_t frames = start / 1280;
  char index[32];
  std::snprintf(index, sizeof index, "%02lld:%02lld:%02lld",
                static_cast<long long>(frames / 75 / 60), static_cast<long long>(frames / 75 % 60),
                static_cast<long long>(frames % 75));
  const std::string sheet = folder_->File("big.cue");
  std::ofstream(sheet) << "FILE \"big.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                       << "  TRACK 02 AUDIO\n    INDEX 01 " << index << "\n";
  hostfw::InputRun run;
  ASSERT_EQ(run.Open((sheet + "|2").c_str(), "CUE"), 0);
  std::vector<uint8_t> pcm;
  ASSERT_EQ(run.ReadAll(&pcm), 0);
  EXPECT_EQ(pcm.size(), static_cast<size_t>(kBlocks - start) * kAlign);
  EXPECT_TRUE(pcm == Expected(start, kBlocks - start));
}

TEST_F(LargeFile, ApehostInfoAndVerify) {
  const char* build = std::getenv("APE_BUILD_DIR");
  const std::string program = std::string(build != nullptr ? build : ".") + "/host/apehost/apehost";
  int status = -1;
  const std::string info = Shell("'" + program + "' info --json '" + path_ + "'", &status);
  EXPECT_EQ(status, 0) << info;
  const auto size = std::filesystem::file_size(path_);
  EXPECT_EQ(JsonNumber(info, "apeTotalBytes"), static_cast<int64_t>(size)) << info;
  EXPECT_EQ(JsonNumber(info, "totalBlocks"), kBlocks) << info;
  const std::string verify = Shell("'" + program + "' verify '" + path_ + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << verify;
}

// More than 4 GiB of PCM: RF64 in a file, refused on a pipe before a byte
// is written; a split of the image has its tracks whole.
TEST_F(LargeFile, ApehostDecodesToRf64AndSplitsTheImage) {
  const std::string program = Apehost();
  const std::string wav = folder_->File("big.wav");
  int status = -1;
  std::string out =
      Shell("'" + program + "' decode '" + path_ + "' -o '" + wav + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("RF64"), std::string::npos) << out;
  const std::vector<uint8_t> head = ReadAt(wav, 0, 4096);
  ASSERT_GE(head.size(), 64u);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "RF64");
  // ds64: RIFF size, data size (64 bits each), then the sample count.
  ASSERT_EQ(std::string(head.begin() + 12, head.begin() + 16), "ds64");
  const uint64_t data = Le32(head, 28) | (uint64_t{Le32(head, 32)} << 32);
  EXPECT_EQ(data, static_cast<uint64_t>(kBlocks) * kAlign);
  const auto size = static_cast<int64_t>(std::filesystem::file_size(wav));
  EXPECT_TRUE(ReadAt(wav, size - 1000 * kAlign, 1000 * kAlign) == Expected(kBlocks - 1000, 1000));
  // And back: the RF64 file, encoded again, holds the same audio.
  const std::string back = folder_->File("back.ape");
  out = Shell("'" + program + "' encode '" + wav + "' -o '" + back + "' --fast -q 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  std::filesystem::remove(wav);
  {
    std::unique_ptr<ape::LocalFileIo> io;
    auto decoder = Open(back, static_cast<int32_t>(kBlocks - kRate), -1, &io);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->GetInfo(ape::InfoKey::TotalBlocks), kBlocks);
    std::vector<uint8_t> pcm(static_cast<size_t>(kRate) * kAlign);
    int32_t got = 0;
    EXPECT_EQ(decoder->GetData(pcm.data(), kRate, &got), ape::ErrorCode::Ok);
    EXPECT_EQ(got, kRate);
    EXPECT_TRUE(pcm == Expected(kBlocks - kRate, kRate));
  }
  std::filesystem::remove(back);

  out = Shell("'" + program + "' decode '" + path_ + "' -o - 2>&1 >/dev/null", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("does not fit a WAV stream on a pipe"), std::string::npos) << out;

  // Track 2 starts past 4 GiB of the image.
  const int64_t start = (kBlocks - 15 * kRate) / 1280 * 1280;
  const int64_t cd = start / 1280;
  char index[32];
  std::snprintf(index, sizeof index, "%02lld:%02lld:%02lld", static_cast<long long>(cd / 75 / 60),
                static_cast<long long>(cd / 75 % 60), static_cast<long long>(cd % 75));
  const std::string sheet = folder_->File("split.cue");
  std::ofstream(sheet) << "FILE \"big.ape\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                       << "  TRACK 02 AUDIO\n    INDEX 01 " << index << "\n";
  const std::string tracks = folder_->File("tracks");
  out = Shell("'" + program + "' split '" + sheet + "' -o '" + tracks +
                  "' --format w64 --name '%n' -q 2>&1",
              &status);
  EXPECT_EQ(status, 0) << out;
  // W64: after the 40-byte RIFF header, chunks of a 16-byte GUID and an
  // 8-byte size (header included); "data" starts its GUID.
  const std::string second = tracks + "/02.w64";
  const std::vector<uint8_t> w64 = ReadAt(second, 0, 4096);
  size_t at = 40;
  while (at + 24 <= w64.size() && std::string(w64.begin() + at, w64.begin() + at + 4) != "data") {
    at += static_cast<size_t>((Le32(w64, at + 16) + 7) / 8 * 8);
  }
  ASSERT_LT(at + 24, w64.size());
  const int64_t secondBlocks = kBlocks - start;
  EXPECT_EQ(Le32(w64, at + 16), static_cast<uint32_t>(secondBlocks * kAlign + 24));
  EXPECT_TRUE(ReadAt(second, static_cast<int64_t>(at) + 24,
                     static_cast<size_t>(secondBlocks * kAlign)) == Expected(start, secondBlocks));
  const auto firstSize = static_cast<int64_t>(std::filesystem::file_size(tracks + "/01.w64"));
  EXPECT_GE(firstSize, start * kAlign);
  EXPECT_LT(firstSize, start * kAlign + 4096);
  std::filesystem::remove_all(tracks);
}

}  // namespace
