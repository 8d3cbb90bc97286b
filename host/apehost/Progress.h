// A one-line progress bar on standard error (percent, speed as multiples of
// real time, time left), shown only when standard error is a terminal and
// the user did not ask for quiet. Safe to advance from several threads.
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
  // Clears the line.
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
  std::mutex mutex_;
  bool finished_ = false;
};

}  // namespace apehost
