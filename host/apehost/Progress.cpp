// The progress line, drawn at most ten times a second.
#include "host/apehost/Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace apehost {

namespace {

int TerminalColumns() {
  winsize size{};
  // The terminal on standard error is asked first, then COLUMNS; atoi yields 0 for text that is no
  // number, which also ends at 80.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  const int named = columns != nullptr ? std::atoi(columns) : 0;
  return named > 0 ? named : 80;
}

}  // namespace

bool Progress::StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

Progress::Progress(std::string label, int64_t total, int32_t rate, bool quiet)
    : label_(std::move(label)),
      total_(total),
      rate_(rate),
      enabled_(!quiet && StderrIsTerminal()),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_),
      columns_(TerminalColumns()) {}

Progress::~Progress() { Finish(); }

void Progress::SetLabel(std::string label) {
  std::lock_guard<std::mutex> lock(mutex_);
  label_ = std::move(label);
}

void Progress::AdjustTotal(int64_t delta) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_ += delta;
}

void Progress::Advance(int64_t blocks) {
  // Counted outside the lock and even when nothing is shown, so a skipped draw loses no blocks:
  // the next one loads the full sum.
  done_.fetch_add(blocks);
  if (enabled_) Draw(false);
}

void Progress::Draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  // A thread that finds the lock taken gives up its draw instead of waiting, so drawing does not
  // hold up the work.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || finished_) return;
  // drawn_ is false at first and after Clear, so such a draw skips the 100 ms wait.
  if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const int64_t done = done_.load();
  const double audioSeconds = rate_ > 0 ? static_cast<double>(done) / rate_ : 0.0;
  const double speed = elapsed > 0 ? audioSeconds / elapsed : 0.0;
  // The last column stays free: some terminals wrap on writing it.
  const int room = std::max(columns_ - 1, 0);
  char tail[128];
  if (total_ > 0) {
    double fraction = static_cast<double>(done) / static_cast<double>(total_);
    // The count can pass the total, and a fraction above 1 would make the time left negative.
    if (fraction > 1) fraction = 1;
    // Assumes the rest goes at the average pace so far: 10 s spent at a fraction of 0.25 gives 10
    // * 0.75 / 0.25 = 30 s left.
    const double left = fraction > 0 && elapsed > 0 ? elapsed * (1 - fraction) / fraction : 0;
    const int secs = static_cast<int>(left + 0.5);
    char rest[64];
    std::snprintf(rest, sizeof rest, " %6.1fx  %d:%02d left", speed, secs / 60, secs % 60);
    // The bar takes what the label (up to 20) and the numbers leave, 24 at most.
    const int fixed = 5 + 3 + static_cast<int>(std::strlen(rest));
    const int label = std::min<int>(static_cast<int>(label_.size()), 20);
    // With 60 columns room is 59; a 20-character label and a 19-character rest (fixed is 27) leave
    // 59 - 27 - 20 - 1 = 11 cells. At 0 the brackets go too.
    const int width = std::clamp(room - fixed - label - 1, 0, 24);
    std::string bar;
    if (width > 0) {
      const int filled = static_cast<int>(fraction * width);
      bar = " [";
      for (int i = 0; i < width; ++i) bar += i < filled ? '=' : (i == filled ? '>' : ' ');
      bar += "]";
    }
    std::snprintf(tail, sizeof tail, " %3d%%%s%s", static_cast<int>(fraction * 100), bar.c_str(),
                  rest);
  } else {
    std::snprintf(tail, sizeof tail, " %8.1f s %6.1fx", audioSeconds, speed);
  }
  std::string line = label_.substr(0, 20);
  if (static_cast<int>(line.size()) < 20 && total_ > 0) line.resize(20, ' ');
  line += tail;
  if (static_cast<int>(line.size()) > room) {
    // Narrow terminals lose the label first, then the end of the line.
    const size_t cut = std::min(line.size() - static_cast<size_t>(room), label_.size() + 1);
    line.erase(0, std::min(cut, line.size()));
    if (static_cast<int>(line.size()) > room) line.resize(static_cast<size_t>(room));
  }
  // The carriage return draws over the previous line in place, and the escape erases what a longer
  // one left to the right.
  std::fputs(("\r" + line + "\033[K").c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Clear() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_ || !drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

void Progress::Finish() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  // Set under the lock, so a later draw returns at once and a repeated call, as from the
  // destructor, does nothing.
  finished_ = true;
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

}  // namespace apehost
