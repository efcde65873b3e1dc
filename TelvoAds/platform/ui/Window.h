#pragma once

#include <TelvoAds/platform/ui/View.h>

#include <memory>

namespace telvo::platform {

class ViewController;

/// The top of a view tree shown on the screen: its frame is given in screen coordinates, it carries the safe-area
/// insets of the display (the parts hidden by rounded corners, notches and system bars), and it holds its root
/// view controller. Like the mobile OS's windows it starts hidden; makeKeyAndVisible() shows it. The host keeps it
/// alive. Main thread only.
class Window : public View {
 public:
  /// A new, hidden window with `frame`, no safe-area insets and no root view controller.
  static std::shared_ptr<Window> create(const Rect& frame = {});
  ~Window() override;

  /// The insets set with setSafeAreaInsets().
  EdgeInsets safeAreaInsets() const override { return safeAreaInsets_; }
  /// Sets the display's unsafe edges; every view in the window derives its own insets from them.
  void setSafeAreaInsets(const EdgeInsets& insets);

  /// The controller whose view fills the window, or none.
  std::shared_ptr<ViewController> rootViewController() const { return rootViewController_; }
  /// Holds `controller` and puts its view over the whole window (following the window's size), in place of the
  /// previous root controller's view. Null removes the root controller.
  void setRootViewController(std::shared_ptr<ViewController> controller);

  /// Shows the window and makes it the key window.
  void makeKeyAndVisible();
  /// Whether this is the key window.
  bool isKeyWindow() const;
  /// The window last made key, while it lives.
  static std::shared_ptr<Window> keyWindow();

  Window* asWindow() override { return this; }
  const Window* asWindow() const override { return this; }

 protected:
  explicit Window(const Rect& frame);

 private:
  EdgeInsets safeAreaInsets_;
  std::shared_ptr<ViewController> rootViewController_;
};

}  // namespace telvo::platform
