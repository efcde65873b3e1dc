/*
 * Checks the coding key sets of the reply records and how those records encode. A key set must
 * list member names in declaration order, map each name to the enum value at that index and back,
 * and reject unknown, empty or differently cased names. Encoding must leave out absent members,
 * write present ones with sorted keys and escaped slashes, and decode back to an equal value.
 */
#include <TelvoAds/platform/foundation/JsonWriter.h>
#include <TelvoAds/service/Replies.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace telvo {
namespace {

using platform::jsonCompactString;

// Index i in memberNames must match the i-th CodingKeys enumerator, so the list order must match
// the enum order.
template <class Record>
void expectKeySet(const std::vector<std::string_view>& memberNames) {
  using Key = typename Record::CodingKeys;
  const auto& keys = Record::codingKeys;
  EXPECT_EQ(std::vector<std::string_view>(keys.names().begin(), keys.names().end()), memberNames);
  for (std::size_t i = 0; i < memberNames.size(); ++i) {
    const auto key = keys.key(memberNames[i]);
    ASSERT_TRUE(key.has_value()) << memberNames[i];
    EXPECT_EQ(*key, static_cast<Key>(i));
    EXPECT_EQ(keys.stringValue(*key), memberNames[i]);
  }
  // Lookups are exact, with no default for empty or unknown names.
  EXPECT_EQ(keys.key(""), std::nullopt);
  EXPECT_EQ(keys.key("nothing"), std::nullopt);
}

TEST(Replies, KeySetsNameEveryMemberInOrderAndInvertExactly) {
  expectKeySet<Resp<AdReq>>({"data"});
  expectKeySet<RemoteConfigReq>({"getRemoteConfig"});
  expectKeySet<RemoteConfigRes>({"displayTag", "displayTagMacro", "active"});
  expectKeySet<AdReq>({"requestAd"});
  expectKeySet<AdRes>({"id", "format", "title", "desc", "icon", "image", "creative", "link", "action", "btn", "resAt"});
  expectKeySet<ReportMetricReq>({"invoke"});
  expectKeySet<ReportMetricRes>({"message"});
  // Name lookup is case-sensitive.
  EXPECT_EQ(AdRes::codingKeys.key("ID"), std::nullopt);
  EXPECT_EQ(RemoteConfigRes::codingKeys.key("Active"), std::nullopt);
}

TEST(Replies, EncodingLeavesAbsentMembersOut) {
  // Only the id is present, so it is the only member written.
  const AdRes idOnly("x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(jsonCompactString(idOnly.toJson()), R"({"id":"x"})");
  EXPECT_EQ(jsonCompactString(RemoteConfigRes(std::nullopt, std::nullopt, std::nullopt).toJson()), "{}");
  // An empty inner record still writes an empty object under its parent member.
  EXPECT_EQ(jsonCompactString(Resp<ReportMetricReq>(ReportMetricReq(ReportMetricRes(std::nullopt))).toJson()),
            R"({"data":{"invoke":{}}})");
}

TEST(Replies, EncodingWritesEveryPresentMemberAndDecodesBack) {
  const Resp<AdReq> reply(AdReq(AdRes("id/1", 3, "t", "d", "i", "m", "<p>\"c\"</p>", "https://l.example/", 0, "b",
                                      1194.5)));
  const auto written = jsonCompactString(reply.toJson());
  // Keys come out in alphabetical order rather than member order, and every '/' is written as
  // "\/", inside HTML and URLs too.
  EXPECT_EQ(written, R"({"data":{"requestAd":{"action":0,"btn":"b","creative":"<p>\"c\"<\/p>","desc":"d",)"
                     R"("format":3,"icon":"i","id":"id\/1","image":"m","link":"https:\/\/l.example\/",)"
                     R"("resAt":1194.5,"title":"t"}}})");
  // jsonCompactString returns an optional string, so it is checked before being decoded.
  ASSERT_TRUE(written.has_value());
  const auto decoded = decodeReplyBody<AdReq>(*written);
  ASSERT_TRUE(decoded.hasValue());
  // The value decoded from the written text equals the original, so this encoding loses nothing.
  EXPECT_EQ(decoded.value(), reply);

  const Resp<RemoteConfigReq> config(RemoteConfigReq(RemoteConfigRes("<html>", "<%= data.markup %>", false)));
  EXPECT_EQ(jsonCompactString(config.toJson()),
            R"({"data":{"getRemoteConfig":{"active":false,"displayTag":"<html>",)"
            R"("displayTagMacro":"<%= data.markup %>"}}})");
}

}  // namespace
}  // namespace telvo
