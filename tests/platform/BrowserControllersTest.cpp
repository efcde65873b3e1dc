/*
 * Checks two platform browser controllers. The SafariViewController test runs a table of address
 * strings through Url::parse, then requires canOpen and create to agree with each other and with
 * the expected verdict. The StoreProductViewController tests build a fresh sheet for each test.
 * They pass a Completion from recordInto that tallies calls into a LoadResult, then pump the main
 * run loop to see when that completion fires. The product loader is process-wide state set through
 * setProductLoaderForTesting, so the fixture's TearDown puts it back to null after every test.
 */
#include <TelvoAds/platform/browser/SafariViewController.h>
#include <TelvoAds/platform/browser/StoreProductViewController.h>

#include <gtest/gtest.h>

#include <string>

#include "support/MainLoop.h"

namespace {

using namespace std::chrono_literals;
using telvo::platform::SafariViewController;
using telvo::platform::SKStoreProductParameterITunesItemIdentifier;
using telvo::platform::StoreProductViewController;
using telvo::platform::Url;
using telvo::test::drainMain;

// Each case pairs an address with whether the browser should take it. The table covers http and
// https in any letter case and with an IP host, other schemes, and https forms that lack a host,
// lack slashes or carry a space.
TEST(SafariViewControllerTest, TakesOnlyHttpAndHttpsAddressesWithAHostAndDeclinesTheRest) {
  struct Case {
    std::string url;
    bool taken;
  };
  const Case cases[] = {
      {"https://advertiser.example/landing?x=1", true},
      {"http://advertiser.example", true},
      {"HTTPS://Advertiser.example/", true},
      {"https://127.0.0.1:8443/", true},
      {"itms-apps://apps.apple.com/app/id123", false},
      {"mailto:someone@example.com", false},
      {"tel:+15551234", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"https:", false},
      {"https://", false},
      {"https:///path", false},
      {"https:advertiser.example", false},
      {"advertiser.example/landing", false},
      {"https://advertiser example/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.url);
    // A string that Url::parse rejects must be expected as declined, and it skips the controller
    // checks because there is no Url to pass.
    if (!url) {
      EXPECT_FALSE(c.taken) << c.url << " is not even a URL";
      continue;
    }
    EXPECT_EQ(SafariViewController::canOpen(*url), c.taken) << c.url;
    // create must refuse exactly what canOpen refuses, by returning null, and a created browser
    // reports the parsed Url unchanged.
    auto browser = SafariViewController::create(*url);
    EXPECT_EQ(browser != nullptr, c.taken) << c.url;
    if (browser) {
      EXPECT_EQ(browser->url(), *url);
    }
  }
}

// calls counts how often the completion ran, so a test can tell "not yet" from "more than once";
// later calls overwrite loaded and error.
struct LoadResult {
  int calls = 0;
  bool loaded = false;
  std::optional<StoreProductViewController::Error> error;
};

// The lambda captures result by reference, so the LoadResult must outlive every run of the
// completion; each test here keeps it on the stack until after the main loop is drained.
StoreProductViewController::Completion recordInto(LoadResult& result) {
  return [&result](bool loaded, std::optional<StoreProductViewController::Error> error) {
    ++result.calls;
    result.loaded = loaded;
    result.error = std::move(error);
  };
}

class StoreProductViewControllerTest : public ::testing::Test {
 protected:
  // Null restores the default loader, as the scripted-loader test checks, so a test that fails
  // partway cannot leave its scripted loader to the next test.
  void TearDown() override { StoreProductViewController::setProductLoaderForTesting(nullptr); }

  std::shared_ptr<StoreProductViewController> sheet = StoreProductViewController::create();
};

TEST_F(StoreProductViewControllerTest, ByDefaultANumericItemLoadsOnALaterTurn) {
  LoadResult result;
  sheet->loadProduct({{SKStoreProductParameterITunesItemIdentifier, "1234567890"}}, recordInto(result));
  // A count of zero right after loadProduct shows the completion is never called inline; it runs
  // only once the main loop turns.
  EXPECT_EQ(result.calls, 0);
  drainMain();
  EXPECT_EQ(result.calls, 1);
  EXPECT_TRUE(result.loaded);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(sheet->loadedItemIdentifier(), "1234567890");
}

TEST_F(StoreProductViewControllerTest, ByDefaultOtherParametersFailWithAnError) {
  using Kind = StoreProductViewController::Error::Kind;
  struct Case {
    StoreProductViewController::Parameters parameters;
    Kind kind;
  };
  // The default loader needs the SKStoreProductParameterITunesItemIdentifier key: without it, even
  // under another key name, the error is missingItemIdentifier, and an empty, non-digit or signed
  // value gives unknownItem.
  const Case cases[] = {
      {{}, Kind::missingItemIdentifier},
      {{{"itemIdentifier", "123"}}, Kind::missingItemIdentifier},
      {{{SKStoreProductParameterITunesItemIdentifier, ""}}, Kind::unknownItem},
      {{{SKStoreProductParameterITunesItemIdentifier, "12a"}}, Kind::unknownItem},
      {{{SKStoreProductParameterITunesItemIdentifier, "-12"}}, Kind::unknownItem},
  };
  for (const auto& c : cases) {
    LoadResult result;
    sheet->loadProduct(c.parameters, recordInto(result));
    drainMain();
    ASSERT_EQ(result.calls, 1);
    EXPECT_FALSE(result.loaded);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind, c.kind);
    EXPECT_FALSE(result.error->localizedDescription.empty());
  }
  // A failed load records no item identifier, so after all five cases the sheet still reports
  // none.
  EXPECT_EQ(sheet->loadedItemIdentifier(), std::nullopt);
}

TEST_F(StoreProductViewControllerTest, AScriptedLoaderDecidesTheOutcomeAndItsDelay) {
  // Under the manual clock the scripted 2s delay is stepped exactly by runFor: after 1999ms
  // nothing has run, and 1ms more fires the completion once.
  telvo::test::ManualClockScope clock;
  StoreProductViewController::Parameters seen;
  StoreProductViewController::setProductLoaderForTesting([&](const StoreProductViewController::Parameters& p) {
    seen = p;
    return StoreProductViewController::LoadOutcome{
        false, StoreProductViewController::Error{StoreProductViewController::Error::Kind::failed, 42, "Offline", "x"},
        2s};
  });
  LoadResult result;
  sheet->loadProduct({{SKStoreProductParameterITunesItemIdentifier, "99"}}, recordInto(result));
  // The loader runs during loadProduct itself, before any run-loop turn, and sees the parameters
  // as passed, keyed by the value of SKStoreProductParameterITunesItemIdentifier.
  EXPECT_EQ(seen.at("id"), "99");
  telvo::platform::RunLoop::main().runFor(1999ms);
  EXPECT_EQ(result.calls, 0);
  telvo::platform::RunLoop::main().runFor(1ms);
  ASSERT_EQ(result.calls, 1);
  EXPECT_EQ(result.error->code, 42);
  EXPECT_EQ(result.error->localizedDescription, "Offline");

  StoreProductViewController::setProductLoaderForTesting(nullptr);
  LoadResult again;
  sheet->loadProduct({{SKStoreProductParameterITunesItemIdentifier, "99"}}, recordInto(again));
  drainMain();
  EXPECT_TRUE(again.loaded) << "null restores the default loader";
}

// Dropping the only shared_ptr to the sheet before the loop runs must not cancel the pending
// completion, and the successful load still arrives.
TEST_F(StoreProductViewControllerTest, TheCompletionRunsEvenWhenTheSheetIsReleased) {
  LoadResult result;
  sheet->loadProduct({{SKStoreProductParameterITunesItemIdentifier, "1"}}, recordInto(result));
  sheet.reset();
  drainMain();
  EXPECT_EQ(result.calls, 1);
  EXPECT_TRUE(result.loaded);
}

}  // namespace
