#pragma once

#include <TelvoAds/platform/dispatch/Clock.h>

#include <functional>
#include <memory>
#include <string>

namespace telvo::platform {

/// A queue of tasks. A serial queue runs its tasks one at a time, in the order they became due, on a worker thread
/// of its own; the main queue runs them on the main thread's run loop, in every mode. A task never runs inline
/// during async() or asyncAfter(). Destroying a serial queue lets the running task finish, drops the tasks still
/// waiting, and joins the worker (from a task of its own queue, the worker is left to end by itself).
class DispatchQueue {
 public:
  using Task = std::function<void()>;

  /// The scheduling classes of the mobile OS; here they only name the intent.
  enum class QualityOfService { background, utility, standard, userInitiated, userInteractive };

  /// A new serial queue with its own worker thread, named after `label`.
  static std::shared_ptr<DispatchQueue> makeSerial(std::string label,
                                                   QualityOfService qos = QualityOfService::standard);
  /// The main queue: tasks run on RunLoop::main(), so on the main thread while the host pumps it.
  static std::shared_ptr<DispatchQueue> main();

  virtual ~DispatchQueue() = default;
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  /// Queues `task` to run on a later turn. Any thread.
  virtual void async(Task task) = 0;
  /// Queues `task` to run once `delay` has passed on the dispatch clock (a manual clock in tests). Any thread.
  virtual void asyncAfter(Clock::Duration delay, Task task) = 0;
  /// Whether the calling thread is running a task of this queue.
  virtual bool isCurrent() const = 0;

  const std::string& label() const { return label_; }
  QualityOfService qualityOfService() const { return qos_; }

 protected:
  DispatchQueue(std::string label, QualityOfService qos) : label_(std::move(label)), qos_(qos) {}

 private:
  std::string label_;
  QualityOfService qos_;
};

}  // namespace telvo::platform
