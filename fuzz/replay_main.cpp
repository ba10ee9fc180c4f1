// Runs a fuzz target's entry point over files, without libFuzzer: the saved corpus and
// every committed reproducer replay in the ordinary (and sanitizer) test builds with any
// compiler, so a parser change that breaks an old finding fails the unit tests at once.
//
//   <target>_replay PATH...    (a folder is replayed file by file, in name order)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replayFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.string().c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // A copy of exactly the input's size, so an overread shows under AddressSanitizer as
    // it would under libFuzzer.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::directory_iterator(arg, ec))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) {
                std::fprintf(stderr, "replay: %s\n", f.string().c_str());
                ok = replayFile(f) && ok;
                ++replayed;
            }
        } else if (std::filesystem::exists(arg, ec)) {
            ok = replayFile(arg) && ok;
            ++replayed;
        }
        // A path that does not exist is a target with no reproducers yet: nothing to run.
    }
    std::printf("replay: %zu inputs, no invariant broken\n", replayed);
    return ok ? 0 : 1;
}
