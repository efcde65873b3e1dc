#pragma once

#include <memory>

namespace telvo::platform {

/// What a declarative UI toolkit hands to a representable when it asks for or updates its view. It carries
/// nothing yet: no toolkit on this platform fills it in.
struct RepresentableContext {};

/// Adapts a view of this layer (`ViewType`, a View or subclass) to a declarative UI toolkit: the toolkit calls
/// makeUIView() once for each place the representable takes in its tree, to obtain the view to show there, and
/// updateUIView() whenever a new value of the representable arrives for a place that already shows a view.
/// Both are called on the main thread.
template <class ViewType>
class ViewRepresentable {
 public:
  virtual ~ViewRepresentable() = default;

  /// The view to show for a new place in the tree.
  virtual std::shared_ptr<ViewType> makeUIView(const RepresentableContext& context) const = 0;
  /// Brings `view`, shown for an existing place, up to this value.
  virtual void updateUIView(ViewType& view, const RepresentableContext& context) const = 0;

 protected:
  // Representables are values: copyable like the records that adopt the toolkit's protocol.
  ViewRepresentable() = default;
  ViewRepresentable(const ViewRepresentable&) = default;
  ViewRepresentable& operator=(const ViewRepresentable&) = default;
};

}  // namespace telvo::platform
