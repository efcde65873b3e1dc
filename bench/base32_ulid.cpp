// Throughput of the Base32 codec and of ULID making and reading.
#include <TelvoAds/core/Base32.h>
#include <TelvoAds/core/ULID.h>

#include <benchmark/benchmark.h>

#include <random>

namespace {

// The generator has a fixed seed, so every run encodes and decodes the same bytes. Each 64-bit
// draw keeps only its low byte.
std::vector<std::uint8_t> randomBytes(std::size_t size) {
  std::mt19937_64 random(1);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

void encode(benchmark::State& state) {
  // The sizes 16 and 4096 bytes are given by the two Arg calls on the registration below.
  const auto bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(telvo::base32EncodedString(bytes));
  // Throughput counts the raw byte size for both encode and decode, so the two figures share one
  // scale even though the text is longer than the input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(encode)->Arg(16)->Arg(4096);

void decode(benchmark::State& state) {
  const auto text = telvo::base32EncodedString(randomBytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(telvo::base32Decoded(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(decode)->Arg(16)->Arg(4096);

void makeUlidFromSystemRandom(benchmark::State& state) {
  // Each iteration builds a new ULID with the same timestamp and turns it into text, so both steps
  // are timed together.
  for (auto _ : state) benchmark::DoNotOptimize(telvo::ULID(1700000000.0).ulidString());
}
BENCHMARK(makeUlidFromSystemRandom);

void readUlidText(benchmark::State& state) {
  const std::string text = telvo::ULID(1700000000.0).ulidString();
  // The same text is parsed in every iteration, so this times reading alone.
  for (auto _ : state) benchmark::DoNotOptimize(telvo::ULID::fromUlidString(text));
}
BENCHMARK(readUlidText);

}  // namespace

BENCHMARK_MAIN();
