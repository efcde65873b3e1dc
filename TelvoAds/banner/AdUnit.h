#pragma once

#include <string>

namespace telvo {

/// The kind of an ad unit. The kit makes only banner units.
enum class AdUnitFormat { null, banner, interstitial };

/// An ad unit: its identifier exactly as the host gave it (neither trimmed nor validated) and its kind.
struct AdUnit {
  AdUnit(std::string id, AdUnitFormat format) : id_(std::move(id)), format_(format) {}

  const std::string& id() const { return id_; }
  AdUnitFormat format() const { return format_; }

  friend bool operator==(const AdUnit&, const AdUnit&) = default;

 private:
  std::string id_;
  AdUnitFormat format_;
};

}  // namespace telvo
