// A one-line progress bar on standard error (percent, speed as multiples of
// real time, time left), shown only when standard error is a terminal and
// the user did not ask for quiet. It fits the terminal's width, so it never
// wraps, and clears itself. Safe to advance from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace apehost {

class Progress {
 public:
  // total: blocks to process (0 when unknown); rate: blocks per second.
  Progress(std::string label, int64_t total, int32_t rate, bool quiet);
  ~Progress();
  void Advance(int64_t blocks);
  void SetLabel(std::string label);
  // Changes the blocks to process, once a file's window is known.
  void AdjustTotal(int64_t delta);
  // Clears the line for a message; the next advance draws it again.
  void Clear();
  // Clears the line for good.
  void Finish();
  bool Enabled() const { return enabled_; }
  static bool StderrIsTerminal();

 private:
  void Draw(bool force);

  std::string label_;
  int64_t total_;
  int32_t rate_;
  bool enabled_;
  std::atomic<int64_t> done_{0};
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  int columns_;  // the terminal's width: the line never wraps
  std::mutex mutex_;
  bool finished_ = false;
  bool drawn_ = false;
};

}  // namespace apehost
