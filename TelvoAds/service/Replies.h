#pragma once

#include <TelvoAds/service/JsonDecoding.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The reply records of the ad service. Every reply body is one JSON object whose member "data" holds a payload
// record (suffix Req) with one member named after the operation's root field, which holds the reply record
// (suffix Res). All are immutable values decoded strictly by exact member name (see KeyedDecoder): a required
// member absent or null, or any member of the wrong JSON type, fails the whole body. Copies are independent and
// may go to any thread.

namespace telvo {

/// The reply of the remote-configuration query; each member absent unless the service sent it.
class RemoteConfigRes {
 public:
  /// Member keys, in member order.
  enum class CodingKeys { displayTag, displayTagMacro, active };
  static constexpr CodingKeySet<CodingKeys, 3> codingKeys{{"displayTag", "displayTagMacro", "active"}};

  /// Every member, in member order; pass std::nullopt for an absent one.
  RemoteConfigRes(std::optional<std::string> displayTag, std::optional<std::string> displayTagMacro,
                  std::optional<bool> active);

  /// The HTML display template.
  const std::optional<std::string>& displayTag() const noexcept { return displayTag_; }
  /// The template's placeholder for the creative.
  const std::optional<std::string>& displayTagMacro() const noexcept { return displayTagMacro_; }
  /// The active switch.
  std::optional<bool> active() const noexcept { return active_; }

  /// Decodes `value`, found at `path` in the body.
  static DecodeResult<RemoteConfigRes> decode(const nlohmann::json& value, const CodingPath& path = {});
  /// The record as a JSON object; absent members left out.
  nlohmann::json toJson() const;

  /// Member by member.
  bool operator==(const RemoteConfigRes&) const = default;

 private:
  std::optional<std::string> displayTag_;
  std::optional<std::string> displayTagMacro_;
  std::optional<bool> active_;
};

/// The payload of the remote-configuration reply: "data" holds { "getRemoteConfig": ... }.
class RemoteConfigReq {
 public:
  /// Member keys, in member order.
  enum class CodingKeys { getRemoteConfig };
  static constexpr CodingKeySet<CodingKeys, 1> codingKeys{{"getRemoteConfig"}};

  /// Holds the one member.
  explicit RemoteConfigReq(RemoteConfigRes getRemoteConfig);

  /// The remote configuration (required).
  const RemoteConfigRes& getRemoteConfig() const noexcept { return getRemoteConfig_; }

  /// Decodes `value`, found at `path` in the body.
  static DecodeResult<RemoteConfigReq> decode(const nlohmann::json& value, const CodingPath& path = {});
  /// The record as a JSON object.
  nlohmann::json toJson() const;

  /// Member by member.
  bool operator==(const RemoteConfigReq&) const = default;

 private:
  RemoteConfigRes getRemoteConfig_;
};

/// The reply of the ad query: one ad. Only `id` is required; the empty `id` is valid and means no fill.
class AdRes {
 public:
  /// Member keys, in member order.
  enum class CodingKeys { id, format, title, desc, icon, image, creative, link, action, btn, resAt };
  static constexpr CodingKeySet<CodingKeys, 11> codingKeys{
      {"id", "format", "title", "desc", "icon", "image", "creative", "link", "action", "btn", "resAt"}};

  /// Every member, in member order; pass std::nullopt for an absent one.
  AdRes(std::string id, std::optional<std::int64_t> format, std::optional<std::string> title,
        std::optional<std::string> desc, std::optional<std::string> icon, std::optional<std::string> image,
        std::optional<std::string> creative, std::optional<std::string> link, std::optional<std::int64_t> action,
        std::optional<std::string> btn, std::optional<double> resAt);

  /// The ad's identifier: the banner's transaction identifier; empty means no ad.
  const std::string& id() const noexcept { return id_; }
  /// The ad's format code; carried only.
  const std::optional<std::int64_t>& format() const noexcept { return format_; }
  /// The ad's title; carried only.
  const std::optional<std::string>& title() const noexcept { return title_; }
  /// The ad's description; carried only.
  const std::optional<std::string>& desc() const noexcept { return desc_; }
  /// The ad's icon address; carried only.
  const std::optional<std::string>& icon() const noexcept { return icon_; }
  /// The ad's image address; carried only.
  const std::optional<std::string>& image() const noexcept { return image_; }
  /// The markup that goes into the display template.
  const std::optional<std::string>& creative() const noexcept { return creative_; }
  /// The ad's link; carried only.
  const std::optional<std::string>& link() const noexcept { return link_; }
  /// The ad's action code; carried only.
  const std::optional<std::int64_t>& action() const noexcept { return action_; }
  /// The ad's button text; carried only.
  const std::optional<std::string>& btn() const noexcept { return btn_; }
  /// The service's answer time, as it sends it; carried only.
  const std::optional<double>& resAt() const noexcept { return resAt_; }

  /// Decodes `value`, found at `path` in the body.
  static DecodeResult<AdRes> decode(const nlohmann::json& value, const CodingPath& path = {});
  /// The record as a JSON object; absent members left out.
  nlohmann::json toJson() const;

  /// Member by member.
  bool operator==(const AdRes&) const = default;

 private:
  std::string id_;
  std::optional<std::int64_t> format_;
  std::optional<std::string> title_;
  std::optional<std::string> desc_;
  std::optional<std::string> icon_;
  std::optional<std::string> image_;
  std::optional<std::string> creative_;
  std::optional<std::string> link_;
  std::optional<std::int64_t> action_;
  std::optional<std::string> btn_;
  std::optional<double> resAt_;
};

/// The payload of the ad reply: "data" holds { "requestAd": ... }.
class AdReq {
 public:
  /// Member keys, in member order.
  enum class CodingKeys { requestAd };
  static constexpr CodingKeySet<CodingKeys, 1> codingKeys{{"requestAd"}};

  /// Holds the one member.
  explicit AdReq(AdRes requestAd);

  /// The ad (required).
  const AdRes& requestAd() const noexcept { return requestAd_; }

  /// Decodes `value`, found at `path` in the body.
  static DecodeResult<AdReq> decode(const nlohmann::json& value, const CodingPath& path = {});
  /// The record as a JSON object.
  nlohmann::json toJson() const;

  /// Member by member.
  bool operator==(const AdReq&) const = default;

 private:
  AdRes requestAd_;
};

/// The reply of the metric mutation; nobody reads it.
class ReportMetricRes {
 public:
  /// Member keys, in member order.
  enum class CodingKeys { message };
  static constexpr CodingKeySet<CodingKeys, 1> codingKeys{{"message"}};

  /// Holds the one member.
  explicit ReportMetricRes(std::optional<std::string> message);

  /// The service's message, if any.
  const std::optional<std::string>& message() const noexcept { return message_; }

  /// Decodes `value`, found at `path` in the body.
  static DecodeResult<ReportMetricRes> decode(const nlohmann::json& value, const CodingPath& path = {});
  /// The record as a JSON object; an absent message left out.
  nlohmann::json toJson() const;

  /// Member by member.
  bool operator==(const ReportMetricRes&) const = default;

 private:
  std::optional<std::string> message_;
};

/// The payload of the metric reply: "data" holds { "invoke": ... }.
class ReportMetricReq {
 public:
  /// Member keys, in member order.
  enum class CodingKeys { invoke };
  static constexpr CodingKeySet<CodingKeys, 1> codingKeys{{"invoke"}};

  /// Holds the one member.
  explicit ReportMetricReq(ReportMetricRes invoke);

  /// The metric reply (required, though it may be empty).
  const ReportMetricRes& invoke() const noexcept { return invoke_; }

  /// Decodes `value`, found at `path` in the body.
  static DecodeResult<ReportMetricReq> decode(const nlohmann::json& value, const CodingPath& path = {});
  /// The record as a JSON object.
  nlohmann::json toJson() const;

  /// Member by member.
  bool operator==(const ReportMetricReq&) const = default;

 private:
  ReportMetricRes invoke_;
};

/// The envelope of every reply body: the payload in the required member "data". Members beside it (a GraphQL
/// "errors" list, for instance) are ignored.
template <JsonRecord Payload>
class Resp {
 public:
  /// Member keys, in member order.
  enum class CodingKeys { data };
  static constexpr CodingKeySet<CodingKeys, 1> codingKeys{{"data"}};

  /// Holds the one member.
  explicit Resp(Payload data) : data_(std::move(data)) {}

  /// The payload.
  const Payload& data() const noexcept { return data_; }

  /// Decodes `value`, found at `path` (normally the whole body, at the top).
  static DecodeResult<Resp> decode(const nlohmann::json& value, const CodingPath& path = {}) {
    KeyedDecoder in(value, path);
    auto data = in.required<Payload>(codingKeys.stringValue(CodingKeys::data));
    if (in.failed()) return std::move(in).takeError();
    return Resp(std::move(*data));
  }

  /// The record as a JSON object.
  nlohmann::json toJson() const {
    nlohmann::json out = nlohmann::json::object();
    encodeMember(out, codingKeys.stringValue(CodingKeys::data), data_);
    return out;
  }

  /// Member by member.
  bool operator==(const Resp&) const = default;

 private:
  Payload data_;
};

/// Decodes a whole reply body as `Resp<Payload>`: an empty body, one that is not JSON (an HTML error page) or
/// nests too deep is dataCorrupted; otherwise the records' rules apply. Never throws; callable on any thread
/// (the transport calls it on its request queue).
template <JsonRecord Payload>
DecodeResult<Resp<Payload>> decodeReplyBody(std::string_view body) {
  DecodeResult<nlohmann::json> json = parseJsonBody(body);
  if (!json) return std::move(json).error();
  return Resp<Payload>::decode(json.value());
}

}  // namespace telvo
