/*
 * Tests parseCurlReport and http2ErrorName. parseCurlReport turns one libcurl debug text line into
 * a CurlReport, which holds a kind plus a connection number, a stream id and an HTTP/2 error code.
 * It returns nullopt for any line that does not match one of the recognized shapes in full.
 * http2ErrorName turns an HTTP/2 error code into its name.
 */
#include <TelvoAds/platform/http/CurlReport.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace telvo::test {
namespace {

using platform::detail::CurlReport;
using platform::detail::http2ErrorName;
using platform::detail::parseCurlReport;
using Kind = CurlReport::Kind;

// Expected reports list kind, connection, stream and error in order, so a GOAWAY line puts
// last_stream into stream and its error into error. For example, "error=11, last_stream=0" gives
// stream 0 and error 11, and "(#12)" gives connection 12.
TEST(CurlReportTest, ReadsLibcurlsOwnWordsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<CurlReport> expected;
  };
  // Lines as libcurl 7.88 hands them over, and lines close to them that must prove nothing.
  const std::vector<Case> cases = {
      {"Connected to (nil) (127.0.0.1) port 40821 (#0)\n", CurlReport{Kind::connected, 0}},
      {"Connected to ads.telvo.example (::1) port 443 (#12)\n", CurlReport{Kind::connected, 12}},
      {"Re-using existing connection #7 with host ads.telvo.example\n", CurlReport{Kind::reusing, 7}},
      {"Using Stream ID: 3 (easy handle 0x7fe330000b70)\n", CurlReport{Kind::stream, 0, 3}},
      {"recveived GOAWAY, error=0, last_stream=5\n", CurlReport{Kind::goaway, 0, 5, 0}},
      {"received GOAWAY, error=11, last_stream=0\n", CurlReport{Kind::goaway, 0, 0, 11}},
      {"REFUSED_STREAM, retrying a fresh connect\n", CurlReport{Kind::refusedStream}},
      {"Downgrades to HTTP/1.1\n", CurlReport{Kind::http1Required}},
      {"Issue another request to this URL: 'https://ads.telvo.example/graphql'\n",
       CurlReport{Kind::anotherRequest}},
      // Without the line break, as another caller might pass it.
      {"Using Stream ID: 1 (easy handle 0x1)", CurlReport{Kind::stream, 0, 1}},

      {"Connection died, retrying a fresh connect (retry count: 1)\n", std::nullopt},
      {"Connected to (nil) (127.0.0.1) port 40821\n", std::nullopt},
      {"Connected to (nil) (127.0.0.1) port 40821 (#x)\n", std::nullopt},
      {"Connected to (nil) (127.0.0.1) port 40821 (#3) extra\n", std::nullopt},
      {"Re-using existing connection #7\n", std::nullopt},
      {"Using Stream ID: -1 (easy handle 0x1)\n", std::nullopt},
      {"Using Stream ID: 99999999999 (easy handle 0x1)\n", std::nullopt},
      {"recveived GOAWAY, error=0, last_stream=\n", std::nullopt},
      {"recveived GOAWAY, error=0, last_stream=5 and more\n", std::nullopt},
      {"GOAWAY received, error=0, last_stream=5\n", std::nullopt},
      {"REFUSED_STREAM, retrying a fresh connect later\n", std::nullopt},
      {"refused_stream, retrying a fresh connect\n", std::nullopt},
      {"Downgrades to HTTP/1.0\n", std::nullopt},
      {"TLSv1.3 (IN), TLS header, Supplemental data (23):\n", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
  };
  // Each rejected line must give nullopt: a missing, non-numeric, negative or too-large number,
  // trailing words, changed wording or letter case, another HTTP version, and unrelated or empty
  // text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto report = parseCurlReport(c.text);
    // A presence mismatch stops the whole test, and SCOPED_TRACE names the offending line; the
    // fields are compared only when both reports exist.
    ASSERT_EQ(report.has_value(), c.expected.has_value());
    if (!report) continue;
    EXPECT_EQ(report->kind, c.expected->kind);
    EXPECT_EQ(report->connection, c.expected->connection);
    EXPECT_EQ(report->stream, c.expected->stream);
    EXPECT_EQ(report->error, c.expected->error);
  }
}

TEST(CurlReportTest, NamesHttp2ErrorCodes) {
  EXPECT_EQ(http2ErrorName(0x0), "NO_ERROR");
  EXPECT_EQ(http2ErrorName(0x7), "REFUSED_STREAM");
  EXPECT_EQ(http2ErrorName(0xb), "ENHANCE_YOUR_CALM");
  EXPECT_EQ(http2ErrorName(0xd), "HTTP_1_1_REQUIRED");
  // A code without a name falls back to "error" and its decimal value, so 0xe gives "error 14".
  EXPECT_EQ(http2ErrorName(0xe), "error 14");
}

}  // namespace
}  // namespace telvo::test
