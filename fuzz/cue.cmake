# Fuzz targets of the cue area (add_fuzz_target).
add_fuzz_target(cue_sheet SOURCES CueSheetFuzz.cpp LIBS apecue)
