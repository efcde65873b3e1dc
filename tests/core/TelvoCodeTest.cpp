/*
 * Checks both code enums against fixed tables: each case's integer value, its conversion back from
 * that integer, and its string. Integers outside the cases come back as nullopt, and a value cast
 * outside them prints as "UNKNOWN". The rows are unpacked by structured binding, so the field
 * order in the row structs must match the brace lists.
 */
#include <TelvoAds/core/TelvoCode.h>

#include <gmock/gmock.h>

namespace telvo {
namespace {

struct MetricCase {
  TelvoMetricCode code;
  std::int64_t rawValue;
  const char* text;
};

// Metric raw values run from 0 to 6 with no gaps, so -1 and 7 are the nearest values outside the
// cases.
constexpr MetricCase kMetricCodes[] = {
    {TelvoMetricCode::valid, 0, "VALID"},       {TelvoMetricCode::invalid, 1, "INVALID"},
    {TelvoMetricCode::invalidCreative, 2, "INVALID_CREATIVE"}, {TelvoMetricCode::adImpr, 3, "AD_IMPR"},
    {TelvoMetricCode::adClick, 4, "AD_CLICK"}, {TelvoMetricCode::close, 5, "CLOSE"},
    {TelvoMetricCode::open, 6, "OPEN"},
};

struct ErrorCase {
  TelvoErrorCode code;
  std::int64_t rawValue;
  const char* text;
};

// Error raw values run from 0 to 5, so -1 and 6 fall just outside.
constexpr ErrorCase kErrorCodes[] = {
    {TelvoErrorCode::network, 0, "ERROR_CODE_NETWORK"},
    {TelvoErrorCode::internal, 1, "ERROR_CODE_INTERNAL"},
    {TelvoErrorCode::initialize, 2, "ERROR_CODE_INITIALIZE"},
    {TelvoErrorCode::invalidUnit, 3, "ERROR_CODE_INVALID_UNIT"},
    {TelvoErrorCode::adInactive, 4, "ERROR_CODE_AD_INACTIVE"},
    {TelvoErrorCode::adNoFill, 5, "ERROR_CODE_AD_NO_FILL"},
};

TEST(TelvoMetricCode, EveryCaseHasItsRawValueAndWireString) {
  for (const auto& [code, rawValue, text] : kMetricCodes) {
    EXPECT_EQ(static_cast<std::int64_t>(code), rawValue);
    EXPECT_EQ(TelvoMetricCodeFromRawValue(rawValue), code);
    EXPECT_EQ(TelvoMetricCodeToString(code), text);
    // Keeps every metric string out of the "ERROR_CODE_" prefix that each error string in the
    // table uses.
    EXPECT_FALSE(TelvoMetricCodeToString(code).starts_with("ERROR_CODE_"));
  }
}

TEST(TelvoErrorCode, EveryCaseHasItsRawValueAndString) {
  for (const auto& [code, rawValue, text] : kErrorCodes) {
    EXPECT_EQ(static_cast<std::int64_t>(code), rawValue);
    EXPECT_EQ(TelvoErrorCodeFromRawValue(rawValue), code);
    EXPECT_EQ(TelvoErrorCodeToString(code), text);
  }
}

TEST(TelvoCodes, RawValuesOutsideTheCasesGiveNone) {
  // The int64 limits check that extreme values also give nullopt.
  for (const std::int64_t rawValue : {std::int64_t{-1}, std::int64_t{7}, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(TelvoMetricCodeFromRawValue(rawValue), std::nullopt) << rawValue;
  }
  for (const std::int64_t rawValue : {std::int64_t{-1}, std::int64_t{6}, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(TelvoErrorCodeFromRawValue(rawValue), std::nullopt) << rawValue;
  }
}

TEST(TelvoCodes, CastValuesOutsideTheCasesReadUnknown) {
  EXPECT_EQ(TelvoMetricCodeToString(static_cast<TelvoMetricCode>(7)), "UNKNOWN");
  EXPECT_EQ(TelvoErrorCodeToString(static_cast<TelvoErrorCode>(-1)), "UNKNOWN");
}

}  // namespace
}  // namespace telvo
