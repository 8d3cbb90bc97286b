# Fuzz targets of the container area (add_fuzz_target).
add_fuzz_target(source SOURCES fuzz_source.cpp LIBS apetestsupport apedecoder)
