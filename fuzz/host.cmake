# Fuzz targets of the host program's writing commands (add_fuzz_target).
add_fuzz_target(cue_split SOURCES CueSplitFuzz.cpp LIBS apehostwrite)
