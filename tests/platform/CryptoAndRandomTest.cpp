/*
 * Checks Sha256::hash against fixed expected digests, and SecureRandom both as a standard 64-bit
 * bit generator and through its fill, which several threads call at once.
 */
#include <TelvoAds/platform/crypto/Sha256.h>
#include <TelvoAds/platform/foundation/SecureRandom.h>

#include <gmock/gmock.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace telvo::platform {
namespace {

// Views the string's bytes in place without copying, so the span is valid only while text's
// storage lives.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, MatchesTheStandardVectors) {
  const Sha256::Digest abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                              0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                              0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(Sha256::hash(bytesOf("abc")), abc);
  // The million-byte input makes the hash run over many input blocks, unlike the three-byte one.
  const std::string million(1000000, 'a');
  const Sha256::Digest millionA = {0xcd, 0xc7, 0x6e, 0x5c, 0x99, 0x14, 0xfb, 0x92, 0x81, 0xa1, 0xc7,
                                   0xe2, 0x84, 0xd7, 0x3e, 0x67, 0xf1, 0x80, 0x9a, 0x48, 0xa4, 0x97,
                                   0x20, 0x0e, 0x04, 0x6d, 0x39, 0xcc, 0xc7, 0x11, 0x2c, 0xd0};
  EXPECT_EQ(Sha256::hash(bytesOf(million)), millionA);
}

TEST(SecureRandom, IsAFullRangeBitGenerator) {
  // The concept check lets SecureRandom drive standard distributions and shuffles; min 0 and max
  // all ones put every 64-bit value in range.
  static_assert(std::uniform_random_bit_generator<SecureRandom>);
  static_assert(SecureRandom::min() == 0 && SecureRandom::max() == ~std::uint64_t{0});
  SecureRandom random;
  std::set<std::uint64_t> words;
  std::uint64_t seenBits = 0;
  for (int i = 0; i < 64; ++i) {
    const auto word = random();
    words.insert(word);
    seenBits |= word;
  }
  // 64 distinct words from 64 draws; a repeat would point to a stuck or replayed source.
  EXPECT_EQ(words.size(), 64u);
  EXPECT_EQ(seenBits, ~std::uint64_t{0});  // every bit position comes up (fails with odds of about 2^-58)
}

TEST(SecureRandom, FillsBuffersFromManyThreadsAtOnce) {
  std::vector<std::vector<std::uint8_t>> buffers(8, std::vector<std::uint8_t>(4096));
  std::vector<std::thread> threads;
  for (auto& buffer : buffers) threads.emplace_back([&buffer] { SecureRandom::fill(buffer); });
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    // 4096 random bytes hold about 16 zeros (4096 / 256). Requiring between 1 and 63 catches an
    // unfilled or biased buffer, and each pair of buffers must differ.
    EXPECT_GT(std::count(buffers[i].begin(), buffers[i].end(), 0), 0);
    EXPECT_LT(std::count(buffers[i].begin(), buffers[i].end(), 0), 64);
    for (std::size_t j = i + 1; j < buffers.size(); ++j) EXPECT_NE(buffers[i], buffers[j]);
  }
}

}  // namespace
}  // namespace telvo::platform
