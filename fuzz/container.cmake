# Fuzz targets of the container area (add_fuzz_target).
add_fuzz_target(source SOURCES fuzz_source.cpp LIBS apetestsupport apedecoder)
# The decoders' read contract: windows, reads and seeks against a whole decode.
add_fuzz_target(reads SOURCES fuzz_reads.cpp
  LIBS apeencoder_uncovered apelegacywriter_uncovered apeparallel apedecoder)
