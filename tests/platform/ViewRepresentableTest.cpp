#include <TelvoAds/platform/ui/View.h>
#include <TelvoAds/platform/ui/ViewRepresentable.h>

#include <gtest/gtest.h>

namespace {

using telvo::platform::RepresentableContext;
using telvo::platform::View;
using telvo::platform::ViewRepresentable;

// The shape of a wrapper that hands out one view it holds and ignores updates.
class HoldingRepresentable : public ViewRepresentable<View> {
 public:
  std::shared_ptr<View> makeUIView(const RepresentableContext&) const override { return view; }
  void updateUIView(View&, const RepresentableContext&) const override {}
  std::shared_ptr<View> view = View::create();
};

TEST(ViewRepresentableTest, AValueCopyHandsOutTheSameView) {
  const HoldingRepresentable original;
  const HoldingRepresentable copy = original;
  const RepresentableContext context;
  EXPECT_EQ(copy.makeUIView(context), original.makeUIView(context));
}

}  // namespace
