#pragma once

#include <TelvoAds/platform/ui/AutoresizingMask.h>
#include <TelvoAds/platform/ui/Color.h>
#include <TelvoAds/platform/ui/EdgeInsets.h>
#include <TelvoAds/platform/ui/Rect.h>
#include <TelvoAds/platform/ui/Responder.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace telvo::platform {

class ViewController;
class Window;

/// A rectangle of the user interface in a tree of views. A view holds its subviews strongly and its superview
/// weakly, so the tree belongs to whoever holds its top (normally a Window, which the host keeps). Views have no
/// transforms: a view's coordinate space is its superview's, moved by its frame origin less its bounds origin.
///
/// Created by `create` (or a subclass's own `create`), always owned by `std::shared_ptr`. Main thread only: the
/// non-trivial methods check it in debug builds. A view may be released on any thread.
class View : public Responder {
 public:
  /// A new view with `frame`, its bounds at the origin with the frame's size, visible, in no hierarchy.
  static std::shared_ptr<View> create(const Rect& frame = {});
  ~View() override;

  /// The view's rectangle in its superview's coordinate space.
  const Rect& frame() const { return frame_; }
  /// Moves and sizes the view. The bounds take the new size (their origin stays), and when the size changed the
  /// subviews are resized by their autoresizing masks.
  void setFrame(const Rect& frame);
  /// The view's rectangle in its own coordinate space; its origin is the scroll position of the content.
  const Rect& bounds() const { return bounds_; }
  /// Sets the bounds: the origin scrolls the content, a new size resizes the frame about its centre (and the
  /// subviews by their autoresizing masks).
  void setBounds(const Rect& bounds);

  /// Whether the view is hidden. The flag is the view's own; an ancestor's is read on that ancestor.
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  /// Opacity from 0 to 1 (default 1); recorded for drawing, it plays no part in geometry.
  double alpha() const { return alpha_; }
  void setAlpha(double alpha);
  /// Whether the view claims to draw every one of its pixels opaquely (default true).
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque);
  /// The fill behind the content; none (the default) draws nothing.
  const std::optional<Color>& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<Color> color);

  /// How the frame follows changes of the superview's size (default: none).
  AutoresizingMask autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(AutoresizingMask mask);
  /// Whether a change of this view's size resizes its subviews by their masks (default true).
  bool autoresizesSubviews() const { return autoresizesSubviews_; }
  void setAutoresizesSubviews(bool autoresizes);

  /// The view that holds this one, or none at the top of a tree (or once the superview has been released).
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  /// The subviews, back to front.
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  /// Adds `view` in front of the other subviews, taking it from its previous superview. Returns false and
  /// changes nothing for a null view, for this view itself and for an ancestor of this view (a tree has no
  /// cycles), and when called from this view's constructor (it is not owned yet); adding a subview again brings
  /// it to the front.
  bool addSubview(std::shared_ptr<View> view);
  /// Takes the view out of its superview; the superview lets go of it. Without a superview nothing happens.
  void removeFromSuperview();
  /// Whether `ancestor` is this view or one of its ancestors.
  bool isDescendant(const View& ancestor) const;
  /// The nearest Window among this view and its ancestors, or none when the view is in no window.
  std::shared_ptr<Window> window() const;

  /// How far the unsafe edges of the window (its safe-area insets) reach into this view, edge by edge: the window's
  /// insets met with this view's bounds expressed in window coordinates, each clamped to the view's size. All zero
  /// for a view in no window.
  virtual EdgeInsets safeAreaInsets() const;
  /// The view's bounds less its safe-area insets, in its own coordinate space (never of negative size).
  Rect safeAreaLayoutFrame() const;

  /// `rect`, given in this view's coordinate space, expressed in `to`'s. With `to` null, in this view's window's
  /// space (or its topmost ancestor's when it is in no window). Views of different trees meet in the space their
  /// tops' frames are given in (the screen, for windows). The null rectangle stays null.
  Rect convert(const Rect& rect, const View* to) const;

  /// The view controller whose root view this is, if any; otherwise the superview.
  std::shared_ptr<Responder> next() const override;

  /// This view as a Window, or null when it is not one.
  virtual Window* asWindow() { return nullptr; }
  virtual const Window* asWindow() const { return nullptr; }

 protected:
  explicit View(const Rect& frame);

  /// Tells the layer that some geometry (a frame, bounds, the tree, a window's insets) changed. Any thread.
  static void geometryDidChange();

 private:
  friend class ViewController;

  // Where the view sits in its window, kept until the geometry of any view changes: the tracker's tests read it
  // for every ancestor four times a second, and a fresh walk to the window for each would cost the depth squared.
  struct Placement {
    std::uint64_t generation = 0;  // the geometry generation it was computed in; 0: never
    std::weak_ptr<Window> window;
    double dx = 0;  // adds to own coordinates to give window coordinates
    double dy = 0;
    EdgeInsets safeAreaInsets;
  };
  const Placement& placement() const;

  // Applies the autoresizing mask after the superview's bounds size went from oldSize to newSize.
  void autoresize(double oldWidth, double oldHeight, double newWidth, double newHeight);
  void resizeSubviews(double oldWidth, double oldHeight);
  // The offset that takes this view's coordinates to those of the space its top's frame is given in.
  void offsetToTop(double& dx, double& dy) const;

  Rect frame_;
  Rect bounds_;
  bool hidden_ = false;
  bool opaque_ = true;
  bool autoresizesSubviews_ = true;
  double alpha_ = 1;
  std::optional<Color> backgroundColor_;
  AutoresizingMask autoresizingMask_ = AutoresizingMask::none;
  std::weak_ptr<View> superview_;
  const View* superviewAddress_ = nullptr;  // compared only, and only while superview_ has not expired
  std::vector<std::shared_ptr<View>> subviews_;
  // Set while this view is the root view of a controller.
  std::weak_ptr<ViewController> viewController_;
  mutable Placement placement_;
};

}  // namespace telvo::platform
