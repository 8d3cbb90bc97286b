// Window, buffering, seeking and info keys of the legacy front end.
#include "decoder/legacy/LegacyBlockDecoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "decoder/container/DecoderWindow.h"
#include "decoder/container/WrapMath.h"

namespace ape {

namespace {

// Legacy streams have 9,216 or 73,728 blocks per frame; the core holds up to this.
constexpr int32_t kMaxBlocksPerFrame = 1 << 20;

int32_t Info(InfoProvider& source, InfoKey key, intptr_t argument = 0) {
  return static_cast<int32_t>(source.GetInfo(key, argument));
}

// Room for the rest of one frame plus a new one.
int64_t FrameBufferBytes(int64_t blocksPerFrame, int64_t blockAlign) {
  // Computed in 64 bits so CheckStream can test the size against the int32_t range before it is
  // narrowed. 73,728 blocks of 4 bytes need 589,856 bytes; small frames get the 65,536 floor.
  return std::max<int64_t>(blocksPerFrame * blockAlign * 2 + 32, 65536);
}

}  // namespace

// Runs before the constructor stores header values, so later divisions by blocksPerFrame_ and size
// products can rely on the ranges checked here. The version is tested first: a newer stream
// answers Failed whatever its other fields hold.
ErrorCode LegacyBlockDecoder::CheckStream(InfoProvider& source) {
  const int32_t version = Info(source, InfoKey::FileVersion);
  if (version > 3920) return ErrorCode::Failed;
  // No reader decodes the arrays of these versions.
  if (version >= 3891 && version <= 3899) return ErrorCode::UnsupportedFormat;
  const int32_t channels = Info(source, InfoKey::Channels);
  const int32_t bits = Info(source, InfoKey::BitsPerSample);
  const int32_t rate = Info(source, InfoKey::SampleRate);
  const int32_t blockAlign = Info(source, InfoKey::BlockAlign);
  const int32_t bpf = Info(source, InfoKey::BlocksPerFrame);
  const int32_t finalBlocks = Info(source, InfoKey::FinalFrameBlocks);
  const int32_t frames = Info(source, InfoKey::TotalFrames);
  const int32_t total = Info(source, InfoKey::TotalBlocks);
  if (channels != 1 && channels != 2) return ErrorCode::UnsupportedFormat;
  if (bits != 8 && bits != 16 && bits != 24) return ErrorCode::UnsupportedFormat;
  if (blockAlign != channels * (bits / 8)) return ErrorCode::UnsupportedFormat;
  if (rate <= 0 || bpf <= 0 || bpf > kMaxBlocksPerFrame) return ErrorCode::UnsupportedFormat;
  if (FrameBufferBytes(bpf, blockAlign) > std::numeric_limits<int32_t>::max()) {
    return ErrorCode::UnsupportedFormat;
  }
  if (frames < 0 || finalBlocks < 0 || finalBlocks > bpf) return ErrorCode::UnsupportedFormat;
  // Three frames of 73,728 blocks with 1,000 in the last must total 148,456. The 64-bit product
  // keeps a large frame count from overflowing before the comparison.
  const int64_t expected = frames == 0 ? 0 : static_cast<int64_t>(frames - 1) * bpf + finalBlocks;
  if (expected != total || total < 0) return ErrorCode::UnsupportedFormat;
  const int32_t level = Info(source, InfoKey::CompressionLevel);
  if (level != 1000 && level != 2000 && level != 3000 && level != 4000) {
    return ErrorCode::UnsupportedLevel;
  }
  return ErrorCode::Ok;
}

LegacyBlockDecoder::LegacyBlockDecoder(ErrorCode* errorOut, ApeSource* source, int32_t startBlock,
                                       int32_t finishBlock)
    : source_(source) {
  ErrorCode ignored;
  if (errorOut == nullptr) errorOut = &ignored;
  *errorOut = source_ ? CheckStream(*source_) : ErrorCode::Failed;
  if (*errorOut != ErrorCode::Ok) {
    // Such a decoder is only destroyed, but stays harmless until then.
    initialized_ = true;
    // With initialized_ already true, Initialize returns this error at once, so GetData and Seek
    // stop before they touch the reader or the null frame buffer. sampleRate_ stays 0, which is
    // how GetInfo recognises a refused stream.
    setupError_ = *errorOut;
    return;
  }
  ApeSource& s = *source_;
  version_ = Info(s, InfoKey::FileVersion);
  sampleRate_ = Info(s, InfoKey::SampleRate);
  blockAlign_ = Info(s, InfoKey::BlockAlign);
  blocksPerFrame_ = Info(s, InfoKey::BlocksPerFrame);
  finalFrameBlocks_ = Info(s, InfoKey::FinalFrameBlocks);
  totalFrames_ = Info(s, InfoKey::TotalFrames);
  totalBlocks_ = Info(s, InfoKey::TotalBlocks);
  // 8-bit PCM is unsigned, so its quiet level sits mid-range. Wider samples are zero in every
  // byte, which lets DecodeInto fill a frame by repeating this one byte.
  silence_ = Info(s, InfoKey::BitsPerSample) == 8 ? 127 : 0;
  (void)s.GetInfo(InfoKey::WaveFormat, reinterpret_cast<intptr_t>(&waveFormat_));

  const BlockRange window = ClampWindow(startBlock, finishBlock, totalBlocks_);
  startBlock_ = window.start;
  finishBlock_ = window.finish;
  isWindow_ = window.isWindow;
}

// The explicit order matters: members are destroyed in reverse order of declaration, which would
// free source_ before frameReader_.
LegacyBlockDecoder::~LegacyBlockDecoder() {
  // The reader only borrows the source's stream.
  (void)frameReader_.Release();
  source_.reset();
  frameBuffer_.reset();
}

int32_t LegacyBlockDecoder::FrameBlocks(int32_t frame) const {
  if (frame < 0 || frame >= totalFrames_) return -1;
  return frame == totalFrames_ - 1 ? finalFrameBlocks_ : blocksPerFrame_;
}

ErrorCode LegacyBlockDecoder::Initialize(bool position) {
  // The first call decides: its outcome is kept and a failure is not retried. Once a Seek has
  // initialised the decoder, GetData's call returns here and leaves the sought position alone.
  if (initialized_) return setupError_;
  initialized_ = true;
  // The reader gets this decoder as its provider, so its header and seek queries pass through
  // GetInfo, which needs the fields the constructor filled.
  ErrorCode rc = frameReader_.Initialize(this);
  if (rc != ErrorCode::Ok) return setupError_ = rc;
  // No frame is longer than the stream.
  const int64_t bytes = FrameBufferBytes(std::min(blocksPerFrame_, totalBlocks_), blockAlign_);
  frameBuffer_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
  if (!frameBuffer_) return setupError_ = ErrorCode::OutOfMemory;
  bufferBytes_ = static_cast<int32_t>(bytes);
  if (!position) return ErrorCode::Ok;
  bool damaged = false;
  // Damage in the first frame is no setup failure; bufferDamaged_ keeps it for GetData to report.
  rc = Position(0, &damaged);
  if (rc != ErrorCode::Ok) return setupError_ = rc;
  return ErrorCode::Ok;
}

int32_t LegacyBlockDecoder::DecodeInto(uint8_t* output, int32_t frame, bool* damaged) {
  const int32_t got = frameReader_.DecodeFrame(output, frame);
  if (got >= 0) return got;
  // The frame's blocks still count: silence stands in for them.
  const int32_t blocks = std::max(FrameBlocks(frame), 0);
  std::memset(output, silence_, static_cast<size_t>(blocks) * static_cast<size_t>(blockAlign_));
  *damaged = true;
  corruptFrames_.Note(frame);
  return blocks;
}

ErrorCode LegacyBlockDecoder::Position(int32_t block, bool* damaged) {
  *damaged = false;
  const int64_t target = SeekTarget({startBlock_, finishBlock_, isWindow_}, block);
  const auto frame = static_cast<int32_t>(target / blocksPerFrame_);
  // With 73,728 blocks per frame and 4 bytes per block, target 100,000 gives frame 1 and a skip of
  // 26,272 blocks, or 105,088 bytes.
  const int64_t skip = (target % blocksPerFrame_) * blockAlign_;
  bufferStart_ = 0;
  bytesBuffered_ = 0;
  bufferDamaged_ = false;
  nextFrame_ = frame + 1;
  currentBlock_ = static_cast<int32_t>(target);
  // An empty window delivers nothing: no frame is decoded for it.
  if (target >= finishBlock_) return ErrorCode::Ok;
  // A frame decodes to the same blocks however it is reached: one still
  // whole in the buffer is not decoded again. A damaged one is, so that each
  // seek into it reports it.
  int32_t got = wholeBlocks_;
  // On a match the buffer still begins with this frame's first byte, because handing data out only
  // moves bufferStart_ and the resets above erase nothing.
  if (frame != wholeFrame_) {
    got = DecodeInto(frameBuffer_.get(), frame, damaged);
    bufferDamaged_ = *damaged;
    wholeFrame_ = *damaged || got <= 0 ? -1 : frame;
    wholeBlocks_ = got;
  }
  const int64_t rest = static_cast<int64_t>(got) * blockAlign_ - skip;
  if (rest > 0) {
    bufferStart_ = static_cast<int32_t>(skip);
    bytesBuffered_ = static_cast<int32_t>(rest);
  }
  return ErrorCode::Ok;
}

ErrorCode LegacyBlockDecoder::GetData(void* buffer, int32_t blocks, int32_t* retrieved) {
  if (retrieved) *retrieved = 0;
  const ErrorCode init = Initialize(true);
  if (init != ErrorCode::Ok) return init;
  // A request past the window is cut: with 100 blocks left, asking for 500 gives 100. A negative
  // request becomes zero and then needs no buffer.
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(blocks, finishBlock_ - currentBlock_));
  if (n > 0 && buffer == nullptr) return ErrorCode::Failed;
  ErrorCode result = ErrorCode::Ok;

  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t wanted = n * blockAlign_;
  int64_t left = wanted;
  // Starts above zero so the loop can begin; a later 0 from DecodeInto means the stream has ended
  // and stops it with a short count.
  int32_t got = 1;
  while (left > 0 && got > 0) {
    const int64_t chunk = std::min<int64_t>(left, bytesBuffered_);
    if (chunk > 0) {
      // Every call that hands out a damaged frame's silence says so.
      if (bufferDamaged_) result = ErrorCode::FrameCorrupt;
      std::memcpy(out + (wanted - left), frameBuffer_.get() + bufferStart_,
                  static_cast<size_t>(chunk));
      bufferStart_ += static_cast<int32_t>(chunk);
      bytesBuffered_ -= static_cast<int32_t>(chunk);
      left -= chunk;
    }
    // Stop before decoding: a request served from the buffer must not overwrite the bytes that
    // remain in it.
    if (left <= 0) break;
    // Everything buffered has been handed out: the next frame goes to the front.
    bufferStart_ = 0;
    bool damaged = false;
    // Damage is only noted here; result changes on the next pass, when bytes of this frame are
    // really copied out.
    got = DecodeInto(frameBuffer_.get(), nextFrame_, &damaged);
    wholeFrame_ = damaged || got <= 0 ? -1 : nextFrame_;
    wholeBlocks_ = got;
    nextFrame_ += 1;
    bufferDamaged_ = damaged;
    bytesBuffered_ = got * blockAlign_;
  }
  const auto delivered = static_cast<int32_t>((wanted - left) / blockAlign_);
  currentBlock_ += delivered;
  if (retrieved) *retrieved = delivered;
  return result;
}

ErrorCode LegacyBlockDecoder::Seek(int32_t block) {
  // Passes false because Position below decodes the target's frame itself; the window's first
  // frame would be decoded for nothing.
  const ErrorCode init = Initialize(false);
  if (init != ErrorCode::Ok) return init;
  bool damaged = false;
  const ErrorCode rc = Position(block, &damaged);
  if (rc != ErrorCode::Ok) return rc;
  // bufferDamaged_ stays set after this Failed, so the next GetData delivers the silence with
  // FrameCorrupt.
  return damaged ? ErrorCode::Failed : ErrorCode::Ok;
}

std::vector<int32_t> LegacyBlockDecoder::TakeCorruptFrames() { return corruptFrames_.Take(); }

intptr_t LegacyBlockDecoder::GetInfo(InfoKey key, intptr_t argument1, intptr_t argument2) {
  if (!source_) return -1;
  if (sampleRate_ <= 0) return source_->GetInfo(key, argument1, argument2);  // refused stream
  const DecoderWindow window{startBlock_, finishBlock_,    isWindow_,    sampleRate_,
                             blockAlign_, blocksPerFrame_, totalFrames_, &waveFormat_};
  intptr_t answer = 0;
  // Keys the window can answer take the current position into account; the rest fall through to
  // the source.
  if (AnswerWindowInfo(window, *source_, currentBlock_, nextFrame_, key, argument1, argument2,
                       &answer))
    return answer;
  return source_->GetInfo(key, argument1, argument2);
}

}  // namespace ape
