# Fuzz targets of the container area (add_fuzz_target).
add_fuzz_target(source SOURCES fuzz_source.cpp LIBS apetestsupport apedecoder)
# The decoders' read contract: windows, reads and seeks against a whole decode.
# Without fuzz coverage (fuzz/CMakeLists.txt makes the copies) these are the
# libraries themselves.
if(NOT TARGET apedecoder_reads AND NOT (APE_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
  add_library(apedecoder_reads ALIAS apedecoder)
  add_library(apeparallel_reads ALIAS apeparallel)
endif()
add_fuzz_target(reads SOURCES fuzz_reads.cpp
  LIBS apeencoder_uncovered apelegacywriter_uncovered apeparallel_reads apedecoder_reads)
