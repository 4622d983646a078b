// Cutting of a 4,000-byte message into relayed lines.
#include <benchmark/benchmark.h>

#include <string>

#include "irc/ircutil/ircutil.hpp"

namespace {

// A typical overhead: a 9-byte nick, an 8-byte user, a 30-byte host and a
// 10-byte channel.
constexpr int overhead = 14 + 9 + 8 + 30 + 10;

// Cycles through the vocabulary, joining words with single spaces, until the text is at least size
// bytes long. The two accented words put two-byte UTF-8 characters into the input.
std::string words(std::size_t size) {
  static const char* const vocabulary[] = {"the", "quick", "brown", "fox",   "jumps",       "over",
                                           "a",   "lazy",  "dog",   "while", "caf\xC3\xA9", "na\xC3\xAFve"};
  std::string text;
  for (std::size_t k = 0; text.size() < size; ++k) {
    if (!text.empty()) text += ' ';
    text += vocabulary[k % std::size(vocabulary)];
  }
  // The loop stops at or past size, so this only trims. One cycle with its spaces is 61 bytes; at
  // 4000, 65 cycles fill 3965 and the text ends in "la" of "lazy".
  text.resize(size);
  return text;
}

void BM_CutMessageWords(benchmark::State& state) {
  const std::string text = words(4000);
  // DoNotOptimize keeps the compiler from dropping the unused result.
  for (auto _ : state) benchmark::DoNotOptimize(irc::ircutil::CutMessage(text, overhead));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CutMessageWords);

// With no space in the text, there is no word boundary to cut at.
void BM_CutMessageNoSpaces(benchmark::State& state) {
  const std::string text(4000, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(irc::ircutil::CutMessage(text, overhead));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CutMessageNoSpaces);

void BM_CutMessageNoSpacesMultibyte(benchmark::State& state) {
  // Only whole three-byte characters are added: 1333 of them make 3999 bytes.
  std::string text;
  while (text.size() + 3 <= 4000) text += "\xE2\x82\xAC";
  for (auto _ : state) benchmark::DoNotOptimize(irc::ircutil::CutMessage(text, overhead));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CutMessageNoSpacesMultibyte);

}  // namespace

BENCHMARK_MAIN();
