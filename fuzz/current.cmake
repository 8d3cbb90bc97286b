# Fuzz targets of the current area (add_fuzz_target).
add_fuzz_target(current SOURCES fuzz_current.cpp
  LIBS apetestsupport apeencoder_uncovered apelegacywriter_uncovered apedecoder)
