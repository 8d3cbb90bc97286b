// Frame loop, window, seeking and info keys of the current front end.
#include "decoder/current/CurrentBlockDecoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "decoder/container/DecoderWindow.h"
#include "decoder/container/WrapMath.h"
#include "decoder/current/RangeReader.h"

namespace ape {

namespace {

constexpr int32_t kExtraBlocks = 4096;  // ring capacity beyond one frame
// Room to write a chunk without a wrap check.
constexpr int32_t kReserveBlocks = 256;

int32_t Info(InfoProvider& source, InfoKey key, intptr_t argument = 0) {
  return static_cast<int32_t>(source.GetInfo(key, argument));
}

}  // namespace

ErrorCode CurrentBlockDecoder::CheckStream(InfoProvider& source) {
  const int32_t version = Info(source, InfoKey::FileVersion);
  if (version < 3930) return ErrorCode::Failed;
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
  if (rate <= 0 || bpf <= 0) return ErrorCode::UnsupportedFormat;
  // The ring holds a frame plus the extra and reserve blocks, plus one byte.
  const int64_t ringBytes =
      (static_cast<int64_t>(bpf) + kExtraBlocks + kReserveBlocks) * blockAlign + 1;
  if (ringBytes > std::numeric_limits<int32_t>::max()) return ErrorCode::UnsupportedFormat;
  if (frames < 0 || finalBlocks < 0 || finalBlocks > bpf) return ErrorCode::UnsupportedFormat;
  const int64_t expected = frames == 0 ? 0 : static_cast<int64_t>(frames - 1) * bpf + finalBlocks;
  if (expected != total || total < 0) return ErrorCode::UnsupportedFormat;
  return CheckPredictorLevel(Info(source, InfoKey::CompressionLevel), version);
}

CurrentBlockDecoder::CurrentBlockDecoder(ErrorCode* errorOut, ApeSource* source, int32_t startBlock,
                                         int32_t finishBlock)
    : source_(source) {
  ErrorCode ignored;
  if (errorOut == nullptr) errorOut = &ignored;
  *errorOut = ErrorCode::Ok;
  if (!source_) {
    *errorOut = setupError_ = ErrorCode::Failed;
    initialized_ = true;
    return;
  }
  *errorOut = CheckStream(*source_);
  if (*errorOut != ErrorCode::Ok) {
    // Such a decoder is only destroyed, but must stay harmless until then.
    initialized_ = true;
    setupError_ = *errorOut;
    return;
  }

  ApeSource& s = *source_;
  version_ = Info(s, InfoKey::FileVersion);
  level_ = Info(s, InfoKey::CompressionLevel);
  channels_ = Info(s, InfoKey::Channels);
  bitsPerSample_ = Info(s, InfoKey::BitsPerSample);
  sampleRate_ = Info(s, InfoKey::SampleRate);
  blockAlign_ = Info(s, InfoKey::BlockAlign);
  blocksPerFrame_ = Info(s, InfoKey::BlocksPerFrame);
  finalFrameBlocks_ = Info(s, InfoKey::FinalFrameBlocks);
  totalFrames_ = Info(s, InfoKey::TotalFrames);
  totalBlocks_ = Info(s, InfoKey::TotalBlocks);
  (void)s.GetInfo(InfoKey::WaveFormat, reinterpret_cast<intptr_t>(&waveFormat_));

  const BlockRange window = ClampWindow(startBlock, finishBlock, totalBlocks_);
  startBlock_ = window.start;
  finishBlock_ = window.finish;
  isWindow_ = window.isWindow;
}

CurrentBlockDecoder::~CurrentBlockDecoder() {
  // Helpers first: they step the predictors. Reader before source: the
  // reader only borrows the source's stream.
  splitter_.reset();
  predictorY_.reset();
  predictorX_.reset();
  entropy_.reset();
  source_.reset();
}

int32_t CurrentBlockDecoder::FrameBlocks(int32_t frame) const {
  if (frame < 0 || frame >= totalFrames_) return -1;
  return frame == totalFrames_ - 1 ? finalFrameBlocks_ : blocksPerFrame_;
}

ErrorCode CurrentBlockDecoder::Initialize(bool position) {
  if (initialized_) return setupError_;
  initialized_ = true;
  // A frame never needs more room than the largest frame the stream has.
  const int32_t frameCapacity = totalFrames_ > 1 ? blocksPerFrame_ : finalFrameBlocks_;
  if (!frameBuffer_.Allocate((frameCapacity + kExtraBlocks) * blockAlign_,
                             kReserveBlocks * blockAlign_)) {
    return setupError_ = ErrorCode::OutOfMemory;
  }
  ErrorCode rc = ErrorCode::Ok;
  entropy_ = CreateEntropyReader(this, version_, &rc);
  if (!entropy_) return setupError_ = (rc != ErrorCode::Ok ? rc : ErrorCode::OutOfMemory);
  // Every version this front end accepts reads through a RangeReader.
  range_ = dynamic_cast<RangeReader*>(entropy_.get());
  if (range_ == nullptr) return setupError_ = ErrorCode::Failed;
  predictorX_ = CreateChannelPredictor(level_, version_, &rc);
  if (!predictorX_) return setupError_ = rc;
  if (channels_ == 2) {
    predictorY_ = CreateChannelPredictor(level_, version_, &rc);
    if (!predictorY_) return setupError_ = rc;
  }
  runs_ = PredictionRunsFor(ActiveCpuLevel(), version_, level_);
  if (runs_.decodeMono == nullptr) return setupError_ = ErrorCode::UnsupportedLevel;
  chunk_.reset(new (std::nothrow) Chunk);
  if (!chunk_) return setupError_ = ErrorCode::OutOfMemory;
  return position ? Seek(0) : ErrorCode::Ok;
}

bool CurrentBlockDecoder::FrameStart(int32_t frame, int64_t* position, uint32_t* bitIndex) const {
  const int64_t first = source_->GetInfo(InfoKey::SeekByte64, 0);
  const int64_t at = source_->GetInfo(InfoKey::SeekByte64, frame);
  if (first < 0 || at < 0) return false;
  // Read from a position a multiple of 4 bytes from the first frame, so the
  // 4-byte groups of the bit order stay aligned to it; the bytes before the
  // frame are skipped as bits. A table entry before the first frame is
  // aligned the same way instead of giving a negative bit index.
  const int64_t d = (((at - first) % 4) + 4) % 4;
  *position = at - d;
  *bitIndex = static_cast<uint32_t>(d * 8);
  return *position >= 0;
}

ErrorCode CurrentBlockDecoder::SeekToFrame(int32_t frame) {
  unplaced_ = false;
  // Past the last frame nothing is read any more.
  if (frame < 0 || frame >= totalFrames_) return ErrorCode::Ok;
  // A frame the seek table cannot place is not read from anywhere else: it
  // comes out damaged, and the next frame is looked up in turn.
  int64_t position = 0;
  uint32_t bitIndex = 0;
  if (!FrameStart(frame, &position, &bitIndex)) {
    unplaced_ = true;
    return ErrorCode::Ok;
  }
  const ErrorCode rc = entropy_->Reposition(position, bitIndex);
  if (rc != ErrorCode::Ok) unplaced_ = true;
  return rc;
}

void CurrentBlockDecoder::StartFrame() {
  // A frame is read from where the seek table puts it, however it was
  // reached. Read on from a clean frame the reader stands there already in a
  // sound stream; where a hostile table disagrees, the table wins, as it
  // does for a frame that is sought, so the frame comes out the same both
  // ways (the thread pool seeks to the first frame of each run).
  int64_t position = 0;
  uint32_t bitIndex = 0;
  if (!unplaced_ &&
      (!FrameStart(currentFrame_, &position, &bitIndex) || !entropy_->IsAt(position, bitIndex)))
    (void)SeekToFrame(currentFrame_);
  if (unplaced_) {
    // Nothing to read: placeholders now, silence at the frame's end.
    crc_ = 0xFFFFFFFFu;
    frameError_ = true;
    frameBytes_ = 0;
    specialCodes_ = 0;
    mode_ = BlockMode::Silent;
    return;
  }
  range_->ClearDamage();
  crc_ = 0xFFFFFFFFu;
  storedCrc_ = range_->DecodeRaw(0, 0);
  frameError_ = false;
  frameBytes_ = 0;
  specialCodes_ = 0;
  if (storedCrc_ & 0x80000000u) specialCodes_ = range_->DecodeRaw(0, 0);
  storedCrc_ &= 0x7FFFFFFFu;
  predictorX_->Reset();
  if (predictorY_) predictorY_->Reset();
  range_->ResetResidualState(stateX_);
  range_->ResetResidualState(stateY_);
  range_->BeginFrame();
  lastX_ = 0;

  const bool firstSilent = (specialCodes_ & SpecialCode::FirstSilent) != 0;
  if (channels_ == 2) {
    if (firstSilent && (specialCodes_ & SpecialCode::SecondSilent)) {
      mode_ = BlockMode::Silent;
    } else if (specialCodes_ & SpecialCode::PseudoStereo) {
      mode_ = BlockMode::PseudoStereo;
    } else {
      mode_ = version_ >= 3950 ? BlockMode::Stereo3950 : BlockMode::Stereo3930;
    }
  } else {
    mode_ = firstSilent ? BlockMode::Silent : BlockMode::Mono;
  }
}

int32_t CurrentBlockDecoder::DecodeChunk(int32_t n) {
  Chunk& c = *chunk_;
  switch (mode_) {
    case BlockMode::Silent:
      std::memset(c.x, 0, static_cast<size_t>(n) * sizeof(int32_t));
      std::memset(c.y, 0, static_cast<size_t>(n) * sizeof(int32_t));
      break;
    case BlockMode::PseudoStereo:
      std::memset(c.y, 0, static_cast<size_t>(n) * sizeof(int32_t));
      [[fallthrough]];
    case BlockMode::Mono:
      runs_.decodeMono(*range_, stateX_, *predictorX_, c.x, n);
      break;
    case BlockMode::Stereo3950:
    case BlockMode::Stereo3930:
      runs_.decodeStereo(*range_, stateX_, stateY_, *predictorX_, *predictorY_, c.x, c.y, n,
                         lastX_);
      break;
  }
  const int32_t written = assembler_.AssembleBlocks(c.x, c.y, n, waveFormat_, WriteTarget(), crc_);
  CommitTarget(written * blockAlign_);
  return written;
}

uint8_t* CurrentBlockDecoder::WriteTarget() {
  return direct_ != nullptr ? direct_ + frameBytes_ : frameBuffer_.WritePosition();
}

void CurrentBlockDecoder::CommitTarget(int32_t bytes) {
  if (direct_ == nullptr) frameBuffer_.CommitWrite(bytes);
  frameBytes_ += bytes;
}

void CurrentBlockDecoder::WritePlaceholders(int32_t n) {
  // Blocks of a failed frame keep their room in the ring until FinishFrame
  // puts the silence in, so the frame never takes more than it was given.
  if (direct_ != nullptr) {
    std::memset(WriteTarget(), 0, static_cast<size_t>(n) * static_cast<size_t>(blockAlign_));
    frameBytes_ += n * blockAlign_;
    return;
  }
  // As many whole blocks at once as come before the wrap (the last may
  // reach into the reserve), as block-by-block commits would place them.
  while (n > 0) {
    const int32_t room = frameBuffer_.BytesBeforeWrap();
    const int32_t m = std::clamp((room + blockAlign_ - 1) / blockAlign_, 1, n);
    std::memset(frameBuffer_.WritePosition(), 0,
                static_cast<size_t>(m) * static_cast<size_t>(blockAlign_));
    CommitTarget(m * blockAlign_);
    n -= m;
  }
}

void CurrentBlockDecoder::DecodeBlocks(int32_t n) {
  int32_t done = 0;
  while (done < n && !frameError_) {
    // Helpers may be granted at any time (the thread pool's last frames):
    // each new count gets a try at splitting what is left.
    const int helpers = helpers_.load(std::memory_order_relaxed);
    if (helpers > 0 && helpers != splitDeclined_ && mode_ != BlockMode::Silent &&
        n - done >= FrameSplitter::kMinBlocks) {
      int32_t processed = 0;
      int32_t emitted = 0;
      if (DecodeSplit(n - done, &processed, &emitted)) {
        done += emitted;
        if (emitted < processed) frameError_ = true;  // a 16-bit stereo sample out of range
        continue;
      }
      splitDeclined_ = helpers;
    }
    const int32_t want = std::min(n - done, kChunkBlocks);
    const int32_t got = DecodeChunk(want);
    done += got;
    if (got < want) frameError_ = true;  // a 16-bit stereo sample out of range
  }
  WritePlaceholders(n - done);
  blocksDecoded_ += n;
}

bool CurrentBlockDecoder::DecodeSplit(int32_t n, int32_t* processed, int32_t* emitted) {
  *processed = *emitted = 0;
  if (!splitter_) {
    splitter_.reset(new (std::nothrow) FrameSplitter);
    if (!splitter_) return false;
    splitRuns_ = SplitRunsFor(runs_.level, version_, level_);
  }
  FrameSplitter::Work work;
  work.helpers = &helpers_;
  work.runs = &splitRuns_;
  work.reader = range_;
  work.sx = &stateX_;
  work.sy = &stateY_;
  work.px = predictorX_.get();
  const bool both = mode_ == BlockMode::Stereo3950 || mode_ == BlockMode::Stereo3930;
  work.py = both ? predictorY_.get() : nullptr;
  work.lastX = &lastX_;
  work.emit = &CurrentBlockDecoder::EmitSplit;
  work.context = this;
  // Pseudo-stereo frames assemble their second channel from zeros.
  if (mode_ == BlockMode::PseudoStereo) std::memset(chunk_->y, 0, sizeof(chunk_->y));
  return splitter_->Decode(work, n, processed, emitted);
}

int32_t CurrentBlockDecoder::EmitSplit(void* self, const int32_t* x, const int32_t* y, int32_t n) {
  auto& d = *static_cast<CurrentBlockDecoder*>(self);
  int32_t total = 0;
  while (total < n) {
    // Pieces that fit the ring's reserve.
    const int32_t m = std::min(n - total, kChunkBlocks);
    const int32_t* second = y != nullptr ? y + total : d.chunk_->y;
    const int32_t w =
        d.assembler_.AssembleBlocks(x + total, second, m, d.waveFormat_, d.WriteTarget(), d.crc_);
    d.CommitTarget(w * d.blockAlign_);
    total += w;
    if (w < m) break;
  }
  return total;
}

void CurrentBlockDecoder::SetHelperThreads(int count) {
  helpers_.store(std::max(0, count), std::memory_order_relaxed);
}

void CurrentBlockDecoder::FinishFrame() {
  const int32_t frameBlocks = FrameBlocks(currentFrame_);
  blocksReady_ += frameBlocks;
  readyTotal_ += frameBlocks;
  currentFrame_ += 1;
  if (!unplaced_) range_->EndFrame();
  const uint32_t crc = (crc_ ^ 0xFFFFFFFFu) >> 1;
  if (crc != storedCrc_ || range_->Damaged()) frameError_ = true;
  if (!frameError_) return;

  // The frame's bytes (placeholders included) become silence in place.
  // 8-bit silence is 127, not 128: callers already compare against that.
  const uint8_t silence = bitsPerSample_ == 8 ? 127 : 0;
  if (direct_ != nullptr) {
    std::memset(direct_, silence, static_cast<size_t>(frameBytes_));
  } else {
    frameBuffer_.FillTail(frameBytes_, silence);
  }
  frameBytes_ = 0;
  try {
    corruptRanges_.push_back({readyTotal_ - frameBlocks, readyTotal_, currentFrame_ - 1, false});
  } catch (...) {
    // Only the reporting is lost; the silence is in place.
  }
  (void)SeekToFrame(currentFrame_);
}

void CurrentBlockDecoder::FillFrameBuffer(int32_t wanted) {
  int32_t space = frameBuffer_.FreeBytes() / blockAlign_;
  while (space > 0) {
    const int32_t frameBlocks = FrameBlocks(currentFrame_);
    if (frameBlocks < 0) break;
    const int32_t position = blocksDecoded_ % blocksPerFrame_;
    // Frames nobody asked for yet are left alone: a caller that stops or
    // seeks (a worker of the thread pool after its run) wastes nothing.
    if (position == 0 && blocksReady_ >= wanted) break;
    const int32_t n = std::min(frameBlocks - position, space);
    if (position == 0) StartFrame();
    DecodeBlocks(n);
    if (position + n >= frameBlocks) FinishFrame();
    space -= n;
  }
}

ErrorCode CurrentBlockDecoder::Deliver(uint8_t* buffer, int32_t blocks, int32_t* retrieved) {
  const int32_t n = std::max(0, std::min(blocks, finishBlock_ - currentBlock_));
  int32_t left = n;
  int32_t taken = 1;
  ErrorCode result = ErrorCode::Ok;
  while (left > 0 && taken > 0) {
    const int32_t whole = FrameBlocks(currentFrame_);
    if (buffer != nullptr && blocksReady_ == 0 && whole > 0 && left >= whole &&
        blocksDecoded_ % blocksPerFrame_ == 0) {
      // A whole frame wanted and nothing pending: decode it straight into the
      // caller's buffer, without the ring's copy.
      direct_ = buffer;
      StartFrame();
      DecodeBlocks(whole);
      FinishFrame();
      direct_ = nullptr;
      taken = whole;
    } else {
      FillFrameBuffer(left);
      taken = std::min(left, blocksReady_);
      if (taken > 0) frameBuffer_.Take(buffer, taken * blockAlign_);
    }
    if (taken > 0) {
      if (buffer != nullptr) buffer += static_cast<size_t>(taken) * blockAlign_;
      blocksReady_ -= taken;
      left -= taken;
      const int64_t takenEnd = takenTotal_ + taken;
      while (!corruptRanges_.empty() && corruptRanges_.front().begin < takenEnd) {
        CorruptRange& r = corruptRanges_.front();
        result = ErrorCode::FrameCorrupt;
        if (!r.reported) {
          r.reported = true;
          corruptFrames_.Note(r.frame);
        }
        if (r.end > takenEnd) break;
        corruptRanges_.pop_front();
      }
      takenTotal_ = takenEnd;
    }
  }
  currentBlock_ += n - left;
  if (retrieved != nullptr) *retrieved = n - left;
  return result;
}

ErrorCode CurrentBlockDecoder::GetData(void* buffer, int32_t blocks, int32_t* retrieved) {
  if (retrieved != nullptr) *retrieved = 0;
  const ErrorCode rc = Initialize(true);
  if (rc != ErrorCode::Ok) return rc;
  if (buffer == nullptr && blocks > 0) return ErrorCode::Failed;
  return Deliver(static_cast<uint8_t*>(buffer), blocks, retrieved);
}

ErrorCode CurrentBlockDecoder::Seek(int32_t block) {
  const ErrorCode init = Initialize(false);
  if (init != ErrorCode::Ok) return init;
  const int64_t target = SeekTarget({startBlock_, finishBlock_, isWindow_}, block);
  const auto frame = static_cast<int32_t>(target / blocksPerFrame_);
  const auto skip = static_cast<int32_t>(target % blocksPerFrame_);
  currentBlock_ = frame * blocksPerFrame_;
  currentFrame_ = frame;
  blocksDecoded_ = frame * blocksPerFrame_;
  blocksReady_ = 0;
  readyTotal_ = takenTotal_ = 0;
  corruptRanges_.clear();
  frameBuffer_.Empty();
  const ErrorCode rc = SeekToFrame(frame);
  if (rc != ErrorCode::Ok) return rc;
  // The frame's first blocks are decoded and dropped in the ring itself, so a
  // seek needs no scratch area.
  int32_t got = 0;
  (void)Deliver(nullptr, skip, &got);
  currentBlock_ = static_cast<int32_t>(target);
  return got == skip ? ErrorCode::Ok : ErrorCode::Failed;
}

std::vector<int32_t> CurrentBlockDecoder::TakeCorruptFrames() { return corruptFrames_.Take(); }

intptr_t CurrentBlockDecoder::GetInfo(InfoKey key, intptr_t argument1, intptr_t argument2) {
  if (!source_) return -1;
  if (sampleRate_ <= 0) return source_->GetInfo(key, argument1, argument2);  // refused stream
  const DecoderWindow window{startBlock_, finishBlock_,    isWindow_,    sampleRate_,
                             blockAlign_, blocksPerFrame_, totalFrames_, &waveFormat_};
  intptr_t answer = 0;
  if (AnswerWindowInfo(window, *source_, currentBlock_, currentFrame_, key, argument1, argument2,
                       &answer))
    return answer;
  return source_->GetInfo(key, argument1, argument2);
}

}  // namespace ape
