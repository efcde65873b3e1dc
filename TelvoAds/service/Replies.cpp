/*
 * Implements decoding and encoding for the ad service's reply records. There are three payload
 * records (RemoteConfigReq, AdReq, ReportMetricReq), and each wraps one reply record
 * (RemoteConfigRes, AdRes, ReportMetricRes). Every decode builds a KeyedDecoder over the value and
 * path. It reads each member under the name its record's CodingKeys map to, checks failed() once
 * after all reads, and only then builds the record, so one bad member fails the whole record.
 * Payload decoders read their nested reply record as a required member. Each toJson writes the
 * same names back through encodeMember, so a decoded record re-encodes under identical keys.
 */
#include <TelvoAds/service/Replies.h>

namespace telvo {
namespace {

// The JSON member name of a key, for each record's own key set.
constexpr std::string_view name(RemoteConfigRes::CodingKeys key) {
  return RemoteConfigRes::codingKeys.stringValue(key);
}
// There is one overload per key enum, so a call resolves to the record's own key set by the enum's
// type, and a key from another record cannot look up the wrong table.
constexpr std::string_view name(RemoteConfigReq::CodingKeys key) {
  return RemoteConfigReq::codingKeys.stringValue(key);
}
constexpr std::string_view name(AdRes::CodingKeys key) { return AdRes::codingKeys.stringValue(key); }
constexpr std::string_view name(AdReq::CodingKeys key) { return AdReq::codingKeys.stringValue(key); }
constexpr std::string_view name(ReportMetricRes::CodingKeys key) {
  return ReportMetricRes::codingKeys.stringValue(key);
}
constexpr std::string_view name(ReportMetricReq::CodingKeys key) {
  return ReportMetricReq::codingKeys.stringValue(key);
}

}  // namespace

// RemoteConfigRes

RemoteConfigRes::RemoteConfigRes(std::optional<std::string> displayTag, std::optional<std::string> displayTagMacro,
                                 std::optional<bool> active)
    : displayTag_(std::move(displayTag)), displayTagMacro_(std::move(displayTagMacro)), active_(active) {}

// All three members are read as optional, so a missing member leaves std::nullopt instead of
// failing, and an empty object decodes to a record with nothing set. A present member of the wrong
// JSON type still fails it.
DecodeResult<RemoteConfigRes> RemoteConfigRes::decode(const nlohmann::json& value, const CodingPath& path) {
  using Key = CodingKeys;
  KeyedDecoder in(value, path);
  auto displayTag = in.optional<std::string>(name(Key::displayTag));
  auto displayTagMacro = in.optional<std::string>(name(Key::displayTagMacro));
  auto active = in.optional<bool>(name(Key::active));
  // The check comes once, after every read, so the reads need not stop early. On failure the
  // decoder's error is moved out and no record is built.
  if (in.failed()) return std::move(in).takeError();
  return RemoteConfigRes(std::move(displayTag), std::move(displayTagMacro), active);
}

nlohmann::json RemoteConfigRes::toJson() const {
  using Key = CodingKeys;
  // Starting from an explicit object makes a record with every member absent encode as {} and not
  // as null. nlohmann::json keeps object keys sorted by default, so the order of the calls below
  // does not set the output order.
  nlohmann::json out = nlohmann::json::object();
  encodeMember(out, name(Key::displayTag), displayTag_);
  encodeMember(out, name(Key::displayTagMacro), displayTagMacro_);
  encodeMember(out, name(Key::active), active_);
  return out;
}

// RemoteConfigReq

RemoteConfigReq::RemoteConfigReq(RemoteConfigRes getRemoteConfig) : getRemoteConfig_(std::move(getRemoteConfig)) {}

DecodeResult<RemoteConfigReq> RemoteConfigReq::decode(const nlohmann::json& value, const CodingPath& path) {
  KeyedDecoder in(value, path);
  // The nested reply record is required, so a missing or null getRemoteConfig fails the payload.
  // Because every RemoteConfigRes member is optional, an empty object there is enough.
  auto getRemoteConfig = in.required<RemoteConfigRes>(name(CodingKeys::getRemoteConfig));
  if (in.failed()) return std::move(in).takeError();
  // The dereference relies on the failed() check above, which guarantees the required member was
  // read.
  return RemoteConfigReq(std::move(*getRemoteConfig));
}

nlohmann::json RemoteConfigReq::toJson() const {
  nlohmann::json out = nlohmann::json::object();
  encodeMember(out, name(CodingKeys::getRemoteConfig), getRemoteConfig_);
  return out;
}

// AdRes

AdRes::AdRes(std::string id, std::optional<std::int64_t> format, std::optional<std::string> title,
             std::optional<std::string> desc, std::optional<std::string> icon, std::optional<std::string> image,
             std::optional<std::string> creative, std::optional<std::string> link, std::optional<std::int64_t> action,
             std::optional<std::string> btn, std::optional<double> resAt)
    : id_(std::move(id)),
      format_(format),
      title_(std::move(title)),
      desc_(std::move(desc)),
      icon_(std::move(icon)),
      image_(std::move(image)),
      creative_(std::move(creative)),
      link_(std::move(link)),
      action_(action),
      btn_(std::move(btn)),
      resAt_(resAt) {}

DecodeResult<AdRes> AdRes::decode(const nlohmann::json& value, const CodingPath& path) {
  using Key = CodingKeys;
  KeyedDecoder in(value, path);
  // id is the only required member. An empty string decodes and is kept, since it stands for no
  // fill, while a missing or null id fails the ad.
  auto id = in.required<std::string>(name(Key::id));
  auto format = in.optional<std::int64_t>(name(Key::format));
  auto title = in.optional<std::string>(name(Key::title));
  auto desc = in.optional<std::string>(name(Key::desc));
  auto icon = in.optional<std::string>(name(Key::icon));
  auto image = in.optional<std::string>(name(Key::image));
  auto creative = in.optional<std::string>(name(Key::creative));
  auto link = in.optional<std::string>(name(Key::link));
  auto action = in.optional<std::int64_t>(name(Key::action));
  auto btn = in.optional<std::string>(name(Key::btn));
  auto resAt = in.optional<double>(name(Key::resAt));
  if (in.failed()) return std::move(in).takeError();
  // format, action and resAt are plain values passed by copy, and the strings are moved out of
  // their optionals.
  return AdRes(std::move(*id), format, std::move(title), std::move(desc), std::move(icon), std::move(image),
               std::move(creative), std::move(link), action, std::move(btn), resAt);
}

nlohmann::json AdRes::toJson() const {
  using Key = CodingKeys;
  nlohmann::json out = nlohmann::json::object();
  // id is written unconditionally as a string while absent optionals below are left out, so an ad
  // carrying only an id encodes as a single member.
  encodeMember(out, name(Key::id), id_);
  encodeMember(out, name(Key::format), format_);
  encodeMember(out, name(Key::title), title_);
  encodeMember(out, name(Key::desc), desc_);
  encodeMember(out, name(Key::icon), icon_);
  encodeMember(out, name(Key::image), image_);
  encodeMember(out, name(Key::creative), creative_);
  encodeMember(out, name(Key::link), link_);
  encodeMember(out, name(Key::action), action_);
  encodeMember(out, name(Key::btn), btn_);
  encodeMember(out, name(Key::resAt), resAt_);
  return out;
}

// AdReq

AdReq::AdReq(AdRes requestAd) : requestAd_(std::move(requestAd)) {}

DecodeResult<AdReq> AdReq::decode(const nlohmann::json& value, const CodingPath& path) {
  KeyedDecoder in(value, path);
  // requestAd must be present, and AdRes's own rule then makes its id required inside it.
  auto requestAd = in.required<AdRes>(name(CodingKeys::requestAd));
  if (in.failed()) return std::move(in).takeError();
  return AdReq(std::move(*requestAd));
}

nlohmann::json AdReq::toJson() const {
  nlohmann::json out = nlohmann::json::object();
  encodeMember(out, name(CodingKeys::requestAd), requestAd_);
  return out;
}

// ReportMetricRes

ReportMetricRes::ReportMetricRes(std::optional<std::string> message) : message_(std::move(message)) {}

DecodeResult<ReportMetricRes> ReportMetricRes::decode(const nlohmann::json& value, const CodingPath& path) {
  KeyedDecoder in(value, path);
  // With message optional, an invoke of {} decodes to an empty record; only a message of the wrong
  // JSON type fails it.
  auto message = in.optional<std::string>(name(CodingKeys::message));
  if (in.failed()) return std::move(in).takeError();
  return ReportMetricRes(std::move(message));
}

nlohmann::json ReportMetricRes::toJson() const {
  nlohmann::json out = nlohmann::json::object();
  encodeMember(out, name(CodingKeys::message), message_);
  return out;
}

// ReportMetricReq

ReportMetricReq::ReportMetricReq(ReportMetricRes invoke) : invoke_(std::move(invoke)) {}

DecodeResult<ReportMetricReq> ReportMetricReq::decode(const nlohmann::json& value, const CodingPath& path) {
  KeyedDecoder in(value, path);
  // invoke must be present even though the record it holds may be empty.
  auto invoke = in.required<ReportMetricRes>(name(CodingKeys::invoke));
  if (in.failed()) return std::move(in).takeError();
  return ReportMetricReq(std::move(*invoke));
}

nlohmann::json ReportMetricReq::toJson() const {
  nlohmann::json out = nlohmann::json::object();
  encodeMember(out, name(CodingKeys::invoke), invoke_);
  return out;
}

}  // namespace telvo
