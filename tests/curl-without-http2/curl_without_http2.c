/* Loaded with LD_PRELOAD, makes the process's libcurl look built without HTTP/2, so that the suite can show what
 * the kit does on such a machine. TELVO_CURL_HTTP2, read at every call, says how:
 *   absent (or unset)  libcurl built without HTTP/2: the version info names no HTTP/2 support, and
 *                      CURLOPT_HTTP_VERSION 2 and above is refused with CURLE_UNSUPPORTED_PROTOCOL, as libcurl 7.88
 *                      built without nghttp2 refuses it;
 *   refused            a libcurl whose version info claims HTTP/2 all the same: only the refusal.
 * New and reset easy handles start on HTTP/1.1, the default of a libcurl without HTTP/2 (the real one's is 2TLS).
 * telvo_curl_without_http2_refusals() tells a test that the stand-in is loaded, and how often HTTP/2 was asked for
 * and refused so far. */

#define _GNU_SOURCE
/* The type-checking macros would rename the definitions below. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORTED __attribute__((visibility("default")))

typedef CURLcode (*SetoptFunction)(CURL*, CURLoption, ...);
typedef curl_version_info_data* (*VersionInfoFunction)(CURLversion);
typedef char* (*VersionFunction)(void);
typedef CURL* (*InitFunction)(void);
typedef void (*ResetFunction)(CURL*);

static SetoptFunction realSetopt;
static VersionInfoFunction realVersionInfo;
static VersionFunction realVersion;
static InitFunction realInit;
static ResetFunction realReset;
static pthread_once_t realOnce = PTHREAD_ONCE_INIT;

/* Points `function` at the definition of `name` that the stand-in hides: libcurl's. */
static void findNext(const char* name, void* function) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == NULL) {
    fprintf(stderr, "curl_without_http2: no %s after the stand-in: is libcurl loaded?\n", name);
    abort();
  }
  /* ISO C has no cast from an object pointer to a function pointer; POSIX promises the bytes are the same. */
  memcpy(function, &found, sizeof found);
}

static void findReal(void) {
  findNext("curl_easy_setopt", &realSetopt);
  findNext("curl_version_info", &realVersionInfo);
  findNext("curl_version", &realVersion);
  findNext("curl_easy_init", &realInit);
  findNext("curl_easy_reset", &realReset);
}

static void ensureReal(void) { pthread_once(&realOnce, findReal); }

/* Whether the version info hides HTTP/2: the mode "absent". A mode misspelt would quietly test the wrong thing. */
static int versionInfoHidesHttp2(void) {
  const char* mode = getenv("TELVO_CURL_HTTP2");
  if (mode == NULL || *mode == '\0' || strcmp(mode, "absent") == 0) return 1;
  if (strcmp(mode, "refused") == 0) return 0;
  fprintf(stderr, "curl_without_http2: TELVO_CURL_HTTP2 must be absent or refused, not \"%s\"\n", mode);
  abort();
}

static atomic_ulong refusals;

EXPORTED unsigned long telvo_curl_without_http2_refusals(void) { return atomic_load(&refusals); }

static CURLcode refuse(void) {
  atomic_fetch_add(&refusals, 1);
  return CURLE_UNSUPPORTED_PROTOCOL;
}

/* libcurl reads the argument by the option's type class; so does this, to pass it on unchanged. */
EXPORTED CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  ensureReal();
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    const long value = va_arg(arguments, long);
    result = option == CURLOPT_HTTP_VERSION && value >= CURL_HTTP_VERSION_2_0 ? refuse()
                                                                             : realSetopt(handle, option, value);
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = realSetopt(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = realSetopt(handle, option, va_arg(arguments, void (*)(void)));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = realSetopt(handle, option, va_arg(arguments, curl_off_t));
  } else if (option < CURLOPTTYPE_BLOB + 10000) {
    result = realSetopt(handle, option, va_arg(arguments, struct curl_blob*));
  } else {
    /* A class unknown to these headers: libcurl refuses the option without reading an argument. */
    result = realSetopt(handle, option);
  }
  va_end(arguments);
  return result;
}

static void startOnHttp1(CURL* handle) {
  if (handle != NULL) realSetopt(handle, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
}

EXPORTED CURL* curl_easy_init(void) {
  ensureReal();
  CURL* handle = realInit();
  startOnHttp1(handle);
  return handle;
}

EXPORTED void curl_easy_reset(CURL* handle) {
  ensureReal();
  realReset(handle);
  startOnHttp1(handle);
}

static curl_version_info_data infoWithoutHttp2;
static char versionWithoutHttp2[512];
static pthread_once_t withoutHttp2Once = PTHREAD_ONCE_INIT;

/* Drops from `text` the token that `prefix` (a space and its start) begins. */
static void dropToken(char* text, const char* prefix) {
  char* token = strstr(text, prefix);
  if (token == NULL) return;
  const char* end = strchr(token + 1, ' ');
  if (end == NULL) end = token + strlen(token);
  memmove(token, end, strlen(end) + 1);
}

static void makeWithoutHttp2(void) {
  ensureReal();
  const curl_version_info_data* real = realVersionInfo(CURLVERSION_NOW);
  infoWithoutHttp2 = *real;
  infoWithoutHttp2.features &= ~CURL_VERSION_HTTP2;
  if (real->age >= CURLVERSION_FIFTH) {
    infoWithoutHttp2.nghttp2_ver_num = 0;
    infoWithoutHttp2.nghttp2_version = NULL;
  }
  if (real->age >= CURLVERSION_ELEVENTH && real->feature_names != NULL) {
    size_t count = 0;
    while (real->feature_names[count] != NULL) ++count;
    const char** names = calloc(count + 1, sizeof *names);
    if (names == NULL) abort();
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      if (strcmp(real->feature_names[i], "HTTP2") != 0) names[kept++] = real->feature_names[i];
    }
    infoWithoutHttp2.feature_names = names;
  }
  snprintf(versionWithoutHttp2, sizeof versionWithoutHttp2, "%s", realVersion());
  dropToken(versionWithoutHttp2, " nghttp2/");
}

EXPORTED curl_version_info_data* curl_version_info(CURLversion stamp) {
  ensureReal();
  if (!versionInfoHidesHttp2()) return realVersionInfo(stamp);
  pthread_once(&withoutHttp2Once, makeWithoutHttp2);
  return &infoWithoutHttp2;
}

EXPORTED char* curl_version(void) {
  ensureReal();
  if (!versionInfoHidesHttp2()) return realVersion();
  pthread_once(&withoutHttp2Once, makeWithoutHttp2);
  return versionWithoutHttp2;
}
