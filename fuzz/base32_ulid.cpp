// Feeds arbitrary bytes to the Base32 decoder and the ULID text reader, and checks that whatever they accept
// round-trips. Build with the fuzz preset, which instruments the kit as well; `fuzz/run base32_ulid` runs it from
// the seeds in fuzz/corpus/base32_ulid with fuzz/base32_ulid.dict.
#include <TelvoAds/core/Base32.h>
#include <TelvoAds/core/ULID.h>

#include <cstdlib>
#include <span>
#include <string_view>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes encode, and the text reads back to them with and without padding.
  for (const bool padding : {true, false}) {
    const auto decoded = telvo::base32Decoded(telvo::base32EncodedString(bytes, padding));
    check(decoded && std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end()));
  }

  // Any text either fails or gives bytes that encode to a text that reads back to the same bytes.
  if (const auto decoded = telvo::base32Decoded(text)) {
    check(telvo::base32Decoded(telvo::base32EncodedString(*decoded, false)) == decoded);
  }

  if (const auto id = telvo::ULID::fromUlidString(text)) {
    check(size == 26);
    check(telvo::ULID::fromUlidString(id->ulidString()) == id);
  }
  if (const auto id = telvo::ULID::fromUlidData(bytes)) check(telvo::ULID::fromUlidString(id->ulidString()) == id);
  return 0;
}
