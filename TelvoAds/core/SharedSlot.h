#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace telvo {

/// A shared_ptr that several threads read and replace: a reader gets the old or the new object whole. The lock is
/// held only to copy the pointer, never while calling out. (libstdc++'s atomic shared_ptr would do the same, but
/// ThreadSanitizer cannot see through its lock bit, and the kit must stay sanitizer-clean.)
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  /// Replaces the value; the previous one is released after the lock is let go.
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
  /// Replaces the value and hands back the previous one.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace telvo
