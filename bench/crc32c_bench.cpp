// The CRC32c of one full SCTP packet (kSctpMtu bytes), as every packet of a frame needs
// on its way out and every packet of the phone's on its way in: the bridge's two
// implementations beside usrsctp's own routine (usrsctp_crc32c, a table loop, which the
// bridge no longer has usrsctp run).
#include <benchmark/benchmark.h>
#include <usrsctp.h>

#include <cstdint>
#include <vector>

#include "rtc/crc32c.h"
#include "rtc/sctp.h"

namespace {

std::vector<uint8_t> packet() {
    std::vector<uint8_t> p(rtc::kSctpMtu);
    uint32_t x = 12345;
    for (auto& b : p) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return p;
}

void BM_Portable(benchmark::State& state) {
    auto p = packet();
    for (auto _ : state) benchmark::DoNotOptimize(rtc::crc32cUpdatePortable(0, p.data(), p.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_Portable);

void BM_Hardware(benchmark::State& state) {
    if (!rtc::crc32cHardwareAvailable()) {
        state.SkipWithError("no crc32 instruction on this CPU");
        return;
    }
    auto p = packet();
    for (auto _ : state) benchmark::DoNotOptimize(rtc::crc32cUpdateHardware(0, p.data(), p.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_Hardware);

void BM_Usrsctp(benchmark::State& state) {
    auto p = packet();
    for (auto _ : state) benchmark::DoNotOptimize(usrsctp_crc32c(p.data(), p.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_Usrsctp);

}  // namespace

BENCHMARK_MAIN();
