/* A host written in C: it uses nothing but the kit's C interface. */
#include "telvo_ads_c_test.h"

#include <stddef.h>
#include <string.h>

/* The main loop is pumped in slices this long while waiting for callbacks. */
#define PUMP_SLICE_SECONDS 0.01

/* Each callback finds its outcome through user_data and counts itself there; a banner argument
   other than the one the outcome recorded is also counted in other_banner, which is how a test
   sees a callback reach the wrong banner's record. */
static void on_received(telvo_banner* banner, void* user_data) {
  telvo_c_test_outcome* outcome = (telvo_c_test_outcome*)user_data;
  outcome->received++;
  if (banner != outcome->banner) outcome->other_banner++;
}

static void on_clicked(telvo_banner* banner, void* user_data) {
  telvo_c_test_outcome* outcome = (telvo_c_test_outcome*)user_data;
  outcome->clicked++;
  if (banner != outcome->banner) outcome->other_banner++;
}

/* Only the last error code is kept, so after two failures the first code is gone. */
static void on_failed(telvo_banner* banner, telvo_error_code error_code, void* user_data) {
  telvo_c_test_outcome* outcome = (telvo_c_test_outcome*)user_data;
  outcome->failed++;
  outcome->error = error_code;
  if (banner != outcome->banner) outcome->other_banner++;
}

void telvo_c_test_start_kit(void) { telvo_initialize(false); }

telvo_banner* telvo_c_test_load_banner(const char* unit_id, telvo_c_test_outcome* outcome) {
  telvo_banner_delegate delegate;
  /* The outcome is reset before the banner exists, so a reused outcome starts from zero counts,
     with error -1 meaning no failure heard yet. */
  memset(outcome, 0, sizeof *outcome);
  outcome->error = -1;
  outcome->banner = telvo_banner_create(unit_id);
  /* When creation gives NULL, no delegate is set and no load starts; outcome->banner is then NULL
     as well. */
  if (outcome->banner == NULL) return NULL;
  delegate.user_data = outcome;
  delegate.on_ad_received = on_received;
  delegate.on_ad_clicked = on_clicked;
  delegate.on_ad_failed_to_receive = on_failed;
  telvo_banner_set_delegate(outcome->banner, &delegate);
  telvo_banner_set_frame(outcome->banner, 0, 0, 320, 50);
  telvo_banner_load(outcome->banner);
  return outcome->banner;
}

static bool heard_any(const telvo_c_test_outcome* outcome) {
  return outcome->received + outcome->clicked + outcome->failed > 0;
}

bool telvo_c_test_pump_until_heard(const telvo_c_test_outcome* outcome, double timeout_seconds) {
  double waited = 0;
  /* The wait is counted in slices run, not read from a clock: a 10 second timeout allows about
     1000 slices of 0.01 s. */
  while (!heard_any(outcome) && waited < timeout_seconds) {
    telvo_run_main_loop(PUMP_SLICE_SECONDS);
    waited += PUMP_SLICE_SECONDS;
  }
  /* Checked once more after the loop, so a callback heard during the last slice still counts. */
  return heard_any(outcome);
}

const char* telvo_c_test_error_name(telvo_error_code code) { return telvo_error_code_to_string(code); }

const char* telvo_c_test_metric_name(telvo_metric_code code) { return telvo_metric_code_to_string(code); }

int telvo_c_test_null_handles_ignored(void) {
  int failures = 0;
  telvo_c_test_outcome outcome;
  telvo_banner_delegate no_callbacks = {NULL, NULL, NULL, NULL};
  telvo_banner* banner;

  telvo_banner_set_delegate(NULL, &no_callbacks);
  telvo_banner_set_frame(NULL, 0, 0, 320, 50);
  telvo_banner_load(NULL);
  telvo_banner_release(NULL);
  /* A NULL banner's id must still be a string equal to "", since strcmp is given it directly. */
  if (strcmp(telvo_banner_id(NULL), "") != 0) failures++;

  /* A cleared delegate hears nothing of a load that fails at once. */
  banner = telvo_c_test_load_banner("", &outcome);
  /* Without a real banner the remaining checks can't run, so this counts as one more failure. */
  if (banner == NULL) return failures + 1;
  /* The delegate is cleared before any pumping, so the at-once failure of the "" unit must find no
     delegate during the 0.05 s pump. */
  telvo_banner_set_delegate(banner, NULL);
  telvo_run_main_loop(0.05);
  if (heard_any(&outcome)) failures++;

  /* Callbacks left NULL are skipped. */
  telvo_banner_set_delegate(banner, &no_callbacks);
  /* With every callback NULL the load must skip them; the outcome isn't checked here, so only a
     crash would show. */
  telvo_banner_load(banner);
  telvo_run_main_loop(0.05);
  /* Released here because the C++ fixture never tracked this banner. */
  telvo_banner_release(banner);
  return failures;
}
