# Fuzz targets of the container area (add_fuzz_target).
add_fuzz_target(source SOURCES fuzz_source.cpp LIBS apetestsupport apedecoder)
# The framing copies of the decoder and the pool, for this target and the
# parallel one: fuzz/CMakeLists.txt makes them in a fuzz build; elsewhere
# they are the libraries themselves.
if(NOT TARGET apedecoder_framing AND NOT (APE_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
  add_library(apedecoder_framing ALIAS apedecoder)
  add_library(apeparallel_framing ALIAS apeparallel)
  add_library(apeparallel_framing_uncovered ALIAS apeparallel)
endif()
# The decoders' read contract: windows, reads and seeks against a whole decode.
add_fuzz_target(reads SOURCES fuzz_reads.cpp
  LIBS apeencoder_uncovered apelegacywriter_uncovered apeparallel_framing_uncovered
    apedecoder_framing)
