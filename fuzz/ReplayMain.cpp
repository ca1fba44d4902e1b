// Drives a fuzz target without libFuzzer: every file of the seed folder given on
// the command line, then a fixed number of mutations of those seeds and of
// random bytes. Deterministic, so a failure repeats on the next run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Mutated inputs per run; a harness with costly inputs asks for fewer (fuzz/CMakeLists.txt).
#ifndef PELLBOX_REPLAY_ROUNDS
#define PELLBOX_REPLAY_ROUNDS 20000
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<std::vector<uint8_t>> seeds;
    if (argc > 1 && std::filesystem::is_directory(argv[1]))
        for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
            std::ifstream in(e.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    seeds.emplace_back();
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    std::mt19937 rng(20261216);
    const int rounds = PELLBOX_REPLAY_ROUNDS;
    for (int i = 0; i < rounds; ++i) {
        std::vector<uint8_t> input = seeds[rng() % seeds.size()];
        int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 5) {
                case 0:  // flip a byte
                    if (!input.empty()) input[rng() % input.size()] ^= uint8_t(1u << (rng() % 8));
                    break;
                case 1:  // insert random bytes
                    input.insert(input.begin() + (input.empty() ? 0 : rng() % (input.size() + 1)),
                                 size_t(1 + rng() % 8), uint8_t(rng()));
                    break;
                case 2:  // cut the tail
                    if (!input.empty()) input.resize(rng() % input.size());
                    break;
                case 3:  // overwrite with a boundary value
                    if (input.size() >= 4) {
                        static const uint32_t values[] = {0, 1, 0x7f, 0x80, 0xff, 0xffff, 0x7fffffff, 0xffffffff};
                        uint32_t v = values[rng() % 8];
                        size_t at = rng() % (input.size() - 3);
                        for (int k = 0; k < 4; ++k) input[at + k] = uint8_t(v >> (24 - 8 * k));
                    }
                    break;
                default:  // duplicate a slice
                    if (input.size() > 2 && input.size() < 65536) {
                        size_t from = rng() % input.size(), len = 1 + rng() % (input.size() - from);
                        std::vector<uint8_t> slice(input.begin() + from, input.begin() + from + len);
                        input.insert(input.begin() + rng() % input.size(), slice.begin(), slice.end());
                    }
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%zu seeds and %d mutated inputs ran\n", seeds.size(), rounds);
    return 0;
}
