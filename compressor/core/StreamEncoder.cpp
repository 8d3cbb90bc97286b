// The streaming encoder: gathers PCM into frames, encodes each frame as soon
// as it is full, lays the frames end to end in the stored byte order, and at
// Finish builds the header region (descriptor and header, or the older
// 32-byte header, the seek table and the stored WAV header) that depends on
// the frame count.
//
// Byte placement: the reader consumes every 4-byte group of the frame data,
// counted from the first frame, in the order 3, 2, 1, 0. Frames are made in
// reading order and swapped group by group here; a frame starts wherever the
// previous one ended, not necessarily on a group boundary, and its seek
// table entry is that reading-order offset plus the first frame's offset.
#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "compressor/core/ApeEncoder.h"
#include "compressor/core/EncoderTraits.h"
#include "compressor/core/FrameEncoder.h"
#include "decoder/container/SourceFacts.h"
#include "decoder/container/ThreadCache.h"

namespace ape::enc {

namespace {

// Seek table entries wrap at 4 GiB and the frame data length has two words,
// so the stream itself has no practical limit; the header counts blocks in
// 32 bits, and readers hold a stored WAV header in memory.
constexpr uint64_t kStreamLimit = uint64_t{1} << 62;
constexpr int64_t kMaxBlocks = 0x7FFFFFFF;
constexpr size_t kMaxWavHeaderBytes = 0x3FFFFFFF;

void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFFu);
  Put16(v, x >> 16);
}

}  // namespace

struct StreamEncoder::Settings {
  PcmFormat format;
  EncoderTraits traits;
  std::vector<uint8_t> wavHeader;
  int32_t blockAlign = 0;
  size_t frameBytes = 0;  // PCM bytes of a full frame
};

// ---------------------------------------------------------------- sinks

ErrorCode MemorySink::WriteFrames(const uint8_t* data, size_t bytes) {
  try {
    frames_.insert(frames_.end(), data, data + bytes);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  return ErrorCode::Ok;
}

ErrorCode MemorySink::Complete(const uint8_t* head, size_t headBytes, const uint8_t* tail,
                               size_t tailBytes) {
  try {
    frames_.insert(frames_.begin(), head, head + headBytes);
    frames_.insert(frames_.end(), tail, tail + tailBytes);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  return ErrorCode::Ok;
}

// ---------------------------------------------------------------- encoder

StreamEncoder::StreamEncoder() = default;
StreamEncoder::~StreamEncoder() = default;

int32_t StreamEncoder::BlocksPerFrame() const { return settings_->traits.blocksPerFrame; }

size_t StreamEncoder::HeadBytes(int32_t version, int32_t frames, size_t wavHeaderBytes) {
  const size_t table = 4 * static_cast<size_t>(frames < 0 ? 0 : frames);
  return (version >= 3980 ? 52 + 24 : 32) + table + wavHeaderBytes;
}

std::unique_ptr<StreamEncoder> StreamEncoder::Create(const PcmFormat& format,
                                                     const EncodeOptions& options,
                                                     EncodedSink* sink, ErrorCode* errorOut) {
  ErrorCode ignored;
  ErrorCode& error = errorOut != nullptr ? *errorOut : ignored;
  error = ErrorCode::Ok;
  if (sink == nullptr) {
    error = ErrorCode::InvalidParameter;
    return nullptr;
  }
  if ((format.channels != 1 && format.channels != 2) ||
      (format.bitsPerSample != 8 && format.bitsPerSample != 16 && format.bitsPerSample != 24) ||
      format.sampleRate <= 0) {
    error = ErrorCode::UnsupportedFormat;
    return nullptr;
  }
  EncoderTraits traits;
  error = MakeTraits(options.version, options.level, options.blocksPerFrame, &traits);
  if (error != ErrorCode::Ok) return nullptr;
  if (options.wavHeader.size() > kMaxWavHeaderBytes) {
    error = ErrorCode::InvalidParameter;
    return nullptr;
  }
  std::unique_ptr<StreamEncoder> s(new (std::nothrow) StreamEncoder());
  if (!s) {
    error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  try {
    s->settings_ = std::make_unique<Settings>();
    Settings& st = *s->settings_;
    st.format = format;
    st.traits = traits;
    st.wavHeader = options.wavHeader;
    st.blockAlign = format.channels * format.bitsPerSample / 8;
    st.frameBytes = static_cast<size_t>(traits.blocksPerFrame) * static_cast<size_t>(st.blockAlign);
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  int32_t threads = options.threads;
  if (threads <= 0) {
    // Asked once: it costs a look into the system, and a program may make an
    // encoder for each of many short files.
    static const unsigned cores = std::thread::hardware_concurrency();
    threads = cores == 0 ? 1 : static_cast<int32_t>(std::min(cores, 8u));
  }
  try {
    s->slots_.resize(static_cast<size_t>(threads));
    s->workers_.reserve(static_cast<size_t>(threads) - 1);
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
    return nullptr;
  }
  // The first slot's encoder now, to report a failure here; the others when
  // a batch first needs them.
  s->slots_[0].encoder = FrameEncoder::Create(format, traits, traits.blocksPerFrame, &error);
  if (!s->slots_[0].encoder) return nullptr;
  s->sink_ = sink;
  return s;
}

ErrorCode StreamEncoder::AppendLogical(const std::vector<uint8_t>& bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  swapped_.resize((static_cast<size_t>(groupFill_) + n) / 4 * 4);
  uint8_t* w = swapped_.data();
  while (groupFill_ != 0 && n > 0) {
    group_[groupFill_++] = *p++;
    --n;
    if (groupFill_ == 4) {
      w[0] = group_[3], w[1] = group_[2], w[2] = group_[1], w[3] = group_[0];
      w += 4;
      groupFill_ = 0;
    }
  }
  for (; n >= 4; n -= 4, p += 4, w += 4) {
    uint32_t group;
    std::memcpy(&group, p, 4);
    group = __builtin_bswap32(group);
    std::memcpy(w, &group, 4);
  }
  while (n > 0) {
    group_[groupFill_++] = *p++;
    --n;
  }
  logicalBytes_ += bytes.size();
  storedBytes_ += swapped_.size();
  return swapped_.empty() ? ErrorCode::Ok : sink_->WriteFrames(swapped_.data(), swapped_.size());
}

ErrorCode StreamEncoder::EncodeSlots(size_t count) {
  const Settings& st = *settings_;
  const auto blockAlign = static_cast<size_t>(st.blockAlign);
  for (size_t i = 0; i < count; ++i) {
    Slot& slot = slots_[i];
    if (!slot.encoder) {
      ErrorCode rc;
      slot.encoder = FrameEncoder::Create(st.format, st.traits, st.traits.blocksPerFrame, &rc);
      if (!slot.encoder) return failure_ = rc;
    }
  }
  auto run = [blockAlign](Slot* slot) {
    slot->bytes.clear();
    try {
      slot->result = slot->encoder->Encode(
          slot->pcm.data(), static_cast<int32_t>(slot->pcm.size() / blockAlign), &slot->bytes);
    } catch (const std::bad_alloc&) {
      slot->result = ErrorCode::OutOfMemory;
    }
  };
  // Parked threads of the process-wide cache: a program encoding many short
  // streams does not start new threads for each batch.
  workers_.clear();
  for (size_t i = 1; i < count; ++i) {
    Slot* slot = &slots_[i];
    try {
      workers_.emplace_back([run, slot] { run(slot); });
    } catch (const std::system_error&) {
      run(slot);  // no thread to be had: do it here
    } catch (const std::bad_alloc&) {
      run(slot);  // nor memory to hand it over
    }
  }
  run(&slots_[0]);
  for (PooledThread& worker : workers_) worker.join();
  workers_.clear();

  for (size_t i = 0; i < count; ++i) {
    Slot& slot = slots_[i];
    if (slot.result != ErrorCode::Ok) return failure_ = slot.result;
    const auto blocks = static_cast<int32_t>(slot.pcm.size() / blockAlign);
    if (HeadBytes(st.traits.version, TotalFrames() + 1, st.wavHeader.size()) + logicalBytes_ +
            slot.bytes.size() + 4 >
        kStreamLimit) {
      return failure_ = ErrorCode::InvalidInput;
    }
    frameStarts_.push_back(logicalBytes_);
    totalBlocks_ += blocks;
    finalFrameBlocks_ = blocks;
    const ErrorCode rc = AppendLogical(slot.bytes);
    if (rc != ErrorCode::Ok) return failure_ = rc;
    slot.pcm.clear();
  }
  return ErrorCode::Ok;
}

ErrorCode StreamEncoder::AddData(const uint8_t* data, size_t bytes) {
  if (failure_ != ErrorCode::Ok) return failure_;
  if (finished_) return ErrorCode::InvalidParameter;
  if (bytes == 0) return ErrorCode::Ok;
  if (data == nullptr) return ErrorCode::InvalidParameter;
  const Settings& st = *settings_;
  if (static_cast<uint64_t>(acceptedBytes_) + bytes >
      static_cast<uint64_t>(kMaxBlocks) * static_cast<uint64_t>(st.blockAlign)) {
    return failure_ = ErrorCode::InvalidInput;
  }
  acceptedBytes_ += static_cast<int64_t>(bytes);
  try {
    while (bytes > 0) {
      std::vector<uint8_t>& pcm = slots_[filled_].pcm;
      const size_t take = std::min(bytes, st.frameBytes - pcm.size());
      // The room grows with the data: a short stream of long frames does
      // not take a whole frame's room.
      if (pcm.capacity() < pcm.size() + take) {
        pcm.reserve(std::min(st.frameBytes, std::max(pcm.size() + take, 2 * pcm.capacity())));
      }
      pcm.insert(pcm.end(), data, data + take);
      data += take;
      bytes -= take;
      if (pcm.size() < st.frameBytes) break;
      if (++filled_ == slots_.size()) {
        filled_ = 0;
        const ErrorCode rc = EncodeSlots(slots_.size());
        if (rc != ErrorCode::Ok) return rc;
      }
    }
  } catch (const std::bad_alloc&) {
    return failure_ = ErrorCode::OutOfMemory;
  }
  return ErrorCode::Ok;
}

std::vector<uint8_t> StreamEncoder::BuildHead(uint32_t firstFrame, uint64_t frameDataBytes,
                                              uint32_t wavTerminatingBytes) const {
  const Settings& st = *settings_;
  const EncoderTraits& t = st.traits;
  const auto frames = static_cast<uint32_t>(frameStarts_.size());
  uint32_t flags = 0;
  if (st.format.bitsPerSample == 8) flags |= FormatFlag::EightBit;
  if (st.format.bitsPerSample == 24) flags |= FormatFlag::TwentyFourBit;
  if (st.wavHeader.empty()) flags |= FormatFlag::CreateWavHeader;
  const auto wavHeaderBytes = static_cast<uint32_t>(st.wavHeader.size());

  std::vector<uint8_t> head;
  head.reserve(firstFrame);
  const uint8_t magic[4] = {'M', 'A', 'C', ' '};
  head.insert(head.end(), magic, magic + 4);
  Put16(head, static_cast<uint32_t>(t.version));
  if (t.currentLayout) {
    Put16(head, 0);
    Put32(head, 52);
    Put32(head, 24);
    Put32(head, 4 * frames);
    Put32(head, wavHeaderBytes);
    Put32(head, static_cast<uint32_t>(frameDataBytes));
    Put32(head, static_cast<uint32_t>(frameDataBytes >> 32));
    Put32(head, wavTerminatingBytes);
    head.insert(head.end(), 16, uint8_t{0});
    Put16(head, static_cast<uint32_t>(t.level));
    Put16(head, flags);
    Put32(head, static_cast<uint32_t>(t.blocksPerFrame));
    Put32(head, static_cast<uint32_t>(finalFrameBlocks_));
    Put32(head, frames);
    Put16(head, static_cast<uint32_t>(st.format.bitsPerSample));
    Put16(head, static_cast<uint32_t>(st.format.channels));
    Put32(head, static_cast<uint32_t>(st.format.sampleRate));
    for (uint64_t start : frameStarts_) Put32(head, static_cast<uint32_t>(firstFrame + start));
    head.insert(head.end(), st.wavHeader.begin(), st.wavHeader.end());
  } else {
    flags |= FormatFlag::Crc;
    Put16(head, static_cast<uint32_t>(t.level));
    Put16(head, flags);
    Put16(head, static_cast<uint32_t>(st.format.channels));
    Put32(head, static_cast<uint32_t>(st.format.sampleRate));
    Put32(head, wavHeaderBytes);
    Put32(head, wavTerminatingBytes);
    Put32(head, frames);
    Put32(head, static_cast<uint32_t>(finalFrameBlocks_));
    head.insert(head.end(), st.wavHeader.begin(), st.wavHeader.end());
    for (uint64_t start : frameStarts_) Put32(head, static_cast<uint32_t>(firstFrame + start));
  }
  return head;
}

ErrorCode StreamEncoder::Finish(const uint8_t* trailing, size_t trailingBytes,
                                size_t wavTerminatingBytes) {
  if (failure_ != ErrorCode::Ok) return failure_;
  if (finished_) return ErrorCode::InvalidParameter;
  if ((trailing == nullptr && trailingBytes > 0) || wavTerminatingBytes > trailingBytes) {
    return ErrorCode::InvalidParameter;
  }
  const Settings& st = *settings_;
  finished_ = true;
  try {
    // The frames gathered so far and the last, partial one go out together.
    std::vector<uint8_t>& last = slots_[filled_].pcm;
    const size_t align = static_cast<size_t>(st.blockAlign);
    const bool partialBlock = last.size() % align != 0;
    last.resize(last.size() / align * align);
    const size_t count = filled_ + (last.empty() ? 0 : 1);
    filled_ = 0;
    if (count > 0) {
      const ErrorCode rc = EncodeSlots(count);
      if (rc != ErrorCode::Ok) return rc;
    }
    if (!st.traits.currentLayout && frameStarts_.empty()) {
      // The older header cannot describe a stream without frames.
      return failure_ = ErrorCode::InvalidInput;
    }
    if (groupFill_ != 0) {
      // Pad the last group so that its bytes land where the reader looks.
      const std::vector<uint8_t> pad(static_cast<size_t>(4 - groupFill_), 0);
      const uint64_t logical = logicalBytes_;
      const ErrorCode rc = AppendLogical(pad);
      logicalBytes_ = logical;
      if (rc != ErrorCode::Ok) return failure_ = rc;
    }
    const size_t headBytes = HeadBytes(st.traits.version, TotalFrames(), st.wavHeader.size());
    if (headBytes + storedBytes_ + trailingBytes > kStreamLimit) {
      return failure_ = ErrorCode::InvalidInput;
    }
    const std::vector<uint8_t> head = BuildHead(static_cast<uint32_t>(headBytes), storedBytes_,
                                                static_cast<uint32_t>(wavTerminatingBytes));
    const ErrorCode rc = sink_->Complete(head.data(), head.size(), trailing, trailingBytes);
    if (rc != ErrorCode::Ok) return failure_ = rc;
    return partialBlock ? ErrorCode::InvalidInput : ErrorCode::Ok;
  } catch (const std::bad_alloc&) {
    return failure_ = ErrorCode::OutOfMemory;
  }
}

ErrorCode EncodeToMemory(const PcmFormat& format, const uint8_t* pcm, size_t bytes,
                         const EncodeOptions& options, std::vector<uint8_t>* out) {
  if (out == nullptr || (pcm == nullptr && bytes > 0)) return ErrorCode::InvalidParameter;
  out->clear();
  MemorySink sink;
  ErrorCode rc;
  auto encoder = StreamEncoder::Create(format, options, &sink, &rc);
  if (!encoder) return rc;
  const auto blockAlign = static_cast<size_t>(format.channels * format.bitsPerSample / 8);
  if (bytes % blockAlign != 0) return ErrorCode::InvalidParameter;
  rc = encoder->AddData(pcm, bytes);
  if (rc != ErrorCode::Ok) return rc;
  rc = encoder->Finish(options.wavTerminating.data(), options.wavTerminating.size(),
                       options.wavTerminating.size());
  if (rc != ErrorCode::Ok) return rc;
  out->swap(sink.Bytes());
  return ErrorCode::Ok;
}

}  // namespace ape::enc
