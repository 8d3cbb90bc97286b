// Every allocation along a decode, an encode, a cue load and a split of a
// small image made to fail in turn (this binary replaces the global operator
// new): each run must end with an error (a code, a message or std::bad_alloc)
// or with the right result, never with a crash, a leak or wrong output
// reported as success. The leak checker runs after each sweep in the
// sanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "compressor/core/ApeEncoder.h"
#include "cue/CueSheet.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "host/apehost/CueImage.h"
#include "host/apehost/PcmIo.h"
#include "host/apehost/WriterSupport.h"
#include "tests/legacy/LegacyWriter.h"
#include "tests/legacy/Signals.h"
#include "tests/support/MemoryStreamIo.h"
#include "tests/support/TempDir.h"

// Makes one chosen allocation fail by numbering each call of the replaced operator new, and
// repeats an operation with the failure moved one place further every time. The two counters are
// the only link between the allocator and the sweep, which sets them before a run and switches the
// failure off after it. Each operation builds its objects afresh and compares its result with data
// prepared before the sweep, so an error is acceptable but wrong output is not. The link to the
// leak checker is weak, so its address is null in a build without it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

// Atomic because operator new can be called from any thread, library threads included.
std::atomic<long> gCount{0};
// Negative means that no allocation fails and none is counted.
std::atomic<long> gFailAt{-1};

bool ShouldFail() {
  const long at = gFailAt.load(std::memory_order_relaxed);
  // fetch_add gives the old count, so adding 1 numbers allocations from 1. With gFailAt at 3, the
  // call that finds 2 fails; the fourth compares 4 with 3 and goes through, so code that handles
  // the error can allocate again.
  return at >= 0 && gCount.fetch_add(1, std::memory_order_relaxed) + 1 == at;
}

void* Allocate(size_t bytes, size_t alignment, bool nothrow) {
  void* p = nullptr;
  if (!ShouldFail()) {
    if (alignment <= alignof(std::max_align_t)) {
      // A request for 0 bytes must still give a usable, non-null pointer, which malloc(0) does not
      // promise.
      p = std::malloc(bytes == 0 ? 1 : bytes);
    } else {
      // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 become 163
      // / 64 * 64 = 128.
      p = std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
    }
  }
  // A real lack of memory takes the same path as an injected one.
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return Allocate(n, 0, false); }
void* operator new[](size_t n) { return Allocate(n, 0, false); }
// The nothrow forms must pass true: an exception leaving a noexcept function would end the
// process.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0, true); }
void* operator new(size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a), false);
}
void* operator new[](size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a), false);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<size_t>(a), true);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<size_t>(a), true);
}
// Both malloc and aligned_alloc memory goes back through free, so all forms of delete can share
// it. They have to be replaced together with the news, or memory would return to a different
// allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using ape::ErrorCode;
namespace fs = std::filesystem;

enum class Outcome { Succeeded, Failed, Threw };

// Runs op with allocation n (from 1) failing, for every n until op gets
// through without reaching it; op answers true for a right result, false
// for an error it reported. Expects every run to be one or the other and
// the whole sweep to leave no leak.
void EveryAllocationFails(const std::function<bool()>& op) {
  long n = 1;
  // The bound stops an operation whose allocation count keeps growing with n.
  for (; n < 200000; ++n) {
    // Reset before the failure is armed, so the numbering starts with the operation itself.
    gCount = 0;
    gFailAt = n;
    Outcome outcome = Outcome::Failed;
    try {
      outcome = op() ? Outcome::Succeeded : Outcome::Failed;
    } catch (const std::bad_alloc&) {
      outcome = Outcome::Threw;
    }
    // Tells whether the nth allocation took place. With 40 allocations, n = 1 to 40 each hit one,
    // and n = 41 finds a count of 40 and ends the sweep.
    const bool reached = gCount >= n;
    // Switched off before the checks below, since their messages allocate too.
    gFailAt = -1;
    // A run that did hit the failure may end in any of the three ways, even in success if the code
    // recovered. Wrong results are caught by the expectations inside op.
    if (!reached) {
      EXPECT_EQ(outcome, Outcome::Succeeded) << "with no allocation failing";
      break;
    }
  }
  EXPECT_GT(n, 1) << "nothing was allocated";
  std::printf("each of %ld allocations failed in turn\n", n - 1);
  // Must be tested before the call, because the weak symbol can be null.
  if (__lsan_do_recoverable_leak_check != nullptr) {
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leaks after " << n << " runs";
  }
}

std::vector<uint8_t> Pcm(int32_t blocks, int32_t channels) {
  const ape::test::Values v = ape::test::MusicLike(static_cast<size_t>(blocks), 9000, 7);
  std::vector<uint8_t> pcm;
  for (int32_t i = 0; i < blocks; ++i) {
    for (int32_t c = 0; c < channels; ++c) {
      // Shifts each further channel by 100 so that swapped channels would be noticed; the cast
      // wraps modulo 65536.
      const auto s = static_cast<uint16_t>(v[static_cast<size_t>(i)] + c * 100);
      pcm.push_back(static_cast<uint8_t>(s));
      pcm.push_back(static_cast<uint8_t>(s >> 8));
    }
  }
  return pcm;
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& pcm, int32_t blocksPerFrame) {
  ape::enc::EncodeOptions options;
  options.level = 3000;
  options.blocksPerFrame = blocksPerFrame;
  options.threads = 1;
  std::vector<uint8_t> out;
  // Rate, bits, channels, in that order; PcmWriter further down takes channels before bits.
  EXPECT_EQ(ape::enc::EncodeToMemory({44100, 16, 2}, pcm.data(), pcm.size(), options, &out),
            ErrorCode::Ok);
  return out;
}

// The whole stream; true only when it decoded cleanly to pcm.
bool DecodesTo(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& pcm) {
  ape::test::MemoryStreamIo io(stream);
  ErrorCode rc = ErrorCode::Ok;
  auto* source = new ape::ApeSource(&rc, &io);
  if (rc != ErrorCode::Ok) {
    // The constructor reports failure through rc and still leaves an object, which is the caller's
    // to delete at this point.
    delete source;
    return false;
  }
  // From here the source is no longer deleted in this function, even when no decoder comes back:
  // the factory takes it over. The stream object is declared earlier and so outlives the decoder
  // that reads from it.
  std::unique_ptr<ape::BlockDecoder> decoder = ape::CreateBlockDecoder(source, -1, -1, &rc);
  if (!decoder) return false;
  // The 64 spare bytes let a slightly long decode be stored and then fail the comparison; a longer
  // one is stopped before the copy.
  std::vector<uint8_t> out(pcm.size() + 64);
  int32_t got = 0;
  std::vector<uint8_t> chunk;
  size_t at = 0;
  for (;;) {
    // A block is 4 bytes here, two channels of 16 bits.
    chunk.assign(1000 * 4, 0);
    rc = decoder->GetData(chunk.data(), 1000, &got);
    if (rc != ErrorCode::Ok) return false;
    if (got <= 0) break;
    if (at + static_cast<size_t>(got) * 4 > out.size()) return false;
    std::copy(chunk.begin(), chunk.begin() + got * 4,
              out.begin() + static_cast<std::ptrdiff_t>(at));
    at += static_cast<size_t>(got) * 4;
  }
  // Damaged frames are listed separately from the return code, so a decode with Ok throughout can
  // still have failed.
  if (!decoder->TakeCorruptFrames().empty()) return false;
  // A failed allocation may not pass as a clean decode with other PCM.
  out.resize(at);
  EXPECT_TRUE(out == pcm) << "decoded cleanly, but to other PCM";
  return out == pcm;
}

TEST(AllocationFailure, DecodeOfCurrentAndLegacyStreams) {
  const std::vector<uint8_t> pcm = Pcm(3000, 2);
  // Encoded outside the sweep, so only allocations of the decoder are numbered. 3000 blocks make
  // two full frames of 1024 and one of 952.
  const std::vector<uint8_t> current = Encode(pcm, 1024);
  EveryAllocationFails([&] { return DecodesTo(current, pcm); });

  ape::test::LegacyStreamLayout spec;
  spec.version = 3880;
  spec.level = 3000;
  // Different seeds give the two channels unrelated content.
  const ape::test::Values c0 = ape::test::MusicLike(1500, 9000, 2);
  const ape::test::Values c1 = ape::test::MusicLike(1500, 9000, 3);
  const ape::test::LegacyStream legacy = ape::test::WriteLegacyStream(spec, c0, c1);
  EveryAllocationFails([&] { return DecodesTo(legacy.bytes, legacy.pcm); });
}

TEST(AllocationFailure, Encode) {
  const std::vector<uint8_t> pcm = Pcm(2500, 2);
  // The reference uses the same options as the runs below; any difference in them would change the
  // bytes.
  const std::vector<uint8_t> expected = Encode(pcm, 1000);
  EveryAllocationFails([&] {
    ape::enc::EncodeOptions options;
    options.level = 3000;
    options.blocksPerFrame = 1000;
    // A single thread leaves no interleaving that could change which allocation is the nth.
    options.threads = 1;
    std::vector<uint8_t> out;
    const ErrorCode rc =
        ape::enc::EncodeToMemory({44100, 16, 2}, pcm.data(), pcm.size(), options, &out);
    if (rc != ErrorCode::Ok) return false;
    EXPECT_TRUE(out == expected) << "encoded, but to other bytes";
    return out == expected;
  });
}

// Times are minutes, seconds and frames of 1/75 second, or 588 blocks at 44100 Hz. 00:00:40 is
// therefore block 23520 and 00:01:00 block 44100.
const char kSheet[] =
    "PERFORMER \"Someone\"\nTITLE \"An album\"\nFILE \"image.ape\" WAVE\n"
    "  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 00 00:00:20\n    INDEX 01 00:00:40\n"
    "  TRACK 03 AUDIO\n    TITLE \"Three\"\n    INDEX 01 00:01:00\n";

TEST(AllocationFailure, CueLoads) {
  EveryAllocationFails([] {
    ape::CueSheet sheet;
    // The length leaves out the terminating zero of the array.
    if (ape::LoadCueSheetFromText(kSheet, sizeof(kSheet) - 1, "album.cue", &sheet) != ErrorCode::Ok)
      return false;
    return sheet.trackCount == 3;
  });
  EveryAllocationFails([] {
    apehost::CueImage image;
    std::string error;
    if (!image.LoadText(kSheet, "album.cue", "", &error)) {
      // A refusal has to say why, even when the message is produced just after an allocation
      // failed.
      EXPECT_FALSE(error.empty());
      return false;
    }
    std::vector<apehost::CueTrackSpan> spans;
    if (!image.Spans(44100, 44100 * 2, &spans, &error)) return false;
    // Tracks are indexed from 0, so index 1 is track 02, titled Two.
    return spans.size() == 3 && image.TrackFileName("%n - %t", 1, ".wav") == "02 - Two.wav";
  });
}

// The pieces of a split: the sheet and its image found on disk, the spans,
// then each track decoded from its window and written as WAV.
TEST(AllocationFailure, SplitOfASmallImage) {
  apehost::SilenceFfmpegLog();
  ape::test::TempDir dir;
  const std::vector<uint8_t> pcm = Pcm(2 * 44100, 2);
  {
    // The inner scope frees the encoded image before the sweep, and the temporary file streams
    // close at the end of their statements, so both files are complete on disk.
    const std::vector<uint8_t> image = Encode(pcm, 20000);
    std::ofstream(dir.File("image.ape"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    std::ofstream(dir.File("album.cue"), std::ios::binary) << kSheet;
  }
  const fs::path out = dir.Path() / "tracks";
  EveryAllocationFails([&] {
    // Tracks left by the previous run would otherwise satisfy the size check at the end.
    fs::remove_all(out);
    fs::create_directory(out);
    apehost::CueImage sheet;
    std::string error;
    if (!sheet.Load(dir.File("album.cue"), "", &error)) return false;
    const std::string imagePath = sheet.FindImage(&error);
    if (imagePath.empty()) return false;
    std::ifstream in(imagePath, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::vector<apehost::CueTrackSpan> spans;
    if (!sheet.Spans(44100, 2 * 44100, &spans, &error)) return false;
    // Each track gets a stream, source and decoder of its own, limited to its span. Block 44100
    // lies 4100 blocks into the third frame of 20000, so starting inside a frame is covered as
    // well.
    for (size_t t = 0; t < spans.size(); ++t) {
      ape::test::MemoryStreamIo io(bytes);
      ErrorCode rc = ErrorCode::Ok;
      auto* source = new ape::ApeSource(&rc, &io);
      if (rc != ErrorCode::Ok) {
        delete source;
        return false;
      }
      std::unique_ptr<ape::BlockDecoder> decoder = ape::CreateBlockDecoder(
          source, static_cast<int32_t>(spans[t].start), static_cast<int32_t>(spans[t].end), &rc);
      if (!decoder) return false;
      const std::string name = (out / sheet.TrackFileName("%n", t, ".wav")).string();
      auto writer = apehost::PcmWriter::Open(name, "wav", {44100, 2, 16}, {}, &error);
      if (!writer) return false;
      std::vector<uint8_t> chunk(4096 * 4);
      for (;;) {
        int32_t got = 0;
        if (decoder->GetData(chunk.data(), 4096, &got) != ErrorCode::Ok) return false;
        if (got <= 0) break;
        if (!writer->Write(chunk.data(), static_cast<size_t>(got) * 4, &error)) return false;
      }
      // Close can fail too, so a track counts as written only once it has returned true.
      if (!writer->Close(&error)) return false;
      if (!decoder->TakeCorruptFrames().empty()) return false;
    }
    // Every track complete: a header and all its blocks.
    for (size_t t = 0; t < spans.size(); ++t) {
      const fs::path track = out / sheet.TrackFileName("%n", t, ".wav");
      // 44 bytes is the plain WAV header, and a lower bound is enough because a writer may add
      // further chunks. A span of 44100 blocks needs at least 176444 bytes.
      const auto least = static_cast<uintmax_t>(44 + (spans[t].end - spans[t].start) * 4);
      EXPECT_GE(fs::file_size(track), least) << track;
      if (fs::file_size(track) < least) return false;
    }
    return true;
  });
}

}  // namespace
