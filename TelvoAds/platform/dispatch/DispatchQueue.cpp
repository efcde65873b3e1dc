#include <TelvoAds/platform/dispatch/DispatchQueue.h>

#include <TelvoAds/platform/dispatch/MainThread.h>
#include <TelvoAds/platform/dispatch/RunLoop.h>

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace telvo::platform {

namespace {

// The state a serial queue shares with its worker thread; it outlives the queue object until the worker ends.
struct SerialState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<DispatchQueue::Task> ready;
  // Keyed by deadline, then by submission order, so that equal deadlines keep their order.
  std::map<std::pair<Clock::TimePoint, std::uint64_t>, DispatchQueue::Task> delayed;
  std::uint64_t sequence = 0;
  bool stopping = false;
};

thread_local const SerialState* runningState = nullptr;

void workerLoop(const std::shared_ptr<SerialState>& state) {
  runningState = state.get();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->stopping) break;
    auto clock = Clock::current();
    const auto now = clock->now();
    while (!state->delayed.empty() && state->delayed.begin()->first.first <= now) {
      auto node = state->delayed.extract(state->delayed.begin());
      clock->unregisterDeadline(node.key().first);
      state->ready.push_back(std::move(node.mapped()));
    }
    if (!state->ready.empty()) {
      auto task = std::move(state->ready.front());
      state->ready.pop_front();
      lock.unlock();
      if (task) task();
      task = nullptr;  // Captures are released on the worker, outside the lock.
      lock.lock();
      continue;
    }
    std::optional<Clock::TimePoint> deadline;
    if (!state->delayed.empty()) deadline = state->delayed.begin()->first.first;
    clock->waitUntil(state->wake, lock, deadline);
  }
  // Tasks still waiting are dropped here, on the worker, without the lock.
  auto ready = std::move(state->ready);
  auto delayed = std::move(state->delayed);
  lock.unlock();
  auto clock = Clock::current();
  for (const auto& entry : delayed) clock->unregisterDeadline(entry.first.first);
}

class SerialQueue final : public DispatchQueue {
 public:
  SerialQueue(std::string label, QualityOfService qos)
      : DispatchQueue(std::move(label), qos), state_(std::make_shared<SerialState>()) {
    worker_ = std::thread([state = state_] { workerLoop(state); });
    // Thread names are limited to 15 characters; the end of a reverse-DNS label says most.
    const auto& name = this->label();
    std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;
    pthread_setname_np(worker_.native_handle(), shortName.c_str());
  }

  ~SerialQueue() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->wake.notify_all();
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  void async(Task task) override {
    // Once queued, the task may release the last reference to this queue: keep only a local handle afterwards.
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      state->ready.push_back(std::move(task));
    }
    state->wake.notify_all();
  }

  void asyncAfter(Clock::Duration delay, Task task) override {
    auto clock = Clock::current();
    const auto deadline = clock->now() + std::max(delay, Clock::Duration::zero());
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      state->delayed.emplace(std::make_pair(deadline, state->sequence++), std::move(task));
      clock->registerDeadline(deadline);
    }
    state->wake.notify_all();
  }

  bool isCurrent() const override { return runningState == state_.get(); }

 private:
  std::shared_ptr<SerialState> state_;
  std::thread worker_;
};

class MainQueue final : public DispatchQueue {
 public:
  MainQueue() : DispatchQueue("main-thread", QualityOfService::userInteractive) {}
  void async(Task task) override { RunLoop::main().post(std::move(task)); }
  void asyncAfter(Clock::Duration delay, Task task) override { RunLoop::main().postAfter(delay, std::move(task)); }
  bool isCurrent() const override { return isMainThread(); }
};

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label, QualityOfService qos) {
  return std::make_shared<SerialQueue>(std::move(label), qos);
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static const std::shared_ptr<DispatchQueue> queue = std::make_shared<MainQueue>();
  return queue;
}

}  // namespace telvo::platform
