# Fuzz targets of the legacy area (add_fuzz_target).
add_fuzz_target(legacy SOURCES fuzz_legacy.cpp
  LIBS apetestsupport apeencoder_uncovered apelegacywriter_uncovered apedecoder)
