// The compressor library as the plugin meets it: loaded at run time, six
// names looked up, a file written that decodes exactly, and every bad call
// answered with its code instead of a crash. Also the output paths that
// need care: a length unknown until the end, a length given up front, an
// output that cannot seek, and an output that cannot be written.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "compressor/ApeCompress.h"
#include "tests/compressor/EncoderTestSupport.h"
#include "tests/support/TempDir.h"

namespace ape::enc::test {
namespace {

struct Library {
  void* handle = nullptr;
  int (*compatibility)(int, int, void*) = nullptr;
  void* (*create)(int*) = nullptr;
  void (*destroy)(void*) = nullptr;
  int (*start)(void*, const char*, const WAVEFORMATEX*, int, int, const void*, int) = nullptr;
  int (*addData)(void*, const unsigned char*, int) = nullptr;
  int (*finish)(void*, const unsigned char*, int, int) = nullptr;

  Library() {
    handle = dlopen(APE_COMPRESS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    Get("GetInterfaceCompatibility", &compatibility);
    Get("c_APECompress_Create", &create);
    Get("c_APECompress_Destroy", &destroy);
    Get("c_APECompress_Start", &start);
    Get("c_APECompress_AddData", &addData);
    Get("c_APECompress_Finish", &finish);
  }
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
  template <typename F>
  void Get(const char* name, F* f) {
    *f = reinterpret_cast<F>(dlsym(handle, name));
  }
  bool Complete() const { return compatibility && create && destroy && start && addData && finish; }
};

WAVEFORMATEX Format(int rate, int bits, int channels) {
  WAVEFORMATEX f{};
  f.wFormatTag = 1;
  f.nChannels = static_cast<uint16_t>(channels);
  f.nSamplesPerSec = static_cast<uint32_t>(rate);
  f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
  f.wBitsPerSample = static_cast<uint16_t>(bits);
  return f;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CompressApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib.Complete()) << dlerror(); }
  // Writes pcm in packets of `packet` bytes as the plugin does.
  int WriteFile(const std::string& path, const WAVEFORMATEX& format,
                const std::vector<uint8_t>& pcm, int maxAudioBytes, int level, size_t packet) {
    int error = -1;
    void* c = lib.create(&error);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(error, 0);
    int rc = lib.start(c, path.c_str(), &format, maxAudioBytes, level, nullptr, -1);
    for (size_t at = 0; rc == 0 && at < pcm.size(); at += packet) {
      rc = lib.addData(c, pcm.data() + at, static_cast<int>(std::min(packet, pcm.size() - at)));
    }
    if (rc == 0) rc = lib.finish(c, nullptr, 0, 0);
    lib.destroy(c);
    return rc;
  }
  Library lib;
  ape::test::TempDir dir;
};

TEST_F(CompressApi, CompatibilityAndExports) {
  EXPECT_EQ(lib.compatibility(3990, 1, nullptr), 0);
  EXPECT_NE(lib.compatibility(3990, 0, nullptr), 0);
  EXPECT_NE(lib.compatibility(3980, 1, nullptr), 0);
  // Nothing of the encoder behind it is visible.
  EXPECT_EQ(dlsym(lib.handle,
                  "_ZN3ape3enc14EncodeToMemoryERKNS0_9PcmFormatEPKhmRKNS0_"
                  "13EncodeOptionsEPSt6vectorIhSaIhEE"),
            nullptr);
}

// Encoder threads park in the library for the next stream; unloading it
// under them would leave them to wake in unmapped code. So a dlclose leaves
// it loaded.
TEST(CompressLibrary, StaysLoadedAfterItIsClosed) {
  void* handle = dlopen(APE_COMPRESS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  ASSERT_EQ(dlclose(handle), 0);
  void* again = dlopen(APE_COMPRESS_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr) << "the library was unloaded";
  if (again != nullptr) dlclose(again);
}

// Unknown length (what the plugin passes) and a given length, at the
// plugin's level and the others, in the plugin's packet sizes.
TEST_F(CompressApi, WrittenFilesDecodeExactly) {
  struct Case {
    int bits, channels, level, maxAudio;  // maxAudio -2: the exact length
    size_t packet;
  };
  // Guesses too small and too large move the frames up or down at the end.
  const Case cases[] = {{16, 2, 3000, -1, 16384}, {16, 2, 3000, -2, 4096},
                        {24, 1, 1000, -1, 999},   {8, 2, 5000, -2, 100000},
                        {16, 1, 4000, 5, 7},      {16, 2, 2000, 1 << 30, 65536}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const WAVEFORMATEX format = Format(44100, c.bits, c.channels);
    const PcmFormat pcmFormat{44100, c.bits, c.channels};
    const std::vector<uint8_t> pcm = MakePcm(pcmFormat, 80000 + 331 * n, Signal::Mixed, 21);
    const std::string path = dir.File("out" + std::to_string(n++) + ".ape");
    const int maxAudio = c.maxAudio == -2 ? static_cast<int>(pcm.size()) : c.maxAudio;
    ASSERT_EQ(WriteFile(path, format, pcm, maxAudio, c.level, c.packet), 0);
    const Decoded d = DecodeAll(ReadFile(path));
    ASSERT_EQ(d.openError, ErrorCode::Ok);
    EXPECT_EQ(d.dataError, ErrorCode::Ok);
    EXPECT_EQ(d.facts.fileVersion, 3990u);
    EXPECT_EQ(d.facts.compressionLevel, static_cast<uint32_t>(c.level));
    EXPECT_TRUE(d.pcm == pcm);
  }
}

TEST_F(CompressApi, StoredHeaderAndTerminatingData) {
  const WAVEFORMATEX format = Format(22050, 16, 1);
  const std::vector<uint8_t> pcm = MakePcm(PcmFormat{22050, 16, 1}, 3000, Signal::Mixed, 2);
  const std::vector<uint8_t> header(44, 0x42);
  // The WAV file's own trailing bytes, then an ID3v1 tag.
  std::vector<unsigned char> trailing = {1, 2, 3, 'T', 'A', 'G'};
  trailing.resize(3 + 128, 0);
  const std::string path = dir.File("stored.ape");
  void* c = lib.create(nullptr);
  ASSERT_EQ(lib.start(c, path.c_str(), &format, -1, 2000, header.data(), 44), 0);
  ASSERT_EQ(lib.addData(c, pcm.data(), static_cast<int>(pcm.size())), 0);
  ASSERT_EQ(lib.finish(c, trailing.data(), static_cast<int>(trailing.size()), 3), 0);
  lib.destroy(c);
  const std::vector<uint8_t> file = ReadFile(path);
  const Decoded d = DecodeAll(file);
  EXPECT_TRUE(d.pcm == pcm);
  EXPECT_EQ(d.wavHeader, header);
  EXPECT_EQ(d.wavTerminating, std::vector<uint8_t>({1, 2, 3}));
  EXPECT_TRUE(std::equal(trailing.begin(), trailing.end(), file.end() - 131));
}

TEST_F(CompressApi, BadCallsAnswerCodes) {
  const WAVEFORMATEX good = Format(44100, 16, 2);
  const std::string path = dir.File("bad.ape");
  const unsigned char data[4] = {};
  int fake = 0;
  // Handles: null, made up.
  for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&fake)}) {
    EXPECT_EQ(lib.start(h, path.c_str(), &good, -1, 3000, nullptr, -1), 87);
    EXPECT_EQ(lib.addData(h, data, 4), 87);
    EXPECT_EQ(lib.finish(h, nullptr, 0, 0), 87);
    lib.destroy(h);  // ignored
  }

  struct StartCase {
    const char* what;
    const char* name;
    WAVEFORMATEX format;
    int maxAudio, level, headerBytes;
    const void* header;
    int expected;
  };
  WAVEFORMATEX notPcm = good, threeChannels = Format(44100, 16, 3), twelveBits = good,
               noRate = Format(0, 16, 2), badAlign = good;
  notPcm.wFormatTag = 3;
  twelveBits.wBitsPerSample = 12;
  badAlign.nBlockAlign = 2;
  const StartCase cases[] = {
      {"no name", nullptr, good, -1, 3000, -1, nullptr, 87},
      {"empty name", "", good, -1, 3000, -1, nullptr, 87},
      {"max audio below -1", path.c_str(), good, -2, 3000, -1, nullptr, 87},
      {"header bytes without data", path.c_str(), good, -1, 3000, 44, nullptr, 87},
      {"header bytes below -1", path.c_str(), good, -1, 3000, -5, data, 87},
      {"float samples", path.c_str(), notPcm, -1, 3000, -1, nullptr, 1012},
      {"three channels", path.c_str(), threeChannels, -1, 3000, -1, nullptr, 1012},
      {"twelve bits", path.c_str(), twelveBits, -1, 3000, -1, nullptr, 1012},
      {"no sample rate", path.c_str(), noRate, -1, 3000, -1, nullptr, 1012},
      {"block align", path.c_str(), badAlign, -1, 3000, -1, nullptr, 1012},
      {"level 0", path.c_str(), good, -1, 0, -1, nullptr, 1013},
      {"level 1500", path.c_str(), good, -1, 1500, -1, nullptr, 1013},
      {"level 6000", path.c_str(), good, -1, 6000, -1, nullptr, 1013},
      {"no such folder", "/nonexistent-folder/x.ape", good, -1, 3000, -1, nullptr, 1001},
  };
  for (const StartCase& sc : cases) {
    SCOPED_TRACE(sc.what);
    void* c = lib.create(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(lib.start(c, sc.name, &sc.format, sc.maxAudio, sc.level, sc.header, sc.headerBytes),
              sc.expected);
    EXPECT_EQ(lib.addData(c, data, 4), 87);  // not started
    lib.destroy(c);
  }
  void* c = lib.create(nullptr);
  EXPECT_EQ(lib.start(c, path.c_str(), nullptr, -1, 3000, nullptr, -1), 87);
  EXPECT_EQ(lib.finish(c, nullptr, 0, 0), 87);  // not started
  ASSERT_EQ(lib.start(c, path.c_str(), &good, -1, 3000, nullptr, -1), 0);
  EXPECT_EQ(lib.start(c, path.c_str(), &good, -1, 3000, nullptr, -1), 87);  // twice
  EXPECT_EQ(lib.addData(c, data, -1), 87);
  EXPECT_EQ(lib.addData(c, nullptr, 4), 87);
  EXPECT_EQ(lib.addData(c, nullptr, 0), 0);
  EXPECT_EQ(lib.addData(c, data, 2), 0);  // half a block waits
  EXPECT_EQ(lib.finish(c, nullptr, 5, 0), 87);
  EXPECT_EQ(lib.finish(c, data, 2, 3), 87);
  EXPECT_EQ(lib.finish(c, data, -1, 0), 87);
  EXPECT_EQ(lib.finish(c, nullptr, 0, 0), 1002);  // the half block is reported
  EXPECT_EQ(lib.finish(c, nullptr, 0, 0), 1002);
  lib.destroy(c);
  lib.destroy(c);  // a second time: ignored
}

// A full device: the data cannot reach the disk, and the caller hears of it.
TEST_F(CompressApi, WriteFailureIsReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const WAVEFORMATEX format = Format(44100, 16, 2);
  const std::vector<uint8_t> pcm = MakePcm(PcmFormat{44100, 16, 2}, 20000, Signal::Noise, 3);
  EXPECT_EQ(WriteFile("/dev/full", format, pcm, -1, 2000, 65536), 1001);
}

// A pipe cannot seek: the frames wait in a temporary file and the stream is
// written in order at the end.
TEST_F(CompressApi, PipeOutputIsWrittenInOrder) {
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
      received.insert(received.end(), buffer, buffer + n);
    close(fd);
  });
  const WAVEFORMATEX format = Format(44100, 16, 2);
  const std::vector<uint8_t> pcm = MakePcm(PcmFormat{44100, 16, 2}, 100000, Signal::Mixed, 6);
  EXPECT_EQ(WriteFile(fifo, format, pcm, -1, 3000, 4096), 0);
  reader.join();
  const Decoded d = DecodeAll(received);
  ASSERT_EQ(d.openError, ErrorCode::Ok);
  EXPECT_TRUE(d.pcm == pcm);
}

// A reader that leaves early: the write fails with a code, and the process
// is not ended by the broken pipe.
TEST_F(CompressApi, BrokenPipeIsReportedNotFatal) {
  const std::string fifo = dir.File("short-pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    uint8_t buffer[16];
    (void)!read(fd, buffer, sizeof(buffer));
    close(fd);
  });
  const WAVEFORMATEX format = Format(44100, 16, 2);
  const std::vector<uint8_t> pcm = MakePcm(PcmFormat{44100, 16, 2}, 200000, Signal::Noise, 6);
  EXPECT_EQ(WriteFile(fifo, format, pcm, -1, 1000, 65536), 1001);
  reader.join();
}

}  // namespace
}  // namespace ape::enc::test
