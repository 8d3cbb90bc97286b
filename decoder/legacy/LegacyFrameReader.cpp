// Frame positioning, the frame header by version and the frame checks.
#include "decoder/legacy/LegacyFrameReader.h"

#include <new>

#include "decoder/base/FormatRules.h"
#include "decoder/container/SourceFacts.h"
#include "decoder/container/WrapMath.h"
#include "decoder/current/SampleAssembler.h"

namespace ape {

namespace {
constexpr uint32_t Magnitude(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}
}  // namespace

ErrorCode LegacyFrameReader::Initialize(InfoProvider* provider) {
  if (initialized_) (void)Release();
  if (provider == nullptr) return ErrorCode::LegacySetupFailed;
  provider_ = provider;
  lastFrame_ = -1;
  version_ = static_cast<int32_t>(provider->GetInfo(InfoKey::FileVersion));
  formatFlags_ = static_cast<uint32_t>(provider->GetInfo(InfoKey::FormatFlags));
  channels_ = static_cast<int32_t>(provider->GetInfo(InfoKey::Channels));
  blocksPerFrame_ = static_cast<int32_t>(provider->GetInfo(InfoKey::BlocksPerFrame));
  finalFrameBlocks_ = static_cast<int32_t>(provider->GetInfo(InfoKey::FinalFrameBlocks));
  totalFrames_ = static_cast<int32_t>(provider->GetInfo(InfoKey::TotalFrames));
  waveFormat_ = WAVEFORMATEX{};
  (void)provider->GetInfo(InfoKey::WaveFormat, reinterpret_cast<intptr_t>(&waveFormat_));

  ErrorCode rc = ErrorCode::OutOfMemory;
  core_.reset(new (std::nothrow) LegacyPredictionCore(provider, &rc));
  if (!core_ || rc != ErrorCode::Ok) {
    const ErrorCode result = core_ ? rc : ErrorCode::OutOfMemory;
    (void)Release();
    return result;
  }
  initialized_ = true;
  return ErrorCode::Ok;
}

ErrorCode LegacyFrameReader::Release() {
  core_.reset();
  provider_ = nullptr;
  lastFrame_ = -1;
  initialized_ = false;
  return ErrorCode::Ok;
}

uint32_t LegacyFrameReader::MagnitudeSum(const int32_t* x, const int32_t* y, int32_t channels,
                                         int32_t blocks) {
  uint32_t sum = 0;
  if (channels == 2) {
    for (int32_t i = 0; i < blocks; ++i) {
      const int32_t c0 = SubWrap(x[i], y[i] / 2);
      const int32_t c1 = AddWrap(c0, y[i]);
      sum += Magnitude(c0) + Magnitude(c1);
    }
  } else if (channels == 1) {
    for (int32_t i = 0; i < blocks; ++i) sum += Magnitude(x[i]);
  }
  return sum;
}

ErrorCode LegacyFrameReader::SeekToFrame(int32_t frame) {
  EntropyReader& reader = *core_->Reader();
  const bool readOn = lastFrame_ != -1 && frame == lastFrame_ + 1;
  // Newer frames start on byte boundaries; older ones follow bit for bit.
  if (readOn && version_ > 3800) reader.AlignToByte();
  // A frame the seek table cannot place is not read from anywhere else.
  const int64_t byte = provider_->GetInfo(InfoKey::SeekByte64, frame);
  if (byte < 0) return ErrorCode::ReadFailed;
  int64_t position = byte;
  uint32_t bitIndex = 0;
  if (version_ > 3800) {
    // The reader's 4-byte groups are counted from the first frame.
    const int64_t first = provider_->GetInfo(InfoKey::SeekByte64, 0);
    if (first < 0) return ErrorCode::ReadFailed;
    const int64_t skip = (((byte - first) % 4) + 4) % 4;
    position = byte - skip;
    bitIndex = static_cast<uint32_t>(skip * 8);
    if (position < 0) return ErrorCode::ReadFailed;
  } else {
    const int64_t bit = provider_->GetInfo(InfoKey::SeekBit, frame);
    if (bit < 0 || bit > 255) return ErrorCode::ReadFailed;
    bitIndex = static_cast<uint32_t>(bit);
  }
  // Read on from a clean frame the reader stands where the table puts the
  // next one in a sound stream. Where a hostile table disagrees, the table
  // wins, as it does for a frame that is sought, so the frame comes out the
  // same however it was reached.
  if (readOn && reader.IsAt(position, bitIndex)) return ErrorCode::Ok;
  return reader.Reposition(position, bitIndex);
}

int32_t LegacyFrameReader::DecodeFrame(uint8_t* output, int32_t frame) {
  if (!initialized_ || output == nullptr || frame < 0) return -1;
  if (frame >= totalFrames_) return 0;
  const int32_t blocks = frame + 1 >= totalFrames_ ? finalFrameBlocks_ : blocksPerFrame_;
  // The caller's buffer holds one full frame; the core's arrays a little more.
  if (blocks <= 0 || blocks > blocksPerFrame_) return -1;
  const bool positioned = SeekToFrame(frame) == ErrorCode::Ok;
  // Only a frame that decoded cleanly leaves the reader where the next one starts.
  lastFrame_ = -1;
  if (!positioned) return -1;

  EntropyReader& reader = *core_->Reader();
  reader.ClearDamage();
  uint32_t checkWord = 0;
  uint32_t specialCode = 0;
  const bool hasCrc = (formatFlags_ & FormatFlag::Crc) != 0;
  if (hasCrc) {
    checkWord = reader.DecodeRaw(0, 0);
    if (version_ > 3820) {
      if (checkWord & 0x80000000u) specialCode = reader.DecodeRaw(0, 0);
      checkWord &= 0x7FFFFFFFu;
    }
  } else {
    checkWord = reader.DecodeRaw(1, 30);
    if (checkWord == 0) specialCode = SpecialCode::Silent;
  }

  uint32_t crc = 0xFFFFFFFFu;
  const SampleAssembler assembler;
  if (channels_ == 2 || channels_ == 1) {
    core_->DecodeChannels(blocks, specialCode, frame);
    (void)assembler.AssembleFrame(core_->X(), channels_ == 2 ? core_->Y() : nullptr, blocks,
                                  waveFormat_, output, &crc, version_);
  }
  if (version_ > 3820) crc >>= 1;

  const uint32_t expected = hasCrc ? crc : MagnitudeSum(core_->X(), core_->Y(), channels_, blocks);
  if (reader.Damaged() || expected != checkWord) return -1;
  lastFrame_ = frame;
  return blocks;
}

}  // namespace ape
