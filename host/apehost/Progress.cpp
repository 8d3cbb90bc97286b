#include "host/apehost/Progress.h"

#include <unistd.h>

#include <cstdio>

namespace apehost {

bool Progress::StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

Progress::Progress(std::string label, int64_t total, int32_t rate, bool quiet)
    : label_(std::move(label)),
      total_(total),
      rate_(rate),
      enabled_(!quiet && StderrIsTerminal()),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

Progress::~Progress() { Finish(); }

void Progress::SetLabel(std::string label) {
  std::lock_guard<std::mutex> lock(mutex_);
  label_ = std::move(label);
}

void Progress::Advance(int64_t blocks) {
  done_.fetch_add(blocks);
  if (enabled_) Draw(false);
}

void Progress::Draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || finished_) return;
  if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const int64_t done = done_.load();
  const double audioSeconds = rate_ > 0 ? static_cast<double>(done) / rate_ : 0.0;
  const double speed = elapsed > 0 ? audioSeconds / elapsed : 0.0;
  char line[160];
  if (total_ > 0) {
    double fraction = static_cast<double>(done) / static_cast<double>(total_);
    if (fraction > 1) fraction = 1;
    const int width = 24;
    const int filled = static_cast<int>(fraction * width);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '=' : (i == filled ? '>' : ' ');
    bar[width] = 0;
    const double left = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
    const int secs = static_cast<int>(left + 0.5);
    std::snprintf(line, sizeof line, "\r%-20.20s %3d%% [%s] %6.1fx  %d:%02d left ",
                  label_.c_str(), static_cast<int>(fraction * 100), bar, speed, secs / 60,
                  secs % 60);
  } else {
    std::snprintf(line, sizeof line, "\r%-20.20s %8.1f s %6.1fx ", label_.c_str(), audioSeconds,
                  speed);
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
}

void Progress::Finish() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  finished_ = true;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace apehost
