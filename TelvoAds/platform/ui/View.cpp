/*
 * Keeps a tree of views: their frame and bounds, links to superview and subviews, autoresizing of
 * subviews when a view's size changes, and conversion of rectangles between coordinate spaces.
 * Each change to geometry or to the tree bumps one global generation counter. That makes every
 * view's cached Placement (its window, its offset into window coordinates and its safe-area
 * insets) stale. placement() rebuilds a stale cache on demand by walking up to the window, or to
 * the nearest ancestor whose cache is current, and then back down. setFrame and setBounds both end
 * in resizeSubviews, which applies each subview's mask through autoresize; autoresize may call
 * setFrame again one level down.
 */
#include <TelvoAds/platform/ui/View.h>

#include <TelvoAds/platform/dispatch/MainThread.h>
#include <TelvoAds/platform/ui/ViewController.h>
#include <TelvoAds/platform/ui/Window.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace telvo::platform {

namespace {

// Bumped by every change of geometry; views keep their placement in the window while it stays the same. Views
// may be released on any thread, hence the atomic.
std::atomic<std::uint64_t> geometryGeneration{1};

// Shares a change of the superview's size out along one axis among the flexible parts (leading margin, size,
// trailing margin), in proportion to their current lengths; equally when they all have none.
void resizeAxis(double oldSuper, double newSuper, double& origin, double& size, bool flexibleLeading,
                bool flexibleSize, bool flexibleTrailing) {
  // Worked example: oldSuper 100, newSuper 200, origin 10, size 30, all three parts flexible. The
  // shares are 10, 30 and 60 (total 100), so origin becomes 20 and size 60, and the trailing
  // margin grows from 60 to 120.
  const double delta = newSuper - oldSuper;
  const int flexibleParts = int(flexibleLeading) + int(flexibleSize) + int(flexibleTrailing);
  if (delta == 0 || flexibleParts == 0) return;
  // Negative lengths count as zero, so a view hanging past an edge takes no negative share.
  const double leading = flexibleLeading ? std::max(origin, 0.0) : 0;
  const double length = flexibleSize ? std::max(size, 0.0) : 0;
  const double trailing = flexibleTrailing ? std::max(oldSuper - origin - size, 0.0) : 0;
  const double total = leading + length + trailing;
  if (total > 0) {
    origin += delta * leading / total;
    size += delta * length / total;
  } else {
    // All flexible parts have zero length, so each gets an equal cut: a delta of 30 split between
    // leading and size adds 15 to each. A flexible trailing margin takes its share implicitly,
    // since it is not stored.
    if (flexibleLeading) origin += delta / flexibleParts;
    if (flexibleSize) size += delta / flexibleParts;
  }
}

}  // namespace

// The constructor is protected, so std::make_shared cannot reach it. Owning the view by shared_ptr
// from the start is what lets addSubview find it through weak_from_this.
std::shared_ptr<View> View::create(const Rect& frame) { return std::shared_ptr<View>(new View(frame)); }

View::View(const Rect& frame) : frame_(frame), bounds_(0, 0, frame.width, frame.height) {
  TELVO_ASSERT_MAIN_THREAD();
}

// Subviews held elsewhere outlive their superview and simply lose it (they hold it weakly), so their placement
// is stale from now on.
View::~View() { geometryDidChange(); }

// acq_rel pairs with the acquire load in placement(), so a reader that sees the new generation
// also sees the change that caused it.
void View::geometryDidChange() { geometryGeneration.fetch_add(1, std::memory_order_acq_rel); }

void View::setFrame(const Rect& frame) {
  TELVO_ASSERT_MAIN_THREAD();
  // The old size is captured before frame_ and bounds_ are overwritten; resizeSubviews compares it
  // with the new size.
  const double oldWidth = bounds_.width;
  const double oldHeight = bounds_.height;
  frame_ = frame;
  bounds_.width = frame.width;
  bounds_.height = frame.height;
  geometryDidChange();
  resizeSubviews(oldWidth, oldHeight);
}

// Example: a frame at x 0 with width 100, given bounds of width 60, moves to x 20, so its centre
// stays at 50.
void View::setBounds(const Rect& bounds) {
  TELVO_ASSERT_MAIN_THREAD();
  const double oldWidth = bounds_.width;
  const double oldHeight = bounds_.height;
  // The centre stays where it is.
  frame_.x += (frame_.width - bounds.width) / 2;
  frame_.y += (frame_.height - bounds.height) / 2;
  frame_.width = bounds.width;
  frame_.height = bounds.height;
  bounds_ = bounds;
  geometryDidChange();
  resizeSubviews(oldWidth, oldHeight);
}

void View::resizeSubviews(double oldWidth, double oldHeight) {
  // A move, or a scroll of the bounds origin, leaves the size unchanged, so the subviews are not
  // touched.
  if (!autoresizesSubviews_ || (oldWidth == bounds_.width && oldHeight == bounds_.height)) return;
  // A copy: a subview's own resizing must not disturb the iteration, whatever it does.
  const auto subviews = subviews_;
  for (const auto& subview : subviews) subview->autoresize(oldWidth, oldHeight, bounds_.width, bounds_.height);
}

void View::autoresize(double oldWidth, double oldHeight, double newWidth, double newHeight) {
  if (autoresizingMask_ == AutoresizingMask::none) return;
  // Works on a copy and calls setFrame only when something changed, so the generation bump and the
  // recursion into this view's own subviews happen only for a real change.
  Rect frame = frame_;
  resizeAxis(oldWidth, newWidth, frame.x, frame.width, contains(autoresizingMask_, AutoresizingMask::flexibleLeftMargin),
             contains(autoresizingMask_, AutoresizingMask::flexibleWidth),
             contains(autoresizingMask_, AutoresizingMask::flexibleRightMargin));
  resizeAxis(oldHeight, newHeight, frame.y, frame.height,
             contains(autoresizingMask_, AutoresizingMask::flexibleTopMargin),
             contains(autoresizingMask_, AutoresizingMask::flexibleHeight),
             contains(autoresizingMask_, AutoresizingMask::flexibleBottomMargin));
  if (frame != frame_) setFrame(frame);
}

void View::setHidden(bool hidden) {
  TELVO_ASSERT_MAIN_THREAD();
  hidden_ = hidden;
}

void View::setAlpha(double alpha) {
  TELVO_ASSERT_MAIN_THREAD();
  alpha_ = std::clamp(alpha, 0.0, 1.0);
}

void View::setOpaque(bool opaque) {
  TELVO_ASSERT_MAIN_THREAD();
  opaque_ = opaque;
}

void View::setBackgroundColor(std::optional<Color> color) {
  TELVO_ASSERT_MAIN_THREAD();
  backgroundColor_ = color;
}

void View::setAutoresizingMask(AutoresizingMask mask) {
  TELVO_ASSERT_MAIN_THREAD();
  autoresizingMask_ = mask;
}

void View::setAutoresizesSubviews(bool autoresizes) {
  TELVO_ASSERT_MAIN_THREAD();
  autoresizesSubviews_ = autoresizes;
}

bool View::addSubview(std::shared_ptr<View> view) {
  TELVO_ASSERT_MAIN_THREAD();
  // Not yet owned (still in a constructor): there is no reference to hand out as the superview.
  auto self = std::static_pointer_cast<View>(weak_from_this().lock());
  // isDescendant(*view) is true when view is this view or one of its ancestors, and adding it
  // would then make a cycle.
  if (!self || !view || isDescendant(*view)) return false;
  // Removing first means re-adding to the same superview erases the old entry, and push_back then
  // puts the view at the front.
  view->removeFromSuperview();
  view->superview_ = self;
  view->superviewAddress_ = this;
  subviews_.push_back(std::move(view));
  geometryDidChange();
  return true;
}

void View::removeFromSuperview() {
  TELVO_ASSERT_MAIN_THREAD();
  // The superview is locked before the link is cleared, so it can still be erased from. The
  // generation is bumped only if a superview was actually left.
  auto superview = superview_.lock();
  superview_.reset();
  superviewAddress_ = nullptr;
  if (!superview) return;
  std::erase_if(superview->subviews_, [this](const auto& subview) { return subview.get() == this; });
  geometryDidChange();
}

bool View::isDescendant(const View& ancestor) const {
  TELVO_ASSERT_MAIN_THREAD();
  if (this == &ancestor) return true;
  for (auto view = superview(); view; view = view->superview()) {
    if (view.get() == &ancestor) return true;
  }
  return false;
}

std::shared_ptr<Window> View::window() const {
  TELVO_ASSERT_MAIN_THREAD();
  return placement().window.lock();
}

EdgeInsets View::safeAreaInsets() const {
  TELVO_ASSERT_MAIN_THREAD();
  return placement().safeAreaInsets;
}

Rect View::safeAreaLayoutFrame() const {
  TELVO_ASSERT_MAIN_THREAD();
  const EdgeInsets insets = safeAreaInsets();
  const Rect bounds = bounds_.standardized();
  // Example: bounds 0,0,390,844 with top inset 47 and bottom inset 34 give {0, 47, 390, 763}.
  return {bounds.x + insets.left, bounds.y + insets.top, std::max(bounds.width - insets.left - insets.right, 0.0),
          std::max(bounds.height - insets.top - insets.bottom, 0.0)};
}

const View::Placement& View::placement() const {
  // The cache is current when no geometry has changed since it was built.
  const auto generation = geometryGeneration.load(std::memory_order_acquire);
  if (placement_.generation == generation) return placement_;

  // Up the tree to the window, or to the first ancestor whose placement is current; then down again.
  std::vector<const View*> stale{this};
  // stale holds raw pointers; these shared_ptrs keep those ancestors alive until the rebuild ends.
  std::vector<std::shared_ptr<View>> held;  // keeps the ancestors alive meanwhile
  const View* known = nullptr;
  // The walk stops at a window, at a view whose superview is gone (the top of a tree), or at an
  // ancestor whose placement is current, which is then recorded in known.
  while (!stale.back()->asWindow()) {
    auto superview = stale.back()->superview_.lock();
    if (!superview) break;
    held.push_back(std::move(superview));
    const View* ancestor = held.back().get();
    if (ancestor->placement_.generation == generation) {
      known = ancestor;
      break;
    }
    stale.push_back(ancestor);
  }

  for (auto it = stale.rbegin(); it != stale.rend(); ++it) {
    const View& view = **it;
    // The topmost stale view builds on known, which may be null. Each view below it builds on the
    // view just before it in the list, which has just been rebuilt.
    const View* parent = it == stale.rbegin() ? known : *std::prev(it);
    Placement placement;
    placement.generation = generation;
    std::shared_ptr<Window> window;
    if (const Window* self = view.asWindow()) {
      // A window is its own window, with offset zero. While it is not yet owned by a shared_ptr
      // the lock gives null, and it gets no window.
      window = std::static_pointer_cast<Window>(std::const_pointer_cast<Responder>(self->weak_from_this().lock()));
    } else if (parent) {
      window = parent->placement_.window.lock();
      // Example: parent dx 10, frame x 20, bounds x 5 give dx 25.
      placement.dx = parent->placement_.dx + view.frame_.x - view.bounds_.x;
      placement.dy = parent->placement_.dy + view.frame_.y - view.bounds_.y;
    }
    if (window) {
      placement.window = window;
      placement.safeAreaInsets = view.asWindow() ? window->safeAreaInsets() : [&] {
        // The window's unsafe edges met with this view's bounds in window coordinates, clamped to its size.
        const EdgeInsets unsafe = window->safeAreaInsets();
        const Rect& windowBounds = window->bounds();
        // Example: window bounds 0,0,390,844 with unsafe top 47, and this view at window y 20 with
        // height 100, give top = clamp(47 − 20, 0, 100) = 27.
        const Rect mine = view.bounds_.standardized().offsetBy(placement.dx, placement.dy);
        const auto clampTo = [](double value, double length) { return std::clamp(value, 0.0, length); };
        return EdgeInsets{
            .top = clampTo(windowBounds.minY() + unsafe.top - mine.minY(), mine.height),
            .left = clampTo(windowBounds.minX() + unsafe.left - mine.minX(), mine.width),
            .bottom = clampTo(mine.maxY() - (windowBounds.maxY() - unsafe.bottom), mine.height),
            .right = clampTo(mine.maxX() - (windowBounds.maxX() - unsafe.right), mine.width),
        };
      }();
    }
    // placement_ is mutable, so this const method can fill the cache. A view outside any window
    // keeps zero offsets and default insets.
    view.placement_ = std::move(placement);
  }
  return placement_;
}

void View::offsetToTop(double& dx, double& dy) const {
  // Uncached: sums frame origin minus bounds origin for this view and every ancestor, past any
  // window, up to the top of the tree.
  dx = frame_.x - bounds_.x;
  dy = frame_.y - bounds_.y;
  for (auto view = superview(); view; view = view->superview()) {
    dx += view->frame_.x - view->bounds_.x;
    dy += view->frame_.y - view->bounds_.y;
  }
}

Rect View::convert(const Rect& rect, const View* to) const {
  TELVO_ASSERT_MAIN_THREAD();
  if (rect.isNull() || to == this) return rect;
  if (to == nullptr) {
    // Converts into the window through a recursive call with a non-null target.
    if (auto window = this->window()) return convert(rect, window.get());
    // No window: the topmost ancestor's space.
    std::shared_ptr<View> top;
    // top ends as the last ancestor reached, the root of the tree.
    for (auto view = superview(); view; view = view->superview()) top = view;
    return top ? convert(rect, top.get()) : rect;
  }
  // The common case of the chain walks: one step up.
  if (to == superviewAddress_ && !superview_.expired()) {
    return rect.offsetBy(frame_.x - bounds_.x, frame_.y - bounds_.y);
  }
  double fromX = 0, fromY = 0, toX = 0, toY = 0;
  offsetToTop(fromX, fromY);
  to->offsetToTop(toX, toY);
  // Both sides are taken to the space of their tops' frames; example: offsets 30 and 10 shift the
  // rect by 20.
  return rect.offsetBy(fromX - toX, fromY - toY);
}

std::shared_ptr<Responder> View::next() const {
  if (!viewController_.expired()) {
    auto controller = viewController_.lock();
    // Only when the controller's loaded root view is still this view; otherwise the chain
    // continues at the superview.
    if (controller && controller->viewIfLoaded().get() == this) return controller;
  }
  return superview_.lock();
}

}  // namespace telvo::platform
