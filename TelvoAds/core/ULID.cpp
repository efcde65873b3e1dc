/*
 * Turns seconds into the 48-bit big-endian millisecond prefix of a ULID and converts ULIDs to and
 * from 16 bytes, 26-symbol text and JSON. The text form pads the 16 bytes with 4 zero bytes to 20,
 * which encode in whole Base32 groups. It then drops the first six symbols. Reading reverses this:
 * six '0' symbols are prefixed, the 32 symbols are decoded, and the result is checked for 4 zero
 * bytes. decode wraps fromUlidString in a result that carries either the value or a DecodingError.
 */
#include <TelvoAds/core/ULID.h>

#include <TelvoAds/core/Base32.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace telvo {
namespace {

// 26 symbols hold 130 bits, two more than a value has, which is why fromUlidString limits the
// first symbol.
constexpr std::size_t kTextLength = 26;
constexpr std::size_t kRandomPartLength = 10;
constexpr std::size_t kTimeLength = 6;
// The text is the 26 symbols that follow the first 6 of the Base32 form of 4 zero bytes and the 16 bytes:
// 20 bytes make four whole groups, so no "=" appears, and the 6 dropped symbols always read "0".
constexpr std::size_t kLeadingZeroBytes = 4;
constexpr std::size_t kLeadingZeroSymbols = 6;

constexpr std::string_view kInvalidStringDescription = "Attempted to decode ULID from invalid ULID string.";

std::string debugText(const nlohmann::json& json) {
  // Compact output, with invalid UTF-8 in a string replaced instead of throwing, so building error
  // text cannot fail on odd input.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ULID::Bytes ULID::timeBytes(double timestamp) noexcept {
  // Example: 1.5 seconds gives 1500.0 ms, a count of 1500 and bytes 00 00 00 00 05 DC.
  const double millis = timestamp * 1000.0;
  std::uint64_t count = 0;
  // NaN and every product not above 0 give 0 (a product between -1 and 0 truncates to 0 anyway);
  // 2^64 and beyond, +infinity included, saturate.
  if (millis >= 18446744073709551616.0) {
    count = std::numeric_limits<std::uint64_t>::max();
  } else if (millis > 0) {
    count = static_cast<std::uint64_t>(millis);
  }
  Bytes bytes{};
  for (std::size_t i = 0; i < kTimeLength; ++i) {
    // Shifts of 40 down to 0 keep only the low 48 bits of count, so larger counts wrap; the
    // saturated maximum gives six FF bytes.
    bytes[i] = static_cast<std::uint8_t>(count >> (8 * (kTimeLength - 1 - i)));
  }
  return bytes;
}

std::optional<ULID> ULID::fromRandomPartData(double timestamp, std::span<const std::uint8_t> randomPart) {
  if (randomPart.size() < kRandomPartLength) return std::nullopt;
  Bytes bytes = timeBytes(timestamp);
  // Only the first 10 bytes are copied after the 6 time bytes; the size check above keeps copy_n
  // within randomPart.
  std::copy_n(randomPart.begin(), kRandomPartLength, bytes.begin() + kTimeLength);
  return ULID(bytes);
}

std::optional<ULID> ULID::fromUlidData(std::span<const std::uint8_t> data) {
  Bytes bytes;
  if (data.size() != bytes.size()) return std::nullopt;
  std::copy(data.begin(), data.end(), bytes.begin());
  return ULID(bytes);
}

std::optional<ULID> ULID::fromUlidString(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  // The same table serves the symbol check below and the decoder, so both accept exactly the same
  // characters.
  const auto& table = Base32::crockfordsDecodingTable();
  // Checked first because the decoder would drop a trailing run of "=".
  if (!std::all_of(text.begin(), text.end(),
                   [&](char c) { return table[static_cast<unsigned char>(c)] != Base32::kNoSymbol; })) {
    return std::nullopt;
  }
  std::array<char, kLeadingZeroSymbols + kTextLength> symbols;
  std::fill_n(symbols.begin(), kLeadingZeroSymbols, '0');
  std::copy(text.begin(), text.end(), symbols.begin() + kLeadingZeroSymbols);
  const auto decoded = base32Decoded(std::string_view(symbols.data(), symbols.size()), table);
  // 32 symbols decode to 20 bytes; any other size means the decoder dropped or lost something.
  if (!decoded || decoded->size() != kLeadingZeroBytes + sizeof(Bytes)) return std::nullopt;
  // A first symbol above 7 sets bits beyond the 128 of a value.
  if (!std::all_of(decoded->begin(), decoded->begin() + kLeadingZeroBytes, [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  Bytes bytes;
  std::copy(decoded->begin() + kLeadingZeroBytes, decoded->end(), bytes.begin());
  return ULID(bytes);
}

ULID::DecodeResult ULID::decode(const nlohmann::json& json) {
  if (!json.is_string()) {
    return {std::nullopt, DecodingError{DecodingError::Kind::typeMismatch,
                                        std::string("Expected to decode String but found ") + json.type_name() +
                                            " instead.",
                                        debugText(json)}};
  }
  // get_ref is valid here only because is_string was checked above; it would throw for another
  // type.
  if (auto id = fromUlidString(json.get_ref<const std::string&>())) return {id, std::nullopt};
  return {std::nullopt,
          DecodingError{DecodingError::Kind::dataCorrupted, std::string(kInvalidStringDescription), debugText(json)}};
}

std::vector<std::uint8_t> ULID::ulidData() const { return {bytes_.begin(), bytes_.end()}; }

std::string ULID::ulidString() const {
  std::array<std::uint8_t, kLeadingZeroBytes + sizeof(Bytes)> padded{};
  std::copy(bytes_.begin(), bytes_.end(), padded.begin() + kLeadingZeroBytes);
  // 20 bytes encode to 32 symbols; dropping the first six, always "0", leaves the 26-symbol text.
  return base32EncodedString(padded, true, Base32::crockfordsEncodingTable()).substr(kLeadingZeroSymbols);
}

double ULID::timestamp() const noexcept {
  std::uint64_t millis = 0;
  // Reads bytes 0-5 most significant first: 00 00 00 00 05 DC gives 1500 ms, returned as 1.5.
  for (std::size_t i = 0; i < kTimeLength; ++i) millis = (millis << 8) | bytes_[i];
  return static_cast<double>(millis) / 1000.0;
}

void to_json(nlohmann::json& json, const ULID& id) { json = id.ulidString(); }

}  // namespace telvo

std::size_t std::hash<telvo::ULID>::operator()(const telvo::ULID& id) const noexcept {
  const auto& bytes = id.ulid();
  // Hashes the raw 16 bytes viewed as characters, so equal values always hash alike.
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
