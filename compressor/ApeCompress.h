// The entry points of libapecompress.so, the compressor library that the
// plugin's "ape" output format loads at run time and looks up by name. C
// linkage, default visibility. The installed header include/apecompress.h
// declares them for C callers, with the ape_encoder_* layer over them
// (EncoderApi.cpp); nothing else is exported.
//
// Calling order: Create, Start, AddData any number of times, Finish, Destroy.
// Results are 0 on success, else one of these codes (ErrorCode numbers):
//   87   InvalidParameter: a null or unknown handle, a missing name, format or
//        buffer, a negative size, a call out of order;
//   1012 UnsupportedFormat: not PCM, or not 8/16/24 bits, 1 or 2 channels, a
//        positive rate and a block align of channels x bytes per sample;
//   1013 UnsupportedLevel: a level other than 1000, 2000, 3000, 4000, 5000;
//   1001 WriteFailed: the output file cannot be created or written;
//   1002 InvalidInput: the stream would hold 2^31 blocks, or Finish found a partial
//        block (the whole blocks are still written);
//   2000 OutOfMemory.
// A failure of AddData or Finish is final: the stream cannot be completed and
// later calls answer the same code. Data handed to AddData are either in the
// file at Finish or reported as not written.
#pragma once

#include "decoder/container/WaveFormat.h"

#if defined(__GNUC__)
#define APE_COMPRESS_EXPORT __attribute__((visibility("default")))
#else
#define APE_COMPRESS_EXPORT
#endif

extern "C" {

using ApeCompressHandle = void*;

// 0 when this library offers the interface of the given version (3990) for
// compression (isCompress 1); -1 otherwise. reserved is ignored.
APE_COMPRESS_EXPORT int GetInterfaceCompatibility(int version, int isCompress, void* reserved);

// A new compressor, or null; errorOut (may be null) receives 0 or 2000.
APE_COMPRESS_EXPORT ApeCompressHandle c_APECompress_Create(int* errorOut);

// Ends the compressor (an unfinished output file is left as it is). Null and
// unknown handles are ignored.
APE_COMPRESS_EXPORT void c_APECompress_Destroy(ApeCompressHandle handle);

// Creates (or truncates) outputFileName and prepares a stream of version
// 3990 for PCM of the given format. maxAudioBytes: the PCM bytes to come, or
// -1 when unknown (a hint only). headerData: the WAV header to store, or null
// (with headerBytes -1 or 0) to store none and let decoders build one.
APE_COMPRESS_EXPORT int c_APECompress_Start(ApeCompressHandle handle, const char* outputFileName,
                                            const ape::WAVEFORMATEX* format, int maxAudioBytes,
                                            int compressionLevel, const void* headerData,
                                            int headerBytes);

// Interleaved little-endian PCM (8-bit unsigned); any byte count, a partial
// block waits for the next call.
APE_COMPRESS_EXPORT int c_APECompress_AddData(ApeCompressHandle handle, const unsigned char* data,
                                              int bytes);

// Completes the file: the last frame, the header and seek table, then the
// terminatingBytes of terminatingData, whose first wavTerminatingBytes are
// recorded as the WAV file's data after its audio (the rest, a tag for
// instance, is only appended). terminatingData may be null with 0 bytes.
APE_COMPRESS_EXPORT int c_APECompress_Finish(ApeCompressHandle handle,
                                             const unsigned char* terminatingData,
                                             int terminatingBytes, int wavTerminatingBytes);

}  // extern "C"
