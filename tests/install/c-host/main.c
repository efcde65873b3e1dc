/* The C host of tests/c links every function of the C interface; this prints a code name of each kind through it.
 * Reaches no network. */
#include <stdio.h>

#include "telvo_ads_c_test.h"

int main(void) {
  printf("code: %s\nmetric: %s\n", telvo_c_test_error_name(TELVO_ERROR_CODE_INVALID_UNIT),
         telvo_c_test_metric_name(TELVO_METRIC_CODE_AD_CLICK));
  return 0;
}
