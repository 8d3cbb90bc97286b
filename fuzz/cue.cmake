# Fuzz targets of the cue area (add_fuzz_target): the strict sheet loader, and
# the lenient reading with its plans and names.
add_fuzz_target(cue_sheet SOURCES CueSheetFuzz.cpp LIBS apecue)
add_fuzz_target(cue_split SOURCES CueSplitFuzz.cpp LIBS apecue)
