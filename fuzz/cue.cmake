# Fuzz targets of the cue area (add_fuzz_target).
