// The frame pipelines of every instruction set against the predictor and
// filter classes (whose per-value steps the round trips and the hand-checked
// fixtures pin down): the prediction runs on hard residuals, state included,
// and the runs that read the residuals themselves on whole streams, for
// every version family, level and channel count.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "decoder/container/CpuFeatures.h"
#include "decoder/current/PredictionPipeline.h"
#include "decoder/current/Predictor.h"
#include "tests/current/DecoderTestSupport.h"

namespace ape::test {
namespace {

std::vector<CpuLevel> Forms() {
  std::vector<CpuLevel> forms = {CpuLevel::Scalar};
  for (CpuLevel l : {CpuLevel::Sse2, CpuLevel::Avx2, CpuLevel::Avx512}) {
    if (static_cast<int>(l) <= static_cast<int>(DetectedCpuLevel())) forms.push_back(l);
  }
  return forms;
}

// One version from each family whose rules differ.
const int32_t kVersions[] = {3930, 3950, 3970, 3985, 3990};

std::vector<int32_t> Levels(int32_t version) {
  std::vector<int32_t> levels = {1000, 2000, 3000, 4000};
  if (version >= 3950) levels.push_back(5000);
  return levels;
}

// Small values, full-scale bursts that saturate the filters' histories,
// runs of zeros (no update), and values that wrap the 32-bit sums.
std::vector<int32_t> HardResiduals(uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  std::vector<int32_t> v(count);
  for (size_t i = 0; i < count; ++i) {
    switch ((i / 300) % 5) {
      case 0:
      case 1:
        v[i] = static_cast<int32_t>(rng() % 4001) - 2000;
        break;
      case 2:
        v[i] = (rng() % 2) ? 70000 : -70000;
        break;
      case 3:
        v[i] = 0;
        break;
      default:
        v[i] = static_cast<int32_t>(rng());
        break;
    }
  }
  return v;
}

void ExpectSameFilters(ChannelPredictor& a, ChannelPredictor& b, int32_t version) {
  for (int index = 1; index <= 3; ++index) {
    const AdaptiveFilter* fa = version >= 3950 ? static_cast<Predictor3950&>(a).Filter(index)
                                               : static_cast<Predictor3930&>(a).Filter(index);
    const AdaptiveFilter* fb = version >= 3950 ? static_cast<Predictor3950&>(b).Filter(index)
                                               : static_cast<Predictor3930&>(b).Filter(index);
    ASSERT_EQ(fa == nullptr, fb == nullptr);
    if (fa == nullptr) continue;
    const size_t n = static_cast<size_t>(fa->Order()) * sizeof(int16_t);
    EXPECT_EQ(std::memcmp(fa->Coefficients(), fb->Coefficients(), n), 0) << "filter " << index;
    EXPECT_EQ(std::memcmp(fa->InputHistory(), fb->InputHistory(), n), 0) << "filter " << index;
    EXPECT_EQ(std::memcmp(fa->StepHistory(), fb->StepHistory(), n), 0) << "filter " << index;
    EXPECT_EQ(fa->AverageMagnitude(), fb->AverageMagnitude()) << "filter " << index;
  }
}

TEST(PredictionPipeline, EveryFormMatchesThePredictorClasses) {
  for (int32_t version : kVersions) {
    for (int32_t level : Levels(version)) {
      const std::vector<int32_t> rx = HardResiduals(static_cast<uint32_t>(version + level), 6000);
      const std::vector<int32_t> ry = HardResiduals(static_cast<uint32_t>(version - level), 6000);
      ErrorCode rc;
      // The reference: one value at a time through the classes.
      auto refX = CreateChannelPredictor(level, version, &rc);
      auto refY = CreateChannelPredictor(level, version, &rc);
      ASSERT_NE(refX, nullptr);
      std::vector<int32_t> wantX(rx.size()), wantY(ry.size());
      int32_t lastX = 0;
      for (size_t i = 0; i < rx.size(); ++i) {
        if (i == 1700) {  // a frame start in the middle
          refX->Reset();
          refY->Reset();
          lastX = 0;
        }
        if (version >= 3950) {
          wantY[i] = refY->Reconstruct(ry[i], lastX);
          wantX[i] = refX->Reconstruct(rx[i], wantY[i]);
          lastX = wantX[i];
        } else {
          wantX[i] = refX->Reconstruct(rx[i], 0);
          wantY[i] = refY->Reconstruct(ry[i], 0);
        }
      }
      std::vector<int32_t> nextValues;
      for (CpuLevel cpu : Forms()) {
        SCOPED_TRACE(testing::Message()
                     << "v" << version << " level " << level << " " << CpuLevelName(cpu));
        const PredictionRuns runs = PredictionRunsFor(cpu, version, level);
        ASSERT_NE(runs.mono, nullptr);
        ASSERT_EQ(runs.level, cpu);
        auto px = CreateChannelPredictor(level, version, &rc);
        auto py = CreateChannelPredictor(level, version, &rc);
        std::vector<int32_t> gotX(rx.size()), gotY(ry.size());
        // Runs of uneven lengths, the window rolls and the reset inside them.
        std::mt19937 rng(static_cast<uint32_t>(level));
        int32_t last = 0;
        for (size_t at = 0; at < rx.size();) {
          size_t n = 1 + rng() % 300;
          if (at < 1700 && at + n > 1700) n = 1700 - at;
          if (at == 1700) {
            px->Reset();
            py->Reset();
            last = 0;
          }
          n = std::min(n, rx.size() - at);
          const auto count = static_cast<int32_t>(n);
          if (version >= 3950) {
            runs.stereo(*px, *py, rx.data() + at, ry.data() + at, gotX.data() + at,
                        gotY.data() + at, count, last);
          } else {
            runs.mono(*px, rx.data() + at, gotX.data() + at, count);
            runs.mono(*py, ry.data() + at, gotY.data() + at, count);
          }
          at += n;
        }
        ASSERT_EQ(gotX, wantX);
        ASSERT_EQ(gotY, wantY);
        ExpectSameFilters(*px, *refX, version);
        ExpectSameFilters(*py, *refY, version);
        // The short predictors' state is what the classes left.
        if (version >= 3950) {
          auto& a = static_cast<Predictor3950&>(*px);
          auto& b = static_cast<Predictor3950&>(*refX);
          EXPECT_EQ(std::memcmp(a.CoefficientsA(), b.CoefficientsA(), 16), 0);
          EXPECT_EQ(std::memcmp(a.CoefficientsB(), b.CoefficientsB(), 20), 0);
        } else {
          auto& a = static_cast<Predictor3930&>(*px);
          auto& b = static_cast<Predictor3930&>(*refX);
          EXPECT_EQ(std::memcmp(a.Coefficients(), b.Coefficients(), 16), 0);
        }
        // And so is everything else a next value depends on.
        nextValues.push_back(px->Reconstruct(5, 7));
      }
      const int32_t next = refX->Reconstruct(5, 7);
      for (int32_t v : nextValues) EXPECT_EQ(v, next) << "v" << version << " level " << level;
    }
  }
}

TEST(PredictionPipeline, LevelsAndVersionsWithoutRunsAreRefused) {
  for (CpuLevel cpu : Forms()) {
    EXPECT_EQ(PredictionRunsFor(cpu, 3940, 5000).decodeMono, nullptr);
    EXPECT_EQ(PredictionRunsFor(cpu, 3990, 1500).decodeMono, nullptr);
    EXPECT_NE(PredictionRunsFor(cpu, 3950, 5000).decodeStereo, nullptr);
  }
  // Never above what the processor offers.
  EXPECT_LE(static_cast<int>(PredictionRunsFor(CpuLevel::Avx512, 3990, 2000).level),
            static_cast<int>(DetectedCpuLevel()));
}

// The runs that read the residuals themselves, in whole streams: mono,
// stereo with pseudo-stereo and silent stretches, each form, each family.
TEST(PredictionPipeline, EveryFormDecodesTheSameStreams) {
  for (int32_t version : kVersions) {
    for (int32_t level : Levels(version)) {
      for (int32_t channels : {1, 2}) {
        const enc::PcmFormat format{44100, 16, channels};
        const std::vector<uint8_t> pcm = MakePcm(format, 6000, Content::Mixed,
                                                 static_cast<uint32_t>(version * channels + level));
        const std::vector<uint8_t> stream =
            Encode(format, pcm, version, level, version >= 3980 ? 2500 : 0);
        for (CpuLevel cpu : Forms()) {
          SetCpuLevelLimit(cpu);
          OpenStream s(stream);
          ASSERT_NE(s.decoder, nullptr);
          const Decoded d = DecodeAll(*s.decoder, {1000, 333});
          SetCpuLevelLimit(kTopCpuLevel);
          EXPECT_EQ(d.worst, ErrorCode::Ok);
          EXPECT_TRUE(d.pcm == pcm) << Describe(format, version, level) << " " << CpuLevelName(cpu);
        }
      }
    }
  }
}

}  // namespace
}  // namespace ape::test
