/* libapecompress: writing APE lossless audio streams (version 3990). C99,
 * usable from C++.
 *
 * Two layers: the entry points that hosts load by name (GetInterfaceCompatibility,
 * c_APECompress_*; results 0 or a positive code listed below), and a small
 * layer for C callers (ape_encoder_*; results 0 or a negative code of
 * apeerror.h).
 *
 * Threads: one handle is used by one thread at a time; distinct handles are
 * independent. */
#ifndef APECOMPRESS_H
#define APECOMPRESS_H

#include <stddef.h>
#include <stdint.h>

#include "apeerror.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The RIFF wave format record, as stored (18 bytes, no padding). */
#pragma pack(push, 1)
typedef struct ape_waveformatex {
  uint16_t wFormatTag; /* 1: PCM */
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
} ape_waveformatex;
#pragma pack(pop)

/* The entry points. Calling order: Create, Start, AddData any number of
 * times, Finish, Destroy. Results: 0, or 87 (an invalid parameter or handle,
 * a call out of order), 1012 (unsupported format), 1013 (unsupported level),
 * 1001 (write failed), 1002 (the stream would hold 2^31 blocks, or Finish found a
 * partial block), 2000 (out of memory). A failure of AddData or Finish is
 * final. */

/* 0 when the library offers the interface of version (3990) for compression
 * (isCompress 1); -1 otherwise. */
APE_API int GetInterfaceCompatibility(int version, int isCompress, void* reserved);
/* A new compressor, or NULL; errorOut (may be NULL) receives 0 or 2000. */
APE_API void* c_APECompress_Create(int* errorOut);
/* Ends the compressor; an unfinished file is left as it is. */
APE_API void c_APECompress_Destroy(void* handle);
/* Creates outputFileName for PCM of format. maxAudioBytes: the PCM bytes to
 * come, or -1 (a hint). compressionLevel: 1000 .. 5000. headerData: a WAV
 * header to store, or NULL with headerBytes 0 or -1. */
APE_API int c_APECompress_Start(void* handle, const char* outputFileName,
                                const ape_waveformatex* format, int maxAudioBytes,
                                int compressionLevel, const void* headerData, int headerBytes);
/* Interleaved little-endian PCM (8-bit unsigned); any byte count. */
APE_API int c_APECompress_AddData(void* handle, const unsigned char* data, int bytes);
/* Completes the file; terminatingData (terminatingBytes, may be NULL with 0)
 * is appended, its first wavTerminatingBytes recorded as WAV data. */
APE_API int c_APECompress_Finish(void* handle, const unsigned char* terminatingData,
                                 int terminatingBytes, int wavTerminatingBytes);

/* The layer for C callers. */
typedef struct ape_encoder ape_encoder;

/* Creates path for a stream of sample_rate Hz, bits_per_sample 8, 16 or 24,
 * 1 or 2 channels, at level 1000 .. 5000 (2000 is the usual choice). NULL on
 * failure, with the code in *error (error may be NULL). */
APE_API ape_encoder* ape_encoder_open_file(const char* path, int32_t sample_rate,
                                           int32_t bits_per_sample, int32_t channels, int level,
                                           int* error);
/* blocks blocks of interleaved little-endian PCM (8-bit unsigned, 16- and
 * 24-bit signed). 0 or a negative code; a failure is final. */
APE_API int ape_encoder_write(ape_encoder* e, const void* pcm, int64_t blocks);
/* The same from signed integers at the stream's width (8-bit centred:
 * -128..127), channels * blocks values; values out of range are refused. */
APE_API int ape_encoder_write_s32(ape_encoder* e, const int32_t* samples, int64_t blocks);
/* Completes the file. 0 or a negative code. */
APE_API int ape_encoder_finish(ape_encoder* e);
/* Releases the handle; a stream not finished is left incomplete. NULL is ignored. */
APE_API void ape_encoder_close(ape_encoder* e);
/* English text for a code of apeerror.h; never NULL. */
APE_API const char* ape_encoder_strerror(int code);
/* The vector instruction set the library's kernels use: "scalar", "sse2",
 * "avx2" or "avx512" (at most what the processor has, and at most the environment
 * variable APE_CPU, read once when the library first encodes or is asked). */
APE_API const char* ape_encoder_cpu_level(void);

#ifdef __cplusplus
}
#endif

#endif /* APECOMPRESS_H */
