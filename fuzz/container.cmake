# Fuzz targets of the container area (add_fuzz_target).
