// Decoding a frame line holding a 240,000-byte JSON string, beside a plain memchr pass
// over the same bytes (the floor any line reader pays to find the "\n").
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "host_link.h"

namespace {

std::string frameLine() {
    std::string body;
    body.reserve(240000);
    // Base64-like text with an escape now and then, as an encoder's output would look.
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; body.size() < 240000; ++i) {
        if (i % 4096 == 4095) {
            body += "\\n";
        } else {
            body.push_back(alphabet[(i * 7) % 64]);
        }
    }
    return "{\"cmd\":\"frame\",\"frame\":\"" + body + "\"}";
}

void BM_DecodeFrameLine(benchmark::State& state) {
    std::string line = frameLine();
    for (auto _ : state) {
        auto cmd = bridge::decodeCmd(line);
        benchmark::DoNotOptimize(cmd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_MemchrNewline(benchmark::State& state) {
    std::string line = frameLine() + "\n";
    for (auto _ : state) {
        const void* p = std::memchr(line.data(), '\n', line.size());
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

}  // namespace

BENCHMARK(BM_DecodeFrameLine);
BENCHMARK(BM_MemchrNewline);
BENCHMARK_MAIN();
