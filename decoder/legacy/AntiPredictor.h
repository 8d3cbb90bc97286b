// The anti-predictors of old streams: one class per compression level and
// version range, each undoing the encoder's cascade of small adaptive filters
// on one channel of one frame. They hold no state between calls; the level
// 4000 routines live in the prediction core, which owns these objects.
#pragma once

#include <cstdint>
#include <memory>

namespace ape {

class AntiPredictor {
 public:
  virtual ~AntiPredictor() = default;
  // Turns count residuals in input into channel values in output. input may
  // be used as work space. The base does nothing (level 4000).
  virtual void Unpredict(int32_t* input, int32_t* output, int32_t count);
};

class AntiPredictor1000Pre3320 final : public AntiPredictor {
 public:
  void Unpredict(int32_t* input, int32_t* output, int32_t count) override;
};

// Works in place on input; output is not used.
class AntiPredictor1000From3320 final : public AntiPredictor {
 public:
  void Unpredict(int32_t* input, int32_t* output, int32_t count) override;
};

class AntiPredictor2000Pre3320 final : public AntiPredictor {
 public:
  void Unpredict(int32_t* input, int32_t* output, int32_t count) override;
};

class AntiPredictor2000From3320 final : public AntiPredictor {
 public:
  void Unpredict(int32_t* input, int32_t* output, int32_t count) override;
};

class AntiPredictor2000From3800 final : public AntiPredictor {
 public:
  void Unpredict(int32_t* input, int32_t* output, int32_t count) override;
};

class AntiPredictor3000Pre3320 final : public AntiPredictor {
 public:
  void Unpredict(int32_t* input, int32_t* output, int32_t count) override;
};

class AntiPredictor3000From3320 final : public AntiPredictor {
 public:
  void Unpredict(int32_t* input, int32_t* output, int32_t count) override;
};

class AntiPredictor3000From3600 final : public AntiPredictor {
 public:
  void Unpredict(int32_t* input, int32_t* output, int32_t count) override;
};

class AntiPredictor3000From3700 final : public AntiPredictor {
 public:
  void Unpredict(int32_t* input, int32_t* output, int32_t count) override;
};

class AntiPredictor3000From3800 final : public AntiPredictor {
 public:
  void Unpredict(int32_t* input, int32_t* output, int32_t count) override;
};

// The variant for a level and version; a plain AntiPredictor for 4000; null
// for a level it does not know (or when memory runs out).
std::unique_ptr<AntiPredictor> CreateAntiPredictor(int32_t level, int32_t version);

}  // namespace ape
