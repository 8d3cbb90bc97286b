# Fuzz targets of the current area (add_fuzz_target).
