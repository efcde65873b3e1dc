/* The kit's plain C interface, for hosts written in other languages. Every function is to be called on the main
 * thread (the process's first thread), which must also pump the main run loop for callbacks to arrive; callbacks
 * come on that thread, from inside telvo_run_main_loop(). No function lets a C++ exception out: one that fails
 * does nothing (telvo_banner_create() returns NULL) and logs why outside production mode. Functions taking a
 * banner ignore a NULL one. */
#ifndef TELVO_ADS_H
#define TELVO_ADS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Why a banner failed to get an ad (the values hosts and the service rely on). */
typedef int64_t telvo_error_code;
enum {
  TELVO_ERROR_CODE_NETWORK = 0,       /* transport or reply decoding failed */
  TELVO_ERROR_CODE_INTERNAL = 1,      /* the kit itself failed (out of memory, the crypto library failing) */
  TELVO_ERROR_CODE_INITIALIZE = 2,    /* never reported: start-up fails no load (see telvo_initialize()) */
  TELVO_ERROR_CODE_INVALID_UNIT = 3,  /* the ad unit identifier is empty */
  TELVO_ERROR_CODE_AD_INACTIVE = 4,   /* ads are switched off remotely */
  TELVO_ERROR_CODE_AD_NO_FILL = 5     /* no ad to show */
};

/* What happened to an ad. */
typedef int64_t telvo_metric_code;
enum {
  TELVO_METRIC_CODE_VALID = 0,
  TELVO_METRIC_CODE_INVALID = 1,
  TELVO_METRIC_CODE_INVALID_CREATIVE = 2,
  TELVO_METRIC_CODE_AD_IMPR = 3,
  TELVO_METRIC_CODE_AD_CLICK = 4,
  TELVO_METRIC_CODE_CLOSE = 5,
  TELVO_METRIC_CODE_OPEN = 6
};

/* A banner owned by the caller until telvo_banner_release(); the handle is invalid after it. */
typedef struct telvo_banner telvo_banner;

/* The callbacks a banner makes, each with the user data given here. Any of them may be NULL. */
typedef struct telvo_banner_delegate {
  void* user_data;
  void (*on_ad_received)(telvo_banner* banner, void* user_data);
  void (*on_ad_clicked)(telvo_banner* banner, void* user_data);
  void (*on_ad_failed_to_receive)(telvo_banner* banner, telvo_error_code error_code, void* user_data);
} telvo_banner_delegate;

/* Starts the kit with the production flag and reports nothing; a banner loads whether or not it was called. The
 * application key is the text member "app_key" of the JSON object in "telvo_service.json" in the main bundle's resource
 * folder (for a C host the executable's folder), read once, when the kit first needs it. A file that is missing,
 * unreadable or holds no text "app_key" leaves the key empty and the kit goes on: ad requests then carry no
 * "Authorization" header, and what the service answers to them is what banners report; no error code stands for it.
 * Outside production mode a file that is missing, unreadable or not a JSON object or array is logged as
 * "Telvo::TelvoConfig NOT FOUND: " and its file URL. */
void telvo_initialize(bool production);

/* A new banner for the ad unit `unit_id` (UTF-8; NULL counts as the empty text; the text is copied); NULL when it
 * cannot be made. */
telvo_banner* telvo_banner_create(const char* unit_id);
/* Sets the callbacks (copied); NULL clears them. */
void telvo_banner_set_delegate(telvo_banner* banner, const telvo_banner_delegate* delegate);
/* The ad unit identifier; valid as long as the banner. */
const char* telvo_banner_id(const telvo_banner* banner);
/* Places the banner at (x, y, width, height) in points in the host's main window, made on first use. */
void telvo_banner_set_frame(telvo_banner* banner, double x, double y, double width, double height);
/* Starts one load. */
void telvo_banner_load(telvo_banner* banner);
/* Removes the banner from the window and releases it; no callback reaches it afterwards. The handle is invalid
 * from then on: releasing it a second time, or any other use, is undefined, as with free(). NULL is ignored. */
void telvo_banner_release(telvo_banner* banner);

/* Pumps the main run loop for `seconds`, delivering callbacks; 0, a negative value or NaN runs what is due now. */
void telvo_run_main_loop(double seconds);

/* "ERROR_CODE_NETWORK" ...; "UNKNOWN" for a value outside the codes. Static storage. */
const char* telvo_error_code_to_string(telvo_error_code code);
/* "VALID" ...; "UNKNOWN" for a value outside the codes. Static storage. */
const char* telvo_metric_code_to_string(telvo_metric_code code);

#ifdef __cplusplus
}
#endif

#endif /* TELVO_ADS_H */
