# Fuzz targets of the host program (add_fuzz_target); the cue split target is
# the cue area's (cue.cmake).
