// The current decoder on hand-laid frames and damaged streams: frame flags,
// long runs of tiny frames, corrupt frames becoming silence, the streams it
// refuses at construction, and its own info keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/current/CurrentBlockDecoder.h"
#include "tests/current/DecoderTestSupport.h"
#include "tests/support/StreamWriter.h"

namespace ape::test {
namespace {

// Frames of one block of zeros at version 3990, by hand. BeginFrame takes 2
// bytes and leaves range 128.
//  - silent (flags 3): no residuals; EndFrame passes 3 bytes: 8 + 5 bytes.
//  - pseudo-stereo (flags 6): one residual of zeros takes 3 bytes and leaves
//    range 1252992, so EndFrame passes 1: 8 + 6 bytes.
//  - first channel silent only (flag 1), stereo: decoded in full. Y takes 3
//    bytes (range 1252992), X one more (range 4894 * 19578 / 512 = 187138),
//    EndFrame one: 8 + 7 bytes.
std::vector<uint8_t> Frame(uint32_t flags, const std::vector<uint8_t>& pcm, size_t zeroBytes,
                           uint32_t crcFlip = 0) {
  std::vector<uint8_t> f;
  PutWord(f, 0x80000000u | (StoredCrc(pcm) ^ crcFlip));
  PutWord(f, flags);
  f.resize(f.size() + zeroBytes, 0);
  return f;
}

TEST(CurrentDecoderFrames, ThousandsOfOneBlockSilentFrames) {
  // Silent frames decode no residual, so only BeginFrame's own refill check
  // keeps the reader inside its buffer. Eight pseudo-stereo frames (112 bits)
  // put silent frame 1251 (104 bits each) at bit 896 + 1251 * 104 = 131000,
  // 72 bits before the end of the first 16 KiB: its raw words fit, and its
  // BeginFrame starts on the buffer's last byte.
  HandStream h;
  const std::vector<uint8_t> zeros(4, 0);
  for (int i = 0; i < 8; ++i) h.frames.push_back(Frame(6, zeros, 6));
  for (int i = 0; i < 6000; ++i) h.frames.push_back(Frame(3, zeros, 5));
  OpenStream s(BuildHandStream(h));
  ASSERT_NE(s.decoder, nullptr);
  const Decoded d = DecodeAll(*s.decoder);
  EXPECT_EQ(d.worst, ErrorCode::Ok);
  EXPECT_EQ(d.pcm, std::vector<uint8_t>(6008 * 4, 0));
  EXPECT_TRUE(s.decoder->TakeCorruptFrames().empty());
}

TEST(CurrentDecoderFrames, FlagsDecideWhatIsRead) {
  // Each frame only checks if the one before it took exactly its bits.
  HandStream h;
  const std::vector<uint8_t> zeros(4, 0);
  for (int i = 0; i < 400; ++i) {
    h.frames.push_back(Frame(1, zeros, 7));  // one silent bit alone: decoded normally
    h.frames.push_back(Frame(6, zeros, 6));  // pseudo-stereo: X only
    h.frames.push_back(Frame(3, zeros, 5));  // both silent bits: nothing read
  }
  OpenStream s(BuildHandStream(h));
  ASSERT_NE(s.decoder, nullptr);
  const Decoded d = DecodeAll(*s.decoder, {4096, 5});
  EXPECT_EQ(d.worst, ErrorCode::Ok);
  EXPECT_EQ(d.pcm.size(), 1200u * 4);
  EXPECT_TRUE(s.decoder->TakeCorruptFrames().empty());

  // Mono: the first silent bit alone makes the frame silent.
  HandStream mono;
  mono.channels = 1;
  for (int i = 0; i < 500; ++i) mono.frames.push_back(Frame(1, {0, 0}, 5));
  OpenStream m(BuildHandStream(mono));
  ASSERT_NE(m.decoder, nullptr);
  const Decoded md = DecodeAll(*m.decoder);
  EXPECT_EQ(md.worst, ErrorCode::Ok);
  EXPECT_EQ(md.pcm, std::vector<uint8_t>(1000, 0));
}

TEST(CurrentDecoderFrames, StoredCrcMismatchBecomesSilence) {
  // 8-bit mono: a decoded zero is byte 80, the silence of a corrupt frame 7F.
  HandStream h;
  h.channels = 1;
  h.bits = 8;
  h.blocksPerFrame = h.finalFrameBlocks = 1;
  const std::vector<uint8_t> pcm = {0x80};
  h.frames = {Frame(1, pcm, 5), Frame(1, pcm, 5, 1), Frame(1, pcm, 5)};
  OpenStream s(BuildHandStream(h));
  ASSERT_NE(s.decoder, nullptr);
  // All three frames are decoded by the first call; the code comes with the
  // call that hands out the damaged one.
  uint8_t pcmOut[3];
  const ErrorCode expected[] = {ErrorCode::Ok, ErrorCode::FrameCorrupt, ErrorCode::Ok};
  for (int i = 0; i < 3; ++i) {
    int32_t got = 0;
    EXPECT_EQ(s.decoder->GetData(pcmOut + i, 1, &got), expected[i]) << "block " << i;
    EXPECT_EQ(got, 1);
  }
  EXPECT_EQ(std::vector<uint8_t>(pcmOut, pcmOut + 3), (std::vector<uint8_t>{0x80, 0x7F, 0x80}));
  EXPECT_EQ(s.decoder->TakeCorruptFrames(), std::vector<int32_t>{1});
  EXPECT_TRUE(s.decoder->TakeCorruptFrames().empty());
  // A seek decodes the damaged frame again and drops nothing of its report.
  ASSERT_EQ(s.decoder->Seek(1), ErrorCode::Ok);
  int32_t got = 0;
  EXPECT_EQ(s.decoder->GetData(pcmOut, 3, &got), ErrorCode::FrameCorrupt);
  EXPECT_EQ(got, 2);
}

struct EncodedStream {
  enc::PcmFormat format{44100, 16, 2};
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> bytes;
  std::vector<int32_t> seekBytes;  // frame offsets in the stream
};

EncodedStream MusicStream(int32_t blocks, int32_t blocksPerFrame, int32_t bits = 16) {
  EncodedStream e;
  e.format.bitsPerSample = bits;
  e.pcm = MakePcm(e.format, blocks, Content::Music, 17);
  e.bytes = Encode(e.format, e.pcm, 3990, 3000, blocksPerFrame);
  OpenStream s(e.bytes);
  const auto frames = static_cast<int32_t>(s.decoder->GetInfo(InfoKey::TotalFrames));
  for (int32_t f = 0; f < frames; ++f) {
    e.seekBytes.push_back(static_cast<int32_t>(s.decoder->GetInfo(InfoKey::SeekByte, f)));
  }
  return e;
}

void ExpectFramesIntactExcept(const std::vector<uint8_t>& got, const std::vector<uint8_t>& pcm,
                              size_t frameBytes, size_t corrupt, uint8_t silence) {
  ASSERT_EQ(got.size(), pcm.size());
  for (size_t at = 0; at < pcm.size(); at += frameBytes) {
    const size_t end = std::min(pcm.size(), at + frameBytes);
    const bool same = std::equal(got.begin() + at, got.begin() + end, pcm.begin() + at);
    if (at / frameBytes == corrupt) {
      EXPECT_TRUE(
          std::all_of(got.begin() + at, got.begin() + end, [&](uint8_t b) { return b == silence; }))
          << "frame " << corrupt << " is not silence";
    } else {
      EXPECT_TRUE(same) << "frame " << at / frameBytes << " damaged";
    }
  }
}

TEST(CurrentDecoderFrames, CorruptFrameIsSilencedAndTheRestIntact) {
  for (int32_t bits : {8, 16}) {
    EncodedStream e = MusicStream(6000, 1000, bits);
    ASSERT_EQ(e.seekBytes.size(), 6u);
    e.bytes[static_cast<size_t>(e.seekBytes[2] + 40)] ^= 0x10;
    OpenStream s(e.bytes);
    ASSERT_NE(s.decoder, nullptr);
    const Decoded d = DecodeAll(*s.decoder);
    EXPECT_EQ(d.worst, ErrorCode::FrameCorrupt);
    ExpectFramesIntactExcept(d.pcm, e.pcm, 1000u * (bits / 4), 2, bits == 8 ? 127 : 0);
    EXPECT_EQ(s.decoder->TakeCorruptFrames(), std::vector<int32_t>{2});
  }
}

TEST(CurrentDecoderFrames, AFrameComesOutTheSameReadOnOrSought) {
  // The seek table puts frame 2 elsewhere than where clean frame 1 ends: read
  // on or sought, frame 2 is read from its entry, and the frames after it
  // from theirs.
  const EncodedStream e = MusicStream(5000, 1000);
  const size_t frameBytes = 1000 * 4;
  struct Case {
    const char* what;
    int32_t entry;
    bool damaged;  // else frame 3's blocks, which pass their check
  };
  const Case cases[] = {{"inside frame 1", e.seekBytes[1] + 40, true},
                        {"at frame 3", e.seekBytes[3], false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = e.bytes;
    const size_t table = 76 + 4 * 2;
    ASSERT_EQ(bytes[table] | bytes[table + 1] << 8, e.seekBytes[2] & 0xFFFF);
    for (size_t i = 0; i < 4; ++i) bytes[table + i] = static_cast<uint8_t>(c.entry >> (8 * i));

    OpenStream whole(bytes);
    ASSERT_NE(whole.decoder, nullptr);
    const Decoded d = DecodeAll(*whole.decoder);
    EXPECT_EQ(whole.decoder->TakeCorruptFrames(),
              c.damaged ? std::vector<int32_t>{2} : std::vector<int32_t>{});
    std::vector<uint8_t> want = e.pcm;
    if (c.damaged) {
      std::fill(want.begin() + 2 * frameBytes, want.begin() + 3 * frameBytes, 0);
    } else {
      std::copy(e.pcm.begin() + 3 * frameBytes, e.pcm.begin() + 4 * frameBytes,
                want.begin() + 2 * frameBytes);
    }
    EXPECT_TRUE(d.pcm == want);
    for (int32_t frame = 0; frame < 5; ++frame) {
      OpenStream s(bytes);
      ASSERT_EQ(s.decoder->Seek(frame * 1000), ErrorCode::Ok);
      std::vector<uint8_t> out(frameBytes);
      int32_t got = 0;
      (void)s.decoder->GetData(out.data(), 1000, &got);
      EXPECT_EQ(got, 1000);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin() + frame * frameBytes))
          << "frame " << frame;
    }
  }
}

TEST(CurrentDecoderFrames, CorruptFrameWhereTheRingWrapsIsSilencedInPlace) {
  // Frames of 3000 blocks in a ring of 3000 + 4096 blocks and a reserve: the
  // ring wraps inside several frames as it fills and empties. Whichever frame
  // is damaged, exactly its blocks become silence.
  EncodedStream e = MusicStream(30000, 3000);
  ASSERT_EQ(e.seekBytes.size(), 10u);
  for (size_t frame = 0; frame < e.seekBytes.size(); ++frame) {
    std::vector<uint8_t> bytes = e.bytes;
    bytes[static_cast<size_t>(e.seekBytes[frame] + 60)] ^= 0x24;
    OpenStream s(bytes);
    ASSERT_NE(s.decoder, nullptr);
    for (const std::vector<int32_t>& reads : {std::vector<int32_t>{4096}, {1000, 7}}) {
      ASSERT_EQ(s.decoder->Seek(0), ErrorCode::Ok);
      const Decoded d = DecodeAll(*s.decoder, reads);
      EXPECT_EQ(d.worst, ErrorCode::FrameCorrupt) << "frame " << frame;
      ExpectFramesIntactExcept(d.pcm, e.pcm, 3000 * 4, frame, 0);
    }
  }
}

TEST(CurrentDecoderFrames, FrameFailingEarlyKeepsTheBlocksNotYetHandedOut) {
  // All ones in a frame's body give samples out of the 16-bit range at once.
  // Read block by block, the ring is full of finished frames while the
  // damaged one is decoded in small pieces; its silence must not overwrite
  // them.
  EncodedStream e = MusicStream(8000, 1000);
  std::fill(e.bytes.begin() + e.seekBytes[5] + 8, e.bytes.begin() + e.seekBytes[6] - 4, 0xFF);
  OpenStream s(e.bytes);
  ASSERT_NE(s.decoder, nullptr);
  const Decoded d = DecodeAll(*s.decoder, {1});
  EXPECT_EQ(d.worst, ErrorCode::FrameCorrupt);
  ExpectFramesIntactExcept(d.pcm, e.pcm, 4000, 5, 0);
}

TEST(CurrentDecoderFrames, TruncatedStreamEndsInSilenceNotACrash) {
  EncodedStream e = MusicStream(5000, 1000);
  e.bytes.resize(static_cast<size_t>(e.seekBytes[3] + 100));
  OpenStream s(e.bytes);
  ASSERT_NE(s.decoder, nullptr);
  const Decoded d = DecodeAll(*s.decoder, {999});
  EXPECT_EQ(d.worst, ErrorCode::FrameCorrupt);
  ASSERT_EQ(d.pcm.size(), e.pcm.size());
  EXPECT_TRUE(std::equal(d.pcm.begin(), d.pcm.begin() + 3 * 4000, e.pcm.begin()));
  EXPECT_TRUE(std::all_of(d.pcm.begin() + 3 * 4000, d.pcm.end(), [](uint8_t b) { return b == 0; }));
}

// ---- streams refused at construction ----

struct Refusal {
  const char* what;
  void (*change)(CurrentHeaderLayout&);
  ErrorCode expected;
};

TEST(CurrentDecoderFrames, RefusesStreamsItCannotDecodeSafely) {
  const Refusal cases[] = {
      {"valid", [](CurrentHeaderLayout&) {}, ErrorCode::Ok},
      {"level 5000", [](CurrentHeaderLayout& h) { h.compressionLevel = 5000; }, ErrorCode::Ok},
      {"no channels", [](CurrentHeaderLayout& h) { h.channels = 0; }, ErrorCode::UnsupportedFormat},
      {"3 channels", [](CurrentHeaderLayout& h) { h.channels = 3; }, ErrorCode::UnsupportedFormat},
      {"12 bits", [](CurrentHeaderLayout& h) { h.bitsPerSample = 12; },
       ErrorCode::UnsupportedFormat},
      {"32 bits", [](CurrentHeaderLayout& h) { h.bitsPerSample = 32; },
       ErrorCode::UnsupportedFormat},
      {"rate 0", [](CurrentHeaderLayout& h) { h.sampleRate = 0; }, ErrorCode::UnsupportedFormat},
      {"no blocks per frame", [](CurrentHeaderLayout& h) { h.blocksPerFrame = 0; },
       ErrorCode::UnsupportedFormat},
      {"frame buffer beyond 32 bits", [](CurrentHeaderLayout& h) { h.blocksPerFrame = 0x7FFFFFFF; },
       ErrorCode::UnsupportedFormat},
      {"negative blocks per frame", [](CurrentHeaderLayout& h) { h.blocksPerFrame = 0x80000000u; },
       ErrorCode::UnsupportedFormat},
      {"final frame longer than the others",
       [](CurrentHeaderLayout& h) {
         h.blocksPerFrame = 10;
         h.finalFrameBlocks = 11;
       },
       ErrorCode::UnsupportedFormat},
      {"negative frame count", [](CurrentHeaderLayout& h) { h.totalFrames = 0x80000000u; },
       ErrorCode::UnsupportedFormat},
      {"total blocks beyond 32 bits",
       [](CurrentHeaderLayout& h) {
         h.totalFrames = 70000;
         h.blocksPerFrame = 65536;
       },
       ErrorCode::UnsupportedFormat},
      {"level 1500", [](CurrentHeaderLayout& h) { h.compressionLevel = 1500; },
       ErrorCode::UnsupportedLevel},
      {"level 6000", [](CurrentHeaderLayout& h) { h.compressionLevel = 6000; },
       ErrorCode::UnsupportedLevel},
      {"level 0", [](CurrentHeaderLayout& h) { h.compressionLevel = 0; },
       ErrorCode::UnsupportedLevel},
  };
  for (const Refusal& c : cases) {
    CurrentHeaderLayout h;
    h.formatFlags = 0x20;
    h.blocksPerFrame = 1000;
    h.finalFrameBlocks = 1;
    h.totalFrames = 1;
    h.seekTable = {52 + 24 + 4};
    c.change(h);
    ByteWriter w;
    WriteCurrentHeader(w, h);
    w.Zeros(64);
    OpenStream s(w.Take());
    EXPECT_EQ(s.error, c.expected) << c.what;
    EXPECT_EQ(s.decoder != nullptr, c.expected == ErrorCode::Ok) << c.what;
  }
}

std::vector<uint8_t> LegacyLayout(uint16_t version, uint16_t level) {
  LegacyHeaderLayout h;
  h.version = version;
  h.compressionLevel = level;
  h.formatFlags = 0x20;
  h.totalFrames = 1;
  h.finalFrameBlocks = 10;
  h.seekByteTable = {36};
  ByteWriter w;
  WriteLegacyHeader(w, h);
  w.Zeros(64);
  return w.Take();
}

TEST(CurrentDecoderFrames, FactoryChoosesByVersion) {
  OpenStream refusedLevel(LegacyLayout(3940, 5000));  // no level 5000 before 3950
  EXPECT_EQ(refusedLevel.error, ErrorCode::UnsupportedLevel);
  EXPECT_EQ(refusedLevel.decoder, nullptr);
  OpenStream current(LegacyLayout(3940, 4000));
  EXPECT_NE(dynamic_cast<CurrentBlockDecoder*>(current.decoder.get()), nullptr);
  OpenStream between(LegacyLayout(3925, 2000));  // neither front end takes it
  EXPECT_EQ(between.error, ErrorCode::Failed);
  EXPECT_EQ(between.decoder, nullptr);

  ErrorCode rc = ErrorCode::FrameCorrupt;
  EXPECT_EQ(CreateBlockDecoder(nullptr, 0, 0, &rc), nullptr);
  EXPECT_EQ(rc, ErrorCode::Ok);

  // Constructed directly, an older stream is refused, and the refused
  // decoder stays harmless.
  MemoryStreamIo io(LegacyLayout(3920, 2000));
  ErrorCode sourceRc;
  auto* source = new ApeSource(&sourceRc, &io);
  ASSERT_EQ(sourceRc, ErrorCode::Ok);
  CurrentBlockDecoder refused(&rc, source, -1, -1);
  EXPECT_EQ(rc, ErrorCode::Failed);
  uint8_t buffer[64];
  int32_t got = 7;
  EXPECT_EQ(refused.GetData(buffer, 4, &got), ErrorCode::Failed);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(refused.Seek(3), ErrorCode::Failed);
}

TEST(CurrentDecoderFrames, ReadFailuresReachTheCaller) {
  EncodedStream e = MusicStream(3000, 1000);
  OpenStream s(e.bytes);
  ASSERT_NE(s.decoder, nullptr);
  s.io.SetFailSeeks(true);
  uint8_t buffer[16];
  int32_t got = 0;
  EXPECT_EQ(s.decoder->GetData(buffer, 4, &got), ErrorCode::ReadFailed);
  EXPECT_EQ(s.decoder->Seek(1500), ErrorCode::ReadFailed);
  s.io.SetFailSeeks(false);
  EXPECT_EQ(s.decoder->Seek(1500), ErrorCode::Ok);
  EXPECT_EQ(s.decoder->GetData(buffer, 4, &got), ErrorCode::Ok);
  EXPECT_EQ(std::memcmp(buffer, e.pcm.data() + 1500 * 4, 16), 0);
}

// ---- info keys ----

TEST(CurrentDecoderFrames, WindowInfoKeys) {
  const int32_t bpf = 4608;
  EncodedStream e = MusicStream(60000, bpf);
  OpenStream whole(e.bytes);
  ASSERT_NE(whole.decoder, nullptr);
  EXPECT_EQ(whole.decoder->GetInfo(InfoKey::DecodeAverageBitrate),
            whole.decoder->GetInfo(InfoKey::AverageBitrate));
  uint8_t header[44];
  ASSERT_EQ(whole.decoder->GetInfo(InfoKey::WavHeaderData, reinterpret_cast<intptr_t>(header), 44),
            0);
  uint32_t dataBytes;
  std::memcpy(&dataBytes, header + 40, 4);
  EXPECT_EQ(dataBytes, 240000u);  // the source's header: the whole stream

  // A window of one second starting in frame 2: Seek(0) lands at block 10000.
  OpenStream win(e.bytes, 10000, 10000 + 44100);
  ASSERT_NE(win.decoder, nullptr);
  ASSERT_EQ(win.decoder->Seek(0), ErrorCode::Ok);
  EXPECT_EQ(win.decoder->GetInfo(InfoKey::CurrentBlock), 0);
  EXPECT_EQ(win.decoder->GetInfo(InfoKey::CurrentMs), 10000 * 1000 / 44100);
  EXPECT_EQ(win.decoder->GetInfo(InfoKey::DecodeTotalBlocks), 44100);
  EXPECT_EQ(win.decoder->GetInfo(InfoKey::DecodeLengthMs), 1000);
  EXPECT_EQ(win.decoder->GetInfo(InfoKey::WavHeaderBytes), 44);
  EXPECT_EQ(win.decoder->GetInfo(InfoKey::WavTerminatingBytes), 0);
  EXPECT_EQ(
      win.decoder->GetInfo(InfoKey::WavTerminatingData, reinterpret_cast<intptr_t>(header), 44), 0);
  EXPECT_EQ(win.decoder->GetInfo(InfoKey::WavHeaderData, reinterpret_cast<intptr_t>(header), 43),
            -1);
  ASSERT_EQ(win.decoder->GetInfo(InfoKey::WavHeaderData, reinterpret_cast<intptr_t>(header), 44),
            0);
  std::memcpy(&dataBytes, header + 40, 4);
  EXPECT_EQ(dataBytes, 176400u);
  uint32_t riff;
  std::memcpy(&riff, header + 4, 4);
  EXPECT_EQ(riff, 176400u + 36);
  // Keys outside the decoder's own go to the source.
  EXPECT_EQ(win.decoder->GetInfo(InfoKey::TotalBlocks), 60000);
  EXPECT_EQ(win.decoder->GetInfo(static_cast<InfoKey>(999)), -1);
  EXPECT_EQ(win.decoder->GetInfo(InfoKey::PeakLevel), -1);

  // Frames 1 and 2 exactly: the first frame's share is startBlock mod bpf
  // (none), the last's finishBlock mod bpf (none), so only frame 2 counts.
  OpenStream frames(e.bytes, bpf, 3 * bpf);
  const auto frame2 = frames.decoder->GetInfo(InfoKey::FrameBytes, 2);
  const int32_t ms = 2 * bpf * 1000 / 44100;
  EXPECT_EQ(frames.decoder->GetInfo(InfoKey::DecodeAverageBitrate), frame2 * 8 / ms);
}

TEST(CurrentDecoderFrames, GetDataStopsAtTheEndOfTheWindow) {
  EncodedStream e = MusicStream(3000, 1000);
  OpenStream s(e.bytes, 0, 1000);
  std::vector<uint8_t> buffer(4096 * 4);
  int32_t got = 0;
  EXPECT_EQ(s.decoder->GetData(buffer.data(), 4096, &got), ErrorCode::Ok);
  EXPECT_EQ(got, 1000);
  EXPECT_EQ(s.decoder->GetData(buffer.data(), 4096, &got), ErrorCode::Ok);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(s.decoder->GetInfo(InfoKey::CurrentBlock), 1000);
  EXPECT_EQ(s.decoder->GetData(buffer.data(), 0, nullptr), ErrorCode::Ok);
}

}  // namespace
}  // namespace ape::test
