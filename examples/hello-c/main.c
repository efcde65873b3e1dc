/* The hello host written in C, on the kit's C interface alone: it loads one banner from the production ad service,
 * pumps the main run loop until the first callback and exits, 0 for an ad and 1 otherwise. */
#include <TelvoAds/telvo_ads.h>

#include <stdio.h>

/* What the callbacks heard, reached through their user data. */
typedef struct heard {
  int answered;
  int received;
} heard;

static void on_received(telvo_banner* banner, void* user_data) {
  heard* h = (heard*)user_data;
  printf("ad for %s\n", telvo_banner_id(banner));
  h->answered = 1;
  h->received = 1;
}

static void on_failed(telvo_banner* banner, telvo_error_code code, void* user_data) {
  heard* h = (heard*)user_data;
  (void)banner;
  printf("%s\n", telvo_error_code_to_string(code));
  h->answered = 1;
}

int main(void) {
  heard h = {0, 0};
  telvo_banner_delegate delegate = {&h, on_received, NULL, on_failed};
  telvo_banner* banner;
  int tenths;

  setvbuf(stdout, NULL, _IOLBF, 0); /* each line reaches a file or a pipe at once */
  telvo_initialize(false);
  banner = telvo_banner_create("your-unit-id");
  if (banner == NULL) return 1;
  telvo_banner_set_delegate(banner, &delegate);
  telvo_banner_set_frame(banner, 0, 0, 390, 50);
  telvo_banner_load(banner);
  printf("loading %s\n", telvo_banner_id(banner));
  /* The kit retries a service it cannot reach for about 20 s before it reports a failure. */
  for (tenths = 0; !h.answered && tenths < 600; ++tenths) telvo_run_main_loop(0.1);
  if (!h.answered) printf("no answer in 60 s\n");
  telvo_banner_release(banner);
  return h.received ? 0 : 1;
}
