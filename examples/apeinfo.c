/* apeinfo: prints the facts and the tag of APE files.
 *
 *   apeinfo FILE.ape... */
#include <apedecode.h>
#include <stdio.h>

/* Opens each named file in turn, prints its stream facts and tag items as plain lines, and closes
   it before the next. Errors go to standard error, so the listing on standard output stays clear
   of them. */
static const char* tag_kind(int type) {
  return type == APE_TAG_APE ? "APE" : type == APE_TAG_ID3V1 ? "ID3v1" : "none";
}

static int show(const char* path) {
  ape_stream_info info;
  int error = 0, i;
  ape_decoder* d = ape_decoder_open_file(path, &error);
  if (d == NULL) {
    fprintf(stderr, "apeinfo: %s: %s\n", path, ape_strerror(error));
    return 1;
  }
  /* The rest of info is still uninitialised here; the size has to be set before the call that
     fills it. */
  info.struct_size = sizeof info;
  ape_decoder_info(d, &info);
  printf("file: %s\n", path);
  printf("version: %d\n", (int)info.version);
  printf("compression_level: %d\n", (int)info.compression_level);
  printf("channels: %d\n", (int)info.channels);
  printf("bits_per_sample: %d\n", (int)info.bits_per_sample);
  printf("sample_rate: %d\n", (int)info.sample_rate);
  printf("total_blocks: %lld\n", (long long)info.total_blocks);
  printf("blocks_per_frame: %d\n", (int)info.blocks_per_frame);
  printf("total_frames: %d\n", (int)info.total_frames);
  printf("length_ms: %lld\n", (long long)info.length_ms);
  printf("tag: %s\n", tag_kind(ape_decoder_tag_type(d)));
  for (i = 0; i < ape_decoder_tag_count(d); ++i) {
    ape_tag_item item;
    if (ape_decoder_tag_item(d, i, &item) != APE_OK) continue;
    if (item.is_binary) {
      printf("  %s: (%lu bytes of binary data)\n", item.name, (unsigned long)item.value_size);
    } else {
      printf("  %s: %s\n", item.name, (const char*)item.value);
    }
  }
  ape_decoder_close(d);
  return 0;
}

int main(int argc, char** argv) {
  int i, status = 0;
  if (argc < 2) {
    fprintf(stderr, "usage: apeinfo FILE.ape...\n");
    return 1;
  }
  /* A file that fails to open returns 1 and the loop goes on, so the exit status is 1 if one or
     more failed and 0 otherwise. */
  for (i = 1; i < argc; ++i) status |= show(argv[i]);
  return status;
}
