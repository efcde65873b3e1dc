/* A host written in C, driving the kit through its C interface; GoogleTest calls these functions and checks what
 * they saw. Main thread only, like the interface itself. */
#ifndef TELVO_ADS_C_TEST_H
#define TELVO_ADS_C_TEST_H

#include <TelvoAds/telvo_ads.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What one banner's delegate heard. The callbacks find it through their user data. */
typedef struct telvo_c_test_outcome {
  telvo_banner* banner;   /* the banner the callbacks must name */
  int received;           /* on_ad_received calls */
  int clicked;            /* on_ad_clicked calls */
  int failed;             /* on_ad_failed_to_receive calls */
  telvo_error_code error; /* the last error code heard; -1 before any */
  int other_banner;       /* callbacks that named a banner other than `banner` */
} telvo_c_test_outcome;

/* Starts the kit, outside production mode. */
void telvo_c_test_start_kit(void);
/* Creates a banner for `unit_id`, sets a delegate whose user data is `outcome` (reset first), places it in the main
 * window and starts a load. Returns the banner, which the caller releases. */
telvo_banner* telvo_c_test_load_banner(const char* unit_id, telvo_c_test_outcome* outcome);
/* Pumps the main run loop until `outcome` has heard any callback or `timeout_seconds` have passed; whether it has. */
bool telvo_c_test_pump_until_heard(const telvo_c_test_outcome* outcome, double timeout_seconds);
/* The interface's code names, as a C caller gets them. */
const char* telvo_c_test_error_name(telvo_error_code code);
const char* telvo_c_test_metric_name(telvo_metric_code code);
/* Calls every banner function with a NULL banner, and with a NULL delegate or NULL callbacks on a real one, then
 * loads and pumps. Returns the number of the checks that failed (0 when NULL was ignored everywhere and nothing was
 * called). */
int telvo_c_test_null_handles_ignored(void);

#ifdef __cplusplus
}
#endif

#endif /* TELVO_ADS_C_TEST_H */
