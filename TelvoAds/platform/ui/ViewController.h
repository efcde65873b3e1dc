#pragma once

#include <TelvoAds/platform/ui/Responder.h>

#include <functional>
#include <memory>
#include <vector>

namespace telvo::platform {

class View;

/// Manages one view (its root view) and takes part in two relations: containment (a parent holds its children
/// strongly; a child knows its parent weakly) and modal presentation (a presenting controller holds the controller
/// it presents strongly; the presented one knows its presenter weakly). Created by `create` (or a subclass's own),
/// always owned by `std::shared_ptr`. Main thread only: the methods check it in debug builds.
class ViewController : public Responder {
 public:
  using Completion = std::function<void()>;

  /// A new controller; its view is made on first access.
  static std::shared_ptr<ViewController> create();
  ~ViewController() override;

  /// The root view, made by loadView() on first access (an empty view if that gives none); never null. Not from a
  /// constructor.
  const std::shared_ptr<View>& view();
  /// The root view if it has been made, else null.
  const std::shared_ptr<View>& viewIfLoaded() const { return view_; }
  /// Replaces the root view. A view can be the root view of one controller at a time: another controller that had
  /// `view` as its root view lets go of it (and makes a new one on its next access). Null: a new one is made on
  /// the next access.
  void setView(std::shared_ptr<View> view);

  /// The containing controller, or none.
  std::shared_ptr<ViewController> parent() const { return parent_.lock(); }
  /// The contained controllers, in the order they were added.
  const std::vector<std::shared_ptr<ViewController>>& children() const { return children_; }
  /// Makes `child` a child of this controller, taking it from its previous parent. Placing the child's view is
  /// the caller's business. Returns false and changes nothing for null, for this controller and for one of its
  /// ancestors.
  bool addChild(std::shared_ptr<ViewController> child);
  /// Leaves the parent, if any.
  void removeFromParent();

  /// The controller this one presents modally, or none.
  std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
  /// The controller that presents this one modally, or none.
  std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }

  /// Presents `controller` modally over this controller's window: at once it becomes presentedViewController()
  /// (this controller its presentingViewController()) and its view covers the window; `completion`, if any, runs
  /// on a later turn of the main run loop, when the presentation has finished. Animation is not modelled.
  /// As on the mobile OS, a presentation that cannot be made shows nothing and never runs the completion; it
  /// returns false: when this controller already presents one, when its view is in no window, and for null, this
  /// controller itself, a controller that is presented already or presents one, or a child controller.
  bool present(std::shared_ptr<ViewController> controller, bool animated, Completion completion);
  /// Dismisses the controller this one presents (with whatever that one presents in turn), or, when it presents
  /// none, this controller from its presenter. The views leave the window at once; `completion`, if any, runs on a
  /// later turn of the main run loop. With nothing to dismiss it returns false and never runs the completion.
  bool dismiss(bool animated, Completion completion);

  /// The superview of the root view, or none.
  std::shared_ptr<Responder> next() const override;

  ViewController* asViewController() override { return this; }
  const ViewController* asViewController() const override { return this; }

 protected:
  ViewController() = default;

  /// Makes the root view on first access; by default an empty view with a zero frame.
  virtual std::shared_ptr<View> loadView();

 private:
  // Ends the presentation this controller makes, and those below it: views out of the window, links cleared.
  void endPresentation();

  std::shared_ptr<View> view_;
  std::weak_ptr<ViewController> parent_;
  std::vector<std::shared_ptr<ViewController>> children_;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
};

}  // namespace telvo::platform
