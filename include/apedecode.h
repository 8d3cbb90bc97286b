/* libapedecode: decoding APE lossless audio streams. C99, usable from C++.
 *
 * Ownership: every handle from ape_decoder_open_* is released with
 * ape_decoder_close. Strings and tag items returned by a handle belong to it
 * and stay valid until it is closed. Memory given to ape_decoder_open_memory
 * is borrowed: it must stay valid and unchanged until the handle is closed.
 *
 * Threads: one handle is used by one thread at a time (calls on it must not
 * overlap); distinct handles are independent and may be used on different
 * threads at once. The library keeps no process-wide state that handles
 * share. ape_strerror and ape_version_string may be called from any thread.
 *
 * Positions and counts are in blocks: one sample of every channel. Streams
 * of any size are read (byte positions are 64-bit). */
#ifndef APEDECODE_H
#define APEDECODE_H

#include <stddef.h>
#include <stdint.h>

#include "apeerror.h"

#define APE_DECODE_VERSION_MAJOR 1
#define APE_DECODE_VERSION_MINOR 0

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ape_decoder ape_decoder;

/* Caller callbacks for ape_decoder_open_io. Each receives the user pointer
 * given to open. The stream begins at the position tell reports at open (so
 * a stream may lie inside a larger file); positions are absolute. The
 * callbacks are only called from calls on the handle, one at a time, also
 * when the handle decodes with several threads. */
typedef struct ape_io {
  /* Up to bytes bytes into buffer: the count read, 0 at the end, negative on failure. */
  int64_t (*read)(void* user, void* buffer, int64_t bytes);
  /* Moves to an absolute position: 0, or negative on failure. */
  int (*seek)(void* user, int64_t position);
  /* The current position, or negative on failure. May be null: position 0. */
  int64_t (*tell)(void* user);
  /* The size of the whole file, or negative on failure. */
  int64_t (*size)(void* user);
} ape_io;

/* Set struct_size to sizeof(ape_stream_info) before the call: later versions
 * of the library append fields and fill only those that lie within it. */
typedef struct ape_stream_info {
  size_t struct_size;
  int32_t version;           /* stream version, for instance 3990 */
  int32_t compression_level; /* 1000 .. 5000 */
  int32_t channels;          /* 1 or 2 */
  int32_t bits_per_sample;   /* 8, 16 or 24 */
  int32_t sample_rate;       /* Hz */
  int64_t total_blocks;
  int32_t blocks_per_frame;
  int32_t total_frames;
  int64_t length_ms;
  int32_t block_align; /* bytes of one block as ape_decoder_read delivers it */
  int32_t final_frame_blocks;
  int64_t file_bytes; /* the whole stream, tags included */
} ape_stream_info;

/* Opens a stream. On failure NULL, and a negative code in *error (error may
 * be NULL; on success it receives 0). */
APE_API ape_decoder* ape_decoder_open_file(const char* path, int* error);
APE_API ape_decoder* ape_decoder_open_memory(const void* data, size_t size, int* error);
APE_API ape_decoder* ape_decoder_open_io(const ape_io* io, void* user, int* error);
/* Ends decoding and releases the handle; NULL is ignored. */
APE_API void ape_decoder_close(ape_decoder* d);

/* Fills out (see ape_stream_info); 0 or a negative code. */
APE_API int ape_decoder_info(const ape_decoder* d, ape_stream_info* out);

/* Up to blocks blocks of interleaved little-endian PCM as the stream holds it
 * (8-bit unsigned, 16- and 24-bit signed; block_align bytes per block). Any
 * count from 1 up. Answers the blocks delivered, fewer only at the end, 0 at
 * the end, or a negative code. Damaged frames are delivered as silence and
 * counted; ape_decoder_damaged_frames names them. */
APE_API int64_t ape_decoder_read(ape_decoder* d, void* pcm, int64_t blocks);
/* The same blocks as signed integers at the stream's width (8-bit samples
 * centred: -128..127; 24-bit: -8388608..8388607), channels * blocks values. */
APE_API int64_t ape_decoder_read_s32(ape_decoder* d, int32_t* samples, int64_t blocks);
/* The same blocks scaled to [-1, 1): the integer value / 2^(bits - 1). */
APE_API int64_t ape_decoder_read_float(ape_decoder* d, float* samples, int64_t blocks);

/* Moves to a block (0 .. total_blocks; total_blocks is the end), exactly:
 * the next read starts with that block. 0 or a negative code. */
APE_API int ape_decoder_seek(ape_decoder* d, int64_t block);
/* The block the next read starts with. */
APE_API int64_t ape_decoder_tell(const ape_decoder* d);

/* The indices of the damaged frames met since the last call, in the order
 * met: answers how many there are; at most capacity are stored into frames
 * (NULL with capacity 0 only counts them) and the rest kept for the next
 * call. Negative on a bad argument. */
APE_API int ape_decoder_damaged_frames(ape_decoder* d, int64_t* frames, int capacity);

/* Decodes with threads worker threads from now on (1: on the calling thread,
 * the default; 0: one per processor). The output is the same. 0 or a
 * negative code. */
APE_API int ape_decoder_set_threads(ape_decoder* d, int threads);

/* Tags: an APE tag or an ID3v1 tag at the end of the stream. */
enum { APE_TAG_NONE = 0, APE_TAG_ID3V1 = 1, APE_TAG_APE = 2 };

typedef struct ape_tag_item {
  const char* name;  /* UTF-8; for ID3v1: Title, Artist, Album, Year, Comment, Track, Genre */
  const void* value; /* value_size bytes, followed by two zero bytes */
  size_t value_size;
  int is_binary;  /* 0: the value is UTF-8 text (several values are separated by zero bytes) */
  uint32_t flags; /* the item's stored flags (APE tags) */
} ape_tag_item;

/* APE_TAG_NONE, APE_TAG_ID3V1 or APE_TAG_APE. */
APE_API int ape_decoder_tag_type(const ape_decoder* d);
/* The number of items (0 without a tag). */
APE_API int ape_decoder_tag_count(const ape_decoder* d);
/* Item index (0 .. count - 1) into out; 0 or a negative code. */
APE_API int ape_decoder_tag_item(const ape_decoder* d, int index, ape_tag_item* out);
/* The text of the first item of that name (ASCII case ignored), or NULL when
 * there is none or it is binary. */
APE_API const char* ape_decoder_tag_text(const ape_decoder* d, const char* name);

/* English text for a code; never NULL. */
APE_API const char* ape_strerror(int code);
/* The library's version, "1.0.0" for instance. */
APE_API const char* ape_version_string(void);

#ifdef __cplusplus
}
#endif

#endif /* APEDECODE_H */
