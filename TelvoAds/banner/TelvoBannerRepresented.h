#pragma once

#include <TelvoAds/banner/TelvoBanner.h>
#include <TelvoAds/platform/ui/ViewRepresentable.h>

#include <memory>
#include <string>

namespace telvo {

/// Puts a banner into a declarative view tree: it holds one banner, made at construction, hands that same banner
/// out every time the tree asks for its view, never loads it and ignores updates. The host sets the delegate (or
/// passes it here) and calls load() on banner(). Main thread.
class TelvoBannerRepresented final : public platform::ViewRepresentable<TelvoBanner> {
 public:
  explicit TelvoBannerRepresented(std::string unitId) : banner_(TelvoBanner::create(std::move(unitId))) {}
  TelvoBannerRepresented(std::string unitId, std::weak_ptr<TelvoBannerDelegate> delegate)
      : banner_(TelvoBanner::create(std::move(unitId))) {
    banner_->setDelegate(std::move(delegate));
  }

  const std::shared_ptr<TelvoBanner>& banner() const { return banner_; }
  void setBanner(std::shared_ptr<TelvoBanner> banner) { banner_ = std::move(banner); }

  /// The held banner, the same object on every call; configures nothing.
  std::shared_ptr<TelvoBanner> makeUIView(const platform::RepresentableContext&) const override { return banner_; }
  /// Does nothing: the banner on screen stays the first one.
  void updateUIView(TelvoBanner&, const platform::RepresentableContext&) const override {}

 private:
  std::shared_ptr<TelvoBanner> banner_;
};

}  // namespace telvo
