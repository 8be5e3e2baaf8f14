#include "core/emoji_catalog.h"

#include <benchmark/benchmark.h>

using namespace lumaret;

namespace {

// Building the catalogue in memory: the lookup maps that the first lookup builds and the
// lower-cased search texts that the first filter builds.
void emojiLoad(benchmark::State& state) {
    for (auto _ : state) {
        EmojiIndex index(EmojiCatalog::entries());
        EmojiSearch search(EmojiCatalog::entries());
        benchmark::DoNotOptimize(index);
        benchmark::DoNotOptimize(search);
    }
}
BENCHMARK(emojiLoad)->Name("emoji/load")->Unit(benchmark::kMicrosecond);

// The lookup maps alone, all that reading reactions needs.
void emojiLoadIndex(benchmark::State& state) {
    for (auto _ : state) {
        EmojiIndex index(EmojiCatalog::entries());
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(emojiLoadIndex)->Name("emoji/load_index")->Unit(benchmark::kMicrosecond);

// One pass of the picker's filter for a one-character query; it runs on every keystroke.
void emojiFilter(benchmark::State& state) {
    EmojiCatalog::filter(""); // build the index outside the timed loop
    const std::string query = EmojiCatalog::normalizeQuery("a");
    std::size_t found = 0;
    for (auto _ : state) {
        auto results = EmojiCatalog::filter(query);
        found = results.size();
        benchmark::DoNotOptimize(results);
    }
    state.counters["rows"] = static_cast<double>(found);
}
BENCHMARK(emojiFilter)->Name("emoji/filter")->Unit(benchmark::kMicrosecond);

// A Chinese query, whose multi-byte search walks the same texts.
void emojiFilterChinese(benchmark::State& state) {
    EmojiCatalog::filter("");
    const std::string query = EmojiCatalog::normalizeQuery("笑");
    for (auto _ : state) {
        auto results = EmojiCatalog::filter(query);
        benchmark::DoNotOptimize(results);
    }
}
BENCHMARK(emojiFilterChinese)->Name("emoji/filter_chinese")->Unit(benchmark::kMicrosecond);

} // namespace
