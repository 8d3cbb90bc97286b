// A history-plus-window buffer for the predictors and the adaptive filters:
// the cursor advances one element per step, and when it reaches the end the
// last `history` elements are copied to the front, so the `history` elements
// before the cursor are always valid without shifting on every step. The
// owner decides what to write at and around the cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace ape {

template <typename T>
class RollingWindow {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // 32-byte alignment lets the vector kernels use aligned loads at reset.
  static constexpr size_t kAlignment = 32;

  RollingWindow() = default;
  ~RollingWindow() { Release(); }
  RollingWindow(const RollingWindow&) = delete;
  RollingWindow& operator=(const RollingWindow&) = delete;

  // False when memory runs out or the sizes are not positive.
  [[nodiscard]] bool Allocate(int32_t window, int32_t history) {
    Release();
    if (window <= 0 || history <= 0) return false;
    const size_t elements = static_cast<size_t>(window) + static_cast<size_t>(history);
    data_ = static_cast<T*>(
        ::operator new(elements * sizeof(T), std::align_val_t(kAlignment), std::nothrow));
    if (data_ == nullptr) return false;
    std::memset(static_cast<void*>(data_), 0, elements * sizeof(T));
    window_ = window;
    history_ = history;
    cursor_ = history;
    return true;
  }

  // Zeroes the first history + 1 elements and puts the cursor at history.
  void Reset() {
    std::memset(static_cast<void*>(data_), 0, (static_cast<size_t>(history_) + 1) * sizeof(T));
    cursor_ = history_;
  }

  // Element i positions after the cursor (negative i: before it).
  T& operator[](int32_t i) { return data_[cursor_ + i]; }
  const T& operator[](int32_t i) const { return data_[cursor_ + i]; }
  T* Cursor() { return data_ + cursor_; }
  const T* Cursor() const { return data_ + cursor_; }

  void Advance() {
    if (++cursor_ == history_ + window_) Roll();
  }

  int32_t History() const { return history_; }
  int32_t Window() const { return window_; }
  int32_t CursorIndex() const { return cursor_; }
  const T* Data() const { return data_; }

 private:
  void Roll() {
    // The areas overlap when history exceeds the window (order 1280).
    std::memmove(static_cast<void*>(data_), data_ + window_,
                 static_cast<size_t>(history_) * sizeof(T));
    cursor_ = history_;
  }
  void Release() {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t(kAlignment));
    data_ = nullptr;
  }

  T* data_ = nullptr;
  int32_t window_ = 0;
  int32_t history_ = 0;
  int32_t cursor_ = 0;
};

}  // namespace ape
