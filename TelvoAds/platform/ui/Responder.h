#pragma once

#include <memory>

namespace telvo::platform {

class ViewController;

/// An object on the responder chain: views and view controllers. Each answers the next responder, the chain
/// ending at the top of the view hierarchy. Objects of this kind are always owned by `std::shared_ptr` (their
/// `create` functions hand them out that way), so `shared_from_this()` and `weak_from_this()` work once created;
/// subclasses reuse this base rather than deriving from `std::enable_shared_from_this` again. Main thread only.
class Responder : public std::enable_shared_from_this<Responder> {
 public:
  virtual ~Responder() = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  /// The next responder of the chain, or none at its end.
  virtual std::shared_ptr<Responder> next() const = 0;

  /// This object as a view controller, or null when it is not one. Cheaper than a dynamic_cast on the chain walks.
  virtual ViewController* asViewController() { return nullptr; }
  virtual const ViewController* asViewController() const { return nullptr; }

 protected:
  Responder() = default;

  /// `shared_from_this()` cast to the caller's own type `T` (which must be the object's type or a base of it).
  template <class T>
  std::shared_ptr<T> sharedFromThisAs() {
    return std::static_pointer_cast<T>(shared_from_this());
  }
  template <class T>
  std::shared_ptr<const T> sharedFromThisAs() const {
    return std::static_pointer_cast<const T>(shared_from_this());
  }
  /// The same as a weak reference, for closures that must not keep this object alive. Not in a constructor.
  template <class T>
  std::weak_ptr<T> weakFromThisAs() {
    return sharedFromThisAs<T>();
  }
};

}  // namespace telvo::platform
