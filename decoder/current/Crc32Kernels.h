// The two forms of the frame checksum's raw update (see SampleAssembler.h):
// the slicing-by-8 table form, which is the reference and runs everywhere, and
// the carry-less multiplication form, which folds 64 bytes at a time and runs
// only where the processor has PCLMULQDQ. Crc32Update picks between them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ape {

uint32_t Crc32UpdateTable(uint32_t crc, const uint8_t* data, size_t bytes);

// Below this the folding form's setup costs more than it saves.
inline constexpr size_t kCrc32FoldMinBytes = 64;

// True when Crc32UpdateFold may run: the processor has PCLMULQDQ and the
// process's CPU limit is above scalar.
bool Crc32FoldUsable();

// Any length (short inputs take the table form); call only when the
// processor has PCLMULQDQ.
uint32_t Crc32UpdateFold(uint32_t crc, const uint8_t* data, size_t bytes);

}  // namespace ape
