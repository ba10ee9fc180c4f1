// Time from the start of gathering to its completion report, with the test STUN server
// on this machine answering every request (host sockets, four lookups, four Binding
// exchanges). bench/gathering_bench.py starts the server, sets LOXEN_STUN_URLS and prints
// these figures beside a reference ICE agent's gathering against the same server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rtc/gatherer.h"

namespace {

std::vector<std::string> stunUrls() {
    std::vector<std::string> urls;
    const char* env = std::getenv("LOXEN_STUN_URLS");
    if (env == nullptr) return urls;
    std::string all = env;
    for (size_t start = 0; start <= all.size();) {
        size_t comma = all.find(',', start);
        if (comma == all.npos) comma = all.size();
        if (comma > start) urls.push_back(all.substr(start, comma - start));
        start = comma + 1;
    }
    return urls;
}

void runOnce(benchmark::State& state, const std::vector<std::string>& urls) {
    for (auto _ : state) {
        auto run = rtc::runGathering(urls, std::chrono::milliseconds(10000));
        if (!run || !run->complete) {
            state.SkipWithError("gathering did not complete");
            return;
        }
        state.SetIterationTime(double(run->elapsed.count()) / 1e6);
        size_t srflx = 0;
        for (const auto& e : run->events)
            if (e.candidate && e.candidate->type == rtc::CandidateType::ServerReflexive) ++srflx;
        state.counters["srflx"] = double(srflx);
        state.counters["candidates"] = double(run->events.size() - 1);
    }
}

// Both URLs, both families, every request answered at once.
void BM_GatherWithLocalStun(benchmark::State& state) {
    auto urls = stunUrls();
    if (urls.empty()) {
        state.SkipWithError("set LOXEN_STUN_URLS (bench/gathering_bench.py does)");
        return;
    }
    runOnce(state, urls);
}

// Host candidates only: the floor (interface listing and socket binding).
void BM_GatherHostOnly(benchmark::State& state) {
    runOnce(state, {});
}

BENCHMARK(BM_GatherWithLocalStun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_GatherHostOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
