// Marks a hot function to be built twice, for AVX2 and for the baseline
// x86-64 (SSE2), the loader choosing the build the processor can run. Both
// builds do the same operations in the same order (no fused multiply-add,
// which needs FMA, not AVX2), so they give the same results.
//
// Only GCC on x86-64 builds them; QUELMOR_NO_TARGET_CLONES turns them off
// (the thread sanitizer's runtime is not ready when the resolvers run).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(QUELMOR_NO_TARGET_CLONES)
#if __has_attribute(target_clones)
#define QUELMOR_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#define QUELMOR_AVX2_CLONES_FLATTEN __attribute__((target_clones("avx2", "default"), flatten))
#endif
#endif
#ifndef QUELMOR_AVX2_CLONES
#define QUELMOR_AVX2_CLONES
#define QUELMOR_AVX2_CLONES_FLATTEN
#endif
