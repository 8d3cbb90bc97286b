// Marks harness code that only makes input or compares output sample by
// sample: coverage there guides the fuzzer nowhere and its counters and
// compare tracing cost every input.
#pragma once

#if defined(__clang__)
#define FUZZ_UNCOVERED __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_UNCOVERED
#endif
