/*
 * Runs whole reply bodies through decodeReplyBody for the three payload types and checks which
 * bodies decode and, for the others, the failure kind and member path. The table keeps three
 * groups: bodies that decode, bodies that parse but break the records' rules, and bodies that are
 * not valid JSON at all; only the second group reports a member path. Targeted tests then check
 * exact decoded values, large bodies, and that each payload looks only under its own root field. A
 * seeded random test mutates valid bodies and checks that every result is either a failure with a
 * plausible path or a value that survives encoding and decoding again.
 */
#include <TelvoAds/platform/foundation/JsonWriter.h>
#include <TelvoAds/service/Replies.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace telvo {
namespace {

// Names the three payload types so table cases can pick one at run time.
enum class Payload { remoteConfig, ad, metric };

const char* payloadName(Payload payload) {
  switch (payload) {
    case Payload::remoteConfig: return "RemoteConfigReq";
    case Payload::ad: return "AdReq";
    case Payload::metric: return "ReportMetricReq";
  }
  // Reached only for a value outside the enumerators; it keeps the function returning on every
  // path.
  return "?";
}

// Returns nothing when the body decodes, so callers test only for the presence of an error.
template <class P>
std::optional<DecodingError> failureOf(std::string_view body) {
  auto result = decodeReplyBody<P>(body);
  if (result) return std::nullopt;
  // Moves the error out of the result, which is not used afterwards.
  return std::move(result).error();
}

// Maps the run-time payload tag to the matching decodeReplyBody instantiation.
std::optional<DecodingError> failureOf(Payload payload, std::string_view body) {
  switch (payload) {
    case Payload::remoteConfig: return failureOf<RemoteConfigReq>(body);
    case Payload::ad: return failureOf<AdReq>(body);
    case Payload::metric: return failureOf<ReportMetricReq>(body);
  }
  return std::nullopt;
}

struct BodyCase {
  const char* name;
  Payload payload;
  std::string body;
  std::optional<DecodingErrorKind> failure;  // none: the body decodes
  // Expected path of the failure; it is empty for the decoding cases and for bodies that are not
  // JSON.
  CodingPath path;
};

constexpr auto kKeyNotFound = DecodingErrorKind::keyNotFound;
constexpr auto kValueNotFound = DecodingErrorKind::valueNotFound;
constexpr auto kTypeMismatch = DecodingErrorKind::typeMismatch;
constexpr auto kDataCorrupted = DecodingErrorKind::dataCorrupted;

// Builds the table in a function so the path helpers can be local values.
std::vector<BodyCase> bodyCases() {
  const CodingPath ad{"data", "requestAd"};
  // Copies the requestAd path and appends one member, for example adMember("id") gives {"data",
  // "requestAd", "id"}.
  const auto adMember = [&](const char* member) {
    CodingPath path = ad;
    path.emplace_back(member);
    return path;
  };
  const CodingPath config{"data", "getRemoteConfig"};
  return {
      // Decodes.
      {"ad with id, creative and action", Payload::ad,
       R"({"data":{"requestAd":{"id":"ad-1","creative":"<b>x</b>","action":2}}})", std::nullopt, {}},
      {"ad with empty id", Payload::ad, R"({"data":{"requestAd":{"id":""}}})", std::nullopt, {}},
      {"empty remote config", Payload::remoteConfig, R"({"data":{"getRemoteConfig":{}}})", std::nullopt, {}},
      {"active null", Payload::remoteConfig, R"({"data":{"getRemoteConfig":{"active":null}}})", std::nullopt, {}},
      {"integral resAt", Payload::ad, R"({"data":{"requestAd":{"id":"a","resAt":1700000000000}}})", std::nullopt, {}},
      {"error list beside data", Payload::ad,
       R"({"errors":[{"message":"partial"}],"data":{"requestAd":{"id":"a"}}})", std::nullopt, {}},
      {"unknown members at every level", Payload::ad,
       R"({"x":1,"data":{"y":[],"requestAd":{"id":"a","z":{"deep":null}}}})", std::nullopt, {}},
      {"metric message null", Payload::metric, R"({"data":{"invoke":{"message":null}}})", std::nullopt, {}},
      {"integral format written as 1e3", Payload::ad, R"({"data":{"requestAd":{"id":"a","format":1e3}}})",
       std::nullopt, {}},

      // Fails where the records say.
      {"requestAd null", Payload::ad, R"({"data":{"requestAd":null}})", kValueNotFound, ad},
      {"requestAd absent", Payload::ad, R"({"data":{}})", kKeyNotFound, ad},
      {"id absent", Payload::ad, R"({"data":{"requestAd":{"creative":"c"}}})", kKeyNotFound, adMember("id")},
      {"id null", Payload::ad, R"({"data":{"requestAd":{"id":null}}})", kValueNotFound, adMember("id")},
      {"id a number", Payload::ad, R"({"data":{"requestAd":{"id":7}}})", kTypeMismatch, adMember("id")},
      {"ID in another case", Payload::ad, R"({"data":{"requestAd":{"ID":"a"}}})", kKeyNotFound, adMember("id")},
      {"creative a number", Payload::ad, R"({"data":{"requestAd":{"id":"a","creative":1}}})", kTypeMismatch,
       adMember("creative")},
      {"fractional format", Payload::ad, R"({"data":{"requestAd":{"id":"a","format":1.5}}})", kDataCorrupted,
       adMember("format")},
      {"action true", Payload::ad, R"({"data":{"requestAd":{"id":"a","action":true}}})", kTypeMismatch,
       adMember("action")},
      {"resAt text", Payload::ad, R"({"data":{"requestAd":{"id":"a","resAt":"1"}}})", kTypeMismatch,
       adMember("resAt")},
      {"first bad member in member order wins", Payload::ad,
       R"({"data":{"requestAd":{"resAt":"x","btn":1,"id":"a","format":0.5}}})", kDataCorrupted, adMember("format")},
      {"active as text", Payload::remoteConfig, R"({"data":{"getRemoteConfig":{"active":"false"}}})", kTypeMismatch,
       CodingPath{"data", "getRemoteConfig", "active"}},
      {"active as 0", Payload::remoteConfig, R"({"data":{"getRemoteConfig":{"active":0}}})", kTypeMismatch,
       CodingPath{"data", "getRemoteConfig", "active"}},
      {"displayTag an array", Payload::remoteConfig, R"({"data":{"getRemoteConfig":{"displayTag":[]}}})",
       kTypeMismatch, CodingPath{"data", "getRemoteConfig", "displayTag"}},
      {"getRemoteConfig a string", Payload::remoteConfig, R"({"data":{"getRemoteConfig":"{}"}})", kTypeMismatch,
       config},
      {"only an error list", Payload::ad, R"({"errors":[{"message":"Unauthorized"}]})", kKeyNotFound, {"data"}},
      {"data null", Payload::ad, R"({"data":null,"errors":[]})", kValueNotFound, {"data"}},
      {"data an array", Payload::metric, R"({"data":[]})", kTypeMismatch, {"data"}},
      {"invoke null", Payload::metric, R"({"data":{"invoke":null}})", kValueNotFound, {"data", "invoke"}},
      {"top level an array", Payload::ad, R"([{"data":{}}])", kTypeMismatch, {}},
      {"top level a string", Payload::ad, R"("data")", kTypeMismatch, {}},
      {"top level null", Payload::metric, "null", kValueNotFound, {}},

      // Not JSON at all.
      {"empty body", Payload::ad, "", kDataCorrupted, {}},
      {"blank body", Payload::ad, " \r\n\t", kDataCorrupted, {}},
      {"HTML error page", Payload::ad, "<html><body><h1>502 Bad Gateway</h1></body></html>", kDataCorrupted, {}},
      {"truncated", Payload::ad, R"({"data":{"requestAd":{"id":"a)", kDataCorrupted, {}},
      {"trailing garbage", Payload::ad, R"({"data":{"requestAd":{"id":"a"}}} x)", kDataCorrupted, {}},
      {"two documents", Payload::metric, R"({"data":{"invoke":{}}}{})", kDataCorrupted, {}},
      {"NUL byte inside", Payload::ad, std::string("{\"data\"\0:{}}", 12), kDataCorrupted, {}},
      {"invalid UTF-8 in a string", Payload::ad, "{\"data\":{\"requestAd\":{\"id\":\"\xff\"}}}", kDataCorrupted, {}},
      {"unpaired surrogate escape", Payload::ad, R"({"data":{"requestAd":{"id":"\ud800"}}})", kDataCorrupted, {}},
      {"number beyond the double range", Payload::ad, R"({"data":{"requestAd":{"id":"a","resAt":1e400}}})",
       kDataCorrupted, {}},
      {"single quotes", Payload::ad, R"({'data':{}})", kDataCorrupted, {}},
      {"nested 100000 arrays deep", Payload::ad, std::string(100000, '['), kDataCorrupted, {}},
      {"nested 100000 balanced arrays", Payload::ad, std::string(100000, '[') + std::string(100000, ']'),
       kDataCorrupted, {}},
  };
}

// Each case's name labels its failure messages; the streamed description is built only when the
// expectation fails.
TEST(ReplyDecoding, DecodesOrFailsWithKindAndMemberPath) {
  for (const BodyCase& c : bodyCases()) {
    const std::optional<DecodingError> failure = failureOf(c.payload, c.body);
    if (!c.failure) {
      EXPECT_FALSE(failure.has_value()) << c.name << ": " << failure->debugDescription();
      continue;
    }
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_EQ(failure->kind(), *c.failure) << c.name << ": " << failure->debugDescription();
    EXPECT_EQ(failure->codingPath(), c.path) << c.name << ": " << failure->debugDescription();
  }
}

// Builds an AdRes with only id, creative (7th argument) and action (9th argument) set; all other
// members are absent.
AdRes adWith(std::string id, std::optional<std::string> creative, std::optional<std::int64_t> action) {
  return AdRes(std::move(id), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               std::move(creative), std::nullopt, action, std::nullopt, std::nullopt);
}

TEST(ReplyDecoding, AdReplyCarriesExactlyTheMembersSent) {
  const auto reply = decodeReplyBody<AdReq>(
      R"({"data":{"requestAd":{"id":"01HZ","creative":"<a href=\"https:\/\/x.example\/\">ad<\/a>","action":2}}})");
  ASSERT_TRUE(reply.hasValue()) << reply.error().debugDescription();
  EXPECT_EQ(reply.value().data().requestAd(), adWith("01HZ", R"(<a href="https://x.example/">ad</a>)", 2));

  // "ID" is an unknown member and is ignored, so only the empty id remains.
  const auto noFill = decodeReplyBody<AdReq>(R"({"data":{"requestAd":{"id":"","ID":"other"}}})");
  ASSERT_TRUE(noFill.hasValue());
  EXPECT_EQ(noFill.value().data().requestAd(), adWith("", std::nullopt, std::nullopt));
}

// Each AdRes member is read with its own JSON type: text, integer format and action (negative
// allowed), and a double resAt.
TEST(ReplyDecoding, EveryAdMemberDecodesWithItsJsonType) {
  const auto reply = decodeReplyBody<AdReq>(R"({"data":{"requestAd":{
      "id":"a","format":1,"title":"t","desc":"d","icon":"i","image":"m","creative":"c","link":"l",
      "action":-3,"btn":"b","resAt":1700000000123}}})");
  ASSERT_TRUE(reply.hasValue()) << reply.error().debugDescription();
  EXPECT_EQ(reply.value().data().requestAd(),
            AdRes("a", 1, "t", "d", "i", "m", "c", "l", -3, "b", 1700000000123.0));
}

// Both an absent member and a null member decode to nullopt; false is kept as a present value.
TEST(ReplyDecoding, RemoteConfigAbsentAndNullMembersStayAbsent) {
  const auto empty = decodeReplyBody<RemoteConfigReq>(R"({"data":{"getRemoteConfig":{}}})");
  ASSERT_TRUE(empty.hasValue());
  EXPECT_EQ(empty.value().data().getRemoteConfig(), RemoteConfigRes(std::nullopt, std::nullopt, std::nullopt));

  const auto some = decodeReplyBody<RemoteConfigReq>(
      R"({"data":{"getRemoteConfig":{"displayTag":"<p>{m}</p>","displayTagMacro":"{m}","active":null}}})");
  ASSERT_TRUE(some.hasValue());
  EXPECT_EQ(some.value().data().getRemoteConfig(), RemoteConfigRes("<p>{m}</p>", "{m}", std::nullopt));

  const auto off = decodeReplyBody<RemoteConfigReq>(R"({"data":{"getRemoteConfig":{"active":false}}})");
  ASSERT_TRUE(off.hasValue());
  EXPECT_EQ(off.value().data().getRemoteConfig().active(), false);
}

// A null message in an invoke record is an absent optional, not a failure.
TEST(ReplyDecoding, MetricReplyWithNullMessageDecodes) {
  const auto reply = decodeReplyBody<ReportMetricReq>(R"({"data":{"invoke":{"message":null}}})");
  ASSERT_TRUE(reply.hasValue());
  EXPECT_EQ(reply.value().data().invoke().message(), std::nullopt);
}

// A 10 MiB string member decodes whole, and 10 MiB of random bytes fail as dataCorrupted.
TEST(ReplyDecoding, TenMegabyteBodies) {
  const std::string creative(10 * 1024 * 1024, 'x');
  const auto big = decodeReplyBody<AdReq>(R"({"data":{"requestAd":{"id":"a","creative":")" + creative + "\"}}}");
  ASSERT_TRUE(big.hasValue());
  EXPECT_EQ(big.value().data().requestAd().creative()->size(), creative.size());

  // The fixed seed makes the noise body the same on every run.
  std::mt19937 random(7);
  std::string noise(10 * 1024 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const auto failure = failureOf(Payload::ad, noise);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), kDataCorrupted);
}

// Property: whatever the bytes, decoding returns a value or a failure whose path names only members of the
// records; a value written back out and decoded again is the same value.
const std::set<std::string, std::less<>>& knownMembers() {
  // Built once on first use; the transparent comparator lets contains take the string members of a
  // path without a conversion.
  static const std::set<std::string, std::less<>> members = [] {
    std::set<std::string, std::less<>> all{"data", "getRemoteConfig", "requestAd", "invoke"};
    for (auto name : RemoteConfigRes::codingKeys.names()) all.emplace(name);
    for (auto name : AdRes::codingKeys.names()) all.emplace(name);
    for (auto name : ReportMetricRes::codingKeys.names()) all.emplace(name);
    return all;
  }();
  return members;
}

// A failure path has at most three parts (data, root field, member) and uses only known names. A
// success must encode, decode again and compare equal.
template <class P>
void checkProperty(std::string_view body) {
  auto result = decodeReplyBody<P>(body);
  if (!result) {
    const DecodingError& error = result.error();
    // Three is the deepest path the records allow, for example data.requestAd.id.
    EXPECT_LE(error.codingPath().size(), 3U) << error.debugDescription();
    for (const std::string& member : error.codingPath()) {
      EXPECT_TRUE(knownMembers().contains(member)) << error.debugDescription();
    }
    EXPECT_FALSE(error.localizedDescription().empty());
    return;
  }
  // A decoded value must always encode, so a missing result is itself a failure.
  const std::optional<std::string> written = platform::jsonCompactString(result.value().toJson());
  ASSERT_TRUE(written.has_value()) << body;
  const auto again = decodeReplyBody<P>(*written);
  ASSERT_TRUE(again.hasValue()) << *written;
  EXPECT_EQ(again.value(), result.value()) << *written;
}

// Applies 1 to 4 random edits to a copy of a seed body.
std::string mutate(std::string body, std::mt19937& random) {
  static const char* const kTokens[] = {"null", "true", "0", "1.5", "-1e400", "1e3", "\"\"", "\"x\"", "[", "]",
                                        "{",    "}",    ",", ":",   "\\",     "\"",  "\xff", "\\u0000", "{}", "[]"};
  // Returns an index below bound, or 0 when bound is 0, which avoids taking a remainder by zero.
  const auto pick = [&](std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(random() % bound); };
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits; ++i) {
    // at can equal the body size, so inserts may append at the end.
    const std::size_t at = pick(body.size() + 1);
    switch (random() % 5) {
      case 0:
        // Overwrites one byte with a random value; at the end of the body nothing is changed.
        if (at < body.size()) body[at] = static_cast<char>(random());
        break;
      case 1: body.insert(at, kTokens[pick(std::size(kTokens))]); break;
      // Erases up to 7 characters; erase clips a count that runs past the end.
      case 2: body.erase(at, pick(8)); break;
      // Duplicates a slice of up to 15 characters taken from elsewhere in the body.
      case 3: body.insert(at, body.substr(pick(body.size()), pick(16))); break;
      // Truncates the body at the chosen position.
      default: body.resize(at); break;
    }
  }
  return body;
}

// 4000 seeded iterations; every tenth body is up to 63 random bytes, and the rest are mutated
// seeds.
TEST(ReplyDecoding, RandomAndMutatedBodiesNeverCrashAndRoundTrip) {
  const std::string seeds[] = {
      R"({"data":{"requestAd":{"id":"ad-1","format":1,"title":"t","desc":"d","icon":"i","image":"m",)"
      R"("creative":"<p>\"hi\"<\/p>","link":"l","action":2,"btn":"b","resAt":1.5}}})",
      R"({"data":{"getRemoteConfig":{"displayTag":"<html>","displayTagMacro":"<%= data.markup %>","active":true}}})",
      R"({"errors":[{"message":"x","path":["invoke"]}],"data":{"invoke":{"message":"ok"}}})",
  };
  std::mt19937 random(12345);
  for (int i = 0; i < 4000; ++i) {
    std::string body;
    if (i % 10 == 0) {
      body.resize(random() % 64);
      for (char& c : body) c = static_cast<char>(random());
    } else {
      body = mutate(seeds[random() % std::size(seeds)], random);
    }
    // Each body is checked against all three payloads, so a body that fits one record is a failure
    // for the other two.
    checkProperty<AdReq>(body);
    checkProperty<RemoteConfigReq>(body);
    checkProperty<ReportMetricReq>(body);
    // Stops at the first body that caused any failure and prints it, so the rest of the run does
    // not bury the message.
    if (HasFailure()) {
      ADD_FAILURE() << "body: " << body;
      return;
    }
  }
}

// An ad body has no getRemoteConfig or invoke member, so the other payloads fail with keyNotFound
// rather than reading the ad.
TEST(ReplyDecoding, EachPayloadNamesItsOwnRootField) {
  const std::string adBody = R"({"data":{"requestAd":{"id":"a"}}})";
  EXPECT_FALSE(failureOf(Payload::ad, adBody).has_value());
  for (const Payload other : {Payload::remoteConfig, Payload::metric}) {
    const auto failure = failureOf(other, adBody);
    ASSERT_TRUE(failure.has_value()) << payloadName(other);
    EXPECT_EQ(failure->kind(), kKeyNotFound) << payloadName(other);
  }
}

}  // namespace
}  // namespace telvo
