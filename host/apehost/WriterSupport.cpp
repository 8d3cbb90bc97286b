// The shared pieces of the writing commands (see WriterSupport.h).
#include "host/apehost/WriterSupport.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/LocalFileIo.h"
#include "decoder/container/TextConversion.h"
#include "host/apehost/MediaModule.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/TimeText.h"

namespace apehost {

void SilenceFfmpegLog() { SetMediaLog(MediaLog::Quiet); }

int DefaultThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count cannot be told; one thread is used then. The
  // upper bound is 256.
  return cores == 0 ? 1 : static_cast<int>(std::min(cores, 256u));
}

void RunJobs(size_t count, int threads, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  // A job that throws (no memory, no media module) stops the others from
  // starting; the first exception is thrown again in the caller's thread,
  // where unwinding removes the outputs in flight.
  std::mutex failedLock;
  std::exception_ptr failed;
  auto work = [&] {
    try {
      // Each thread draws its next index from the shared counter in one atomic step, so no index
      // is drawn twice and a slow job does not hold up the others.
      for (size_t i = next++; i < count; i = next++) job(i);
    } catch (...) {
      // Moving the counter to the end makes each later draw fail the test against count. Jobs
      // already running are not interrupted. An exception that left the thread function would end
      // the whole program, hence the catch.
      next = count;
      const std::lock_guard<std::mutex> hold(failedLock);
      if (!failed) failed = std::current_exception();
    }
  };
  // The caller's thread works too, so one helper fewer is started: 5 jobs on 4 threads need 3
  // helpers, and 0 jobs need none. A thread count below 1 is taken as 1.
  const size_t helpers =
      std::min(count, static_cast<size_t>(std::max(threads, 1))) - (count > 0 ? 1 : 0);
  std::vector<std::thread> pool;
  for (size_t i = 0; i < helpers; ++i) pool.emplace_back(work);
  work();
  // All helpers must be joined before the function is left, by the rethrow as well, since they use
  // its local variables by reference.
  for (std::thread& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
}

bool MayWrite(const std::string& path, bool overwrite, std::string* error) {
  return MayReplace(path, overwrite, error);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat x {
  }, y{};
  // stat follows links, so a link and its target count as the same file. If either path cannot be
  // examined, the answer is false.
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// Every early return leaves ok false and names the problem; ok becomes true only after both sides
// have ended together.
ApeCheck CheckApeAgainst(
    const std::string& path, const PcmSpec& spec,
    const std::function<bool(std::vector<uint8_t>*, std::string*)>& reference) {
  ApeCheck check;
  ape::WideText name(ape::AnsiToWide(path.c_str()));
  // Declared before the decoder and so destroyed after it: the source reads through this object by
  // plain pointer.
  auto io = std::make_unique<ape::LocalFileIo>();
  if (!name || io->OpenReadOnly(name.get()) != ape::ErrorCode::Ok) {
    check.problem = "it cannot be opened again";
    return check;
  }
  ape::ErrorCode rc = ape::ErrorCode::Ok;
  auto* source = new ape::ApeSource(&rc, io.get());
  if (rc != ape::ErrorCode::Ok) {
    delete source;
    check.problem = "it is not a readable APE file";
    return check;
  }
  std::unique_ptr<ape::BlockDecoder> decoder = ape::CreateBlockDecoder(source, -1, -1, &rc);
  if (!decoder) {
    check.problem = std::string("it cannot be decoded: ") + ape::ErrorText(rc);
    return check;
  }
  const auto channels = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::Channels));
  const auto bits = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::BitsPerSample));
  const auto rate = static_cast<int32_t>(decoder->GetInfo(ape::InfoKey::SampleRate));
  // Checked before any audio is read, because the buffer and all block arithmetic below take their
  // block size from spec.
  if (channels != spec.channels || bits != spec.bitsPerSample || rate != spec.sampleRate) {
    check.problem =
        "the file holds " + DescribeSpec({rate, channels, bits}) + ", not " + DescribeSpec(spec);
    return check;
  }
  const auto align = static_cast<size_t>(spec.BlockAlign());
  constexpr int32_t kChunk = 65536;
  std::vector<uint8_t> decoded(align * kChunk);
  std::vector<uint8_t> expected;
  size_t used = 0;
  bool referenceDone = false;
  for (;;) {
    int32_t got = 0;
    rc = decoder->GetData(decoded.data(), kChunk, &got);
    // Damage is looked at before the general result code, so that the message can name the frame;
    // -1 stands for a frame that was not listed.
    const std::vector<int32_t> damaged = decoder->TakeCorruptFrames();
    if (!damaged.empty() || rc == ape::ErrorCode::FrameCorrupt) {
      check.problem =
          "frame " + std::to_string(damaged.empty() ? -1 : damaged.front()) + " fails its checksum";
      return check;
    }
    if (rc != ape::ErrorCode::Ok) {
      check.problem = std::string("decoding failed: ") + ape::ErrorText(rc);
      return check;
    }
    const size_t bytes = static_cast<size_t>(got) * align;
    // The reference delivers chunks of its own size, so it is asked until enough bytes are there
    // for this piece. The part already compared is erased first, which keeps the vector from
    // growing with the whole audio.
    while (!referenceDone && expected.size() - used < bytes) {
      expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(used));
      used = 0;
      std::string error;
      if (!reference(&expected, &error)) {
        // False with a text is a failure of the source; false without one is its end.
        if (!error.empty()) {
          check.problem = error;
          return check;
        }
        referenceDone = true;
      }
    }
    const size_t available = expected.size() - used;
    const size_t same = std::min(bytes, available);
    // Too few reference bytes mean the file is longer than its source, unless a difference is
    // found earlier in the shared part.
    if (same < bytes || std::memcmp(decoded.data(), expected.data() + used, same) != 0) {
      size_t at = 0;
      while (at < same && decoded[at] == expected[used + at]) ++at;
      // The byte offset is turned into a block number. With 65536 blocks already compared and 4
      // bytes a block, a difference at byte 10 is in block 65536 + 2 = 65538.
      check.problem =
          at < same ? "block " + std::to_string(check.blocks + static_cast<int64_t>(at / align)) +
                          " differs from the source"
                    : std::string("the file holds more audio than its source");
      return check;
    }
    used += bytes;
    check.blocks += got;
    // A read of no blocks marks the end of the file; it passes the comparison above with zero
    // bytes.
    if (got == 0) break;
  }
  // Whatever the source still holds was lost.
  while (!referenceDone && expected.size() == used) {
    std::string error;
    if (!reference(&expected, &error)) referenceDone = true;
  }
  if (expected.size() > used) {
    check.problem =
        "the file ends at block " + std::to_string(check.blocks) + ", before its source does";
    return check;
  }
  check.ok = true;
  return check;
}

std::string FormatLength(int64_t blocks, int32_t rate) { return FormatBlocks(blocks, rate); }

// Units are decimal: 9999 gives "9999 bytes", 10000 gives "10.0 kB" and 12345678 gives "12.3 MB".
std::string FormatBytes(uint64_t bytes) {
  char text[32];
  if (bytes < 10000) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 10000000) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  }
  return text;
}

std::string DescribeSpec(const PcmSpec& spec) {
  // Only one and two channels have names; six channels of 24 bits at 96000 Hz read "24-bit 6
  // channels 96000 Hz".
  const std::string layout = spec.channels == 1   ? "mono"
                             : spec.channels == 2 ? "stereo"
                                                  : std::to_string(spec.channels) + " channels";
  return std::to_string(spec.bitsPerSample) + "-bit " + layout + " " +
         std::to_string(spec.sampleRate) + " Hz";
}

}  // namespace apehost
