# The decoder and the compressor held to themselves: the same stream through
# the scalar and the vector kernels, on one thread and on several, PCM
# through the compressor and back.
add_fuzz_target(kernels SOURCES fuzz_kernels.cpp
  LIBS apetestsupport apeencoder_uncovered apelegacywriter_uncovered apedecoder)
add_fuzz_target(parallel SOURCES fuzz_parallel.cpp
  LIBS apetestsupport apeencoder_uncovered apelegacywriter_uncovered apeparallel_framing
    apedecoder_framing)
add_fuzz_target(roundtrip SOURCES fuzz_roundtrip.cpp
  LIBS apetestsupport apeencoder apedecoder)
