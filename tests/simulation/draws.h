#pragma once
// Where a plan's random choices come from: a seed's generator, or a fuzzer's input bytes. From bytes,
// every draw takes the next four; once they run out every draw is the smallest choice (0, the lower
// bound, "no"), so a short input is a quiet run.

#include <cstddef>
#include <cstdint>

namespace simulation {

class Draws {
public:
    explicit Draws(uint64_t seed) : state(seed) {}
    Draws(const uint8_t* data, size_t size) : bytes(data), size(size), fromBytes(true) {}

    uint32_t next32()
    {
        if (fromBytes) {
            uint32_t value = 0;
            for (int i = 0; i < 4; ++i) {
                value = value << 8 | (position < size ? bytes[position] : 0u);
                ++position;
            }
            return value;
        }
        // splitmix64: small, fast, and the same on every platform.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
    }
    // 0 .. n-1 (0 when n is 0).
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next32() % n; }
    // lo .. hi, both included.
    uint32_t between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
    // True with `percent` per cent; never once the bytes ran out.
    bool percent(uint32_t percent) { return below(100) >= 100 - percent; }
    // True with `permille` per thousand.
    bool permille(uint32_t permille) { return below(1000) >= 1000 - permille; }

private:
    uint64_t state = 0;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    size_t position = 0;
    bool fromBytes = false;
};

}  // namespace simulation
