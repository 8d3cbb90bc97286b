/* ape2wav: decodes an APE file to a WAV file on standard output and names
 * the damaged frames (decoded as silence) on standard error.
 *
 *   ape2wav song.ape [THREADS] > song.wav
 *
 * Exit status: 0, 1 on failure, 3 when frames were damaged. */
#include <apedecode.h>
#include <stdio.h>
#include <stdlib.h>

/* Sends a WAV header built from the stream's facts to standard output, then copies decoded PCM
   after it in portions of up to 4096 blocks. The header goes out before the first read, so its
   sizes rest on total_blocks and are not corrected later. Header numbers are stored low byte first
   by shifts, whatever the host's byte order. After each read the damaged frames are drained to
   standard error and counted, and that count chooses exit status 3 over 0. */
static void put16(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

static void put32(unsigned char* p, uint32_t v) {
  put16(p, v & 0xFFFFu);
  put16(p + 2, v >> 16);
}

/* The canonical 44-byte header; sizes that do not fit are stored as the largest. */
static void wav_header(unsigned char* h, const ape_stream_info* info) {
  const uint64_t bytes = (uint64_t)info->total_blocks * (uint64_t)info->block_align;
  /* The cap leaves room for the 36 added below, so the RIFF size cannot wrap: 1000 blocks of 4
     bytes give 4000 here and 4036 there. */
  const uint32_t data = bytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu - 36 : (uint32_t)bytes;
  put32(h, 0x46464952u); /* "RIFF" */
  put32(h + 4, data + 36);
  put32(h + 8, 0x45564157u);  /* "WAVE" */
  put32(h + 12, 0x20746D66u); /* "fmt " */
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, (unsigned)info->channels);
  put32(h + 24, (uint32_t)info->sample_rate);
  put32(h + 28, (uint32_t)info->sample_rate * (uint32_t)info->block_align);
  put16(h + 32, (unsigned)info->block_align);
  put16(h + 34, (unsigned)info->bits_per_sample);
  put32(h + 36, 0x61746164u); /* "data" */
  put32(h + 40, data);
}

static int report_damage(ape_decoder* d, const ape_stream_info* info) {
  int64_t frames[64];
  int count = 0, n;
  /* Asks again until nothing is left, since one call fills at most 64 entries; both clamps hold if
     n is ever larger. */
  while ((n = ape_decoder_damaged_frames(d, frames, 64)) > 0) {
    int i;
    for (i = 0; i < n && i < 64; ++i) {
      const double seconds =
          (double)(frames[i] * info->blocks_per_frame) / (double)info->sample_rate;
      fprintf(stderr, "damaged frame %lld at %.3f s (decoded as silence)\n", (long long)frames[i],
              seconds);
    }
    count += n < 64 ? n : 64;
  }
  return count;
}

int main(int argc, char** argv) {
  enum { kBlocks = 4096 };
  ape_stream_info info;
  unsigned char header[44];
  unsigned char* pcm;
  ape_decoder* d;
  int error = 0, damaged = 0;
  int64_t got;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: ape2wav FILE.ape [THREADS] > FILE.wav\n");
    return 1;
  }
  d = ape_decoder_open_file(argv[1], &error);
  if (d == NULL) {
    fprintf(stderr, "ape2wav: %s: %s\n", argv[1], ape_strerror(error));
    return 1;
  }
  if (argc == 3 && ape_decoder_set_threads(d, atoi(argv[2])) != APE_OK) {
    fprintf(stderr, "ape2wav: bad thread count %s\n", argv[2]);
    ape_decoder_close(d);
    return 1;
  }
  info.struct_size = sizeof info;
  ape_decoder_info(d, &info);
  pcm = malloc((size_t)kBlocks * (size_t)info.block_align);
  if (pcm == NULL) {
    fprintf(stderr, "ape2wav: out of memory\n");
    ape_decoder_close(d);
    return 1;
  }
  wav_header(header, &info);
  fwrite(header, 1, sizeof header, stdout);
  while ((got = ape_decoder_read(d, pcm, kBlocks)) > 0) {
    damaged += report_damage(d, &info);
    if (fwrite(pcm, (size_t)info.block_align, (size_t)got, stdout) != (size_t)got) {
      got = APE_ERROR_WRITE;
      break;
    }
  }
  /* The read that ended the loop skipped the report inside it, so frames it met are collected
     here, before the decoder closes. */
  damaged += report_damage(d, &info);
  free(pcm);
  ape_decoder_close(d);
  /* A negative got is a read error or the write error set above. Output is buffered, so a full
     disk may show only at this flush. */
  if (got < 0 || fflush(stdout) != 0) {
    fprintf(stderr, "ape2wav: %s: %s\n", argv[1],
            ape_strerror(got < 0 ? (int)got : APE_ERROR_WRITE));
    return 1;
  }
  return damaged > 0 ? 3 : 0;
}
