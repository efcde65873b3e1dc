#include <TelvoAds/core/Telvo.h>

#include <mutex>

namespace telvo {

namespace {
std::atomic<std::shared_ptr<Telvo>>& storedInstance() {
  // Never destroyed: the kit's queues may still reach the entry object while the process exits.
  static auto* const stored = new std::atomic<std::shared_ptr<Telvo>>();
  return *stored;
}
std::mutex& creationMutex() {
  static auto* const mutex = new std::mutex();
  return *mutex;
}
}  // namespace

std::shared_ptr<Telvo> Telvo::instance() {
  auto& stored = storedInstance();
  if (auto telvo = stored.load(std::memory_order_acquire)) return telvo;
  std::lock_guard lock(creationMutex());
  if (auto telvo = stored.load(std::memory_order_acquire)) return telvo;
  auto telvo = std::make_shared<Telvo>();
  stored.store(telvo, std::memory_order_release);
  return telvo;
}

void Telvo::setInstance(std::shared_ptr<Telvo> telvo) {
  std::lock_guard lock(creationMutex());
  storedInstance().store(std::move(telvo), std::memory_order_release);
}

void Telvo::initialize(bool production) {
  auto telvo = instance();
  telvo->production_.store(production, std::memory_order_release);
}

}  // namespace telvo
