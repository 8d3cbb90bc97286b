// The decoder's byte ring against a plain queue, used as the decoder uses
// it: writes of up to the reserve at the write position, never more in all
// than FreeBytes() said before them, and takes of any size.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "decoder/current/RingBuffer.h"

namespace ape {
namespace {

TEST(RingBuffer, AgreesWithAQueueUnderRandomWritesAndTakes) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int32_t lo, int32_t hi) {
      return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
    };
    const int32_t unit = pick(1, 6);  // a block
    const int32_t reserve = unit * pick(1, 8);
    const int32_t capacity = unit * pick(1, 40);
    RingBuffer ring;
    ASSERT_TRUE(ring.Allocate(capacity, reserve));
    std::deque<uint8_t> model;
    uint8_t next = 0;
    for (int step = 0; step < 2000; ++step) {
      const int32_t free = ring.FreeBytes();
      ASSERT_GE(free + static_cast<int32_t>(model.size()), capacity) << "seed " << seed;
      if (pick(0, 1) == 0) {
        // Fill part or all of the free room, a piece of at most the reserve at a time.
        int32_t budget = pick(0, free / unit) * unit;
        while (budget > 0) {
          const int32_t n = std::min(budget, unit * pick(1, reserve / unit));
          for (int32_t i = 0; i < n; ++i) {
            ring.WritePosition()[i] = next;
            model.push_back(next++);
          }
          ring.CommitWrite(n);
          budget -= n;
        }
      } else {
        const auto n =
            static_cast<int32_t>(pick(0, static_cast<int32_t>(model.size()) / unit) * unit);
        std::vector<uint8_t> out(static_cast<size_t>(n) + 1, 0xEE);
        ring.Take(out.data(), n);
        for (int32_t i = 0; i < n; ++i) {
          ASSERT_EQ(out[static_cast<size_t>(i)], model.front())
              << "seed " << seed << " step " << step;
          model.pop_front();
        }
      }
      ASSERT_EQ(ring.UsedBytes(), static_cast<int32_t>(model.size())) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace ape
