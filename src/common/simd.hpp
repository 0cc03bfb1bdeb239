// Hot loops that are also compiled for AVX2 and picked at load time.
//
// The clones run the same IEEE operations lane by lane (no contraction into FMA, nothing
// reassociated), so every clone computes the same bits and results do not depend on the CPU.
#pragma once

#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(KORVANE_NO_FUNCTION_CLONES)
#define KORVANE_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
// A kernel with a wider register file and tile, called only where cpu_has_avx512() holds.
#define KORVANE_AVX512_TARGET [[gnu::target("avx512f")]]
#define KORVANE_HAS_AVX512_PATH 1
#else
#define KORVANE_AVX2_CLONES
#define KORVANE_AVX512_TARGET
#define KORVANE_HAS_AVX512_PATH 0
#endif

namespace korvane::simd {

// Four doubles; compiles to two SSE2 registers on the baseline and one AVX register with AVX2.
using V4 = double __attribute__((vector_size(32)));
// Eight doubles: one AVX-512 register, two AVX ones, four SSE2 ones.
using V8 = double __attribute__((vector_size(64)));

inline bool cpu_has_avx512() noexcept {
#if KORVANE_HAS_AVX512_PATH
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
#else
    return false;
#endif
}

}  // namespace korvane::simd
