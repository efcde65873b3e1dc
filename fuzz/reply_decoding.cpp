// Feeds arbitrary bytes to the reply decoding of all three operations. Whatever the bytes, decoding must end in a
// value or a failure (no crash, no sanitizer report), a failure names only members of the records, and a decoded
// value written back out with the kit's JSON writer decodes to the same value.
// `fuzz/run reply_decoding` runs it from the seeds in fuzz/corpus/reply_decoding with fuzz/reply_decoding.dict.

#include <TelvoAds/platform/foundation/JsonWriter.h>
#include <TelvoAds/service/Replies.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class Payload>
void decodeAndCheck(std::string_view body) {
  auto result = telvo::decodeReplyBody<Payload>(body);
  if (!result) {
    const telvo::DecodingError& error = result.error();
    if (error.codingPath().size() > 3 || error.localizedDescription().empty() || error.debugDescription().empty()) {
      std::abort();
    }
    return;
  }
  const auto written = telvo::platform::jsonCompactString(result.value().toJson());
  if (!written) std::abort();  // decoded texts are valid UTF-8 and decoded numbers finite
  auto again = telvo::decodeReplyBody<Payload>(*written);
  if (!again || !(again.value() == result.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  decodeAndCheck<telvo::AdReq>(body);
  decodeAndCheck<telvo::RemoteConfigReq>(body);
  decodeAndCheck<telvo::ReportMetricReq>(body);
  return 0;
}
