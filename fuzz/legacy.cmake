# Fuzz targets of the legacy area (add_fuzz_target).
