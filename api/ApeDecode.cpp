// The C interface of libapedecode over the decoder library. The library's
// positions are 32-bit; the interface's are 64-bit and are range-checked
// here. No exception leaves this file.
#include "include/apedecode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "api/ByteSource.h"
#include "api/ErrorText.h"
#include "decoder/container/ApeSource.h"
#include "decoder/container/DecoderFactory.h"
#include "decoder/container/TagReader.h"
#include "decoder/container/TextConversion.h"
#include "decoder/parallel/ParallelDecoder.h"

#ifndef APE_DECODE_VERSION_STRING
#define APE_DECODE_VERSION_STRING "1.0.0"
#endif

namespace {

using ape::BlockDecoder;
using ape::ErrorCode;
using ape::api::ByteSource;
using ape::api::PublicCode;
using ape::api::SourceCursor;

// Blocks per call into the decoders: bounds the byte counts they compute.
constexpr int32_t kChunkBlocks = 1 << 16;
// Blocks converted per step by the integer and float reads.
constexpr int32_t kConvertBlocks = 4096;
// Damaged frames kept until the caller takes them.
constexpr size_t kMaxPendingDamage = 1 << 16;

// A decoder together with the cursor its source reads through.
class CursorDecoder : public BlockDecoder {
 public:
  // The inner decoder's source holds a plain pointer to the cursor. Moving the unique_ptr leaves
  // the cursor at the same address, so that pointer stays good while one object takes over both.
  CursorDecoder(std::unique_ptr<SourceCursor> cursor, std::unique_ptr<BlockDecoder> inner)
      : cursor_(std::move(cursor)), inner_(std::move(inner)) {}
  ErrorCode GetData(void* buffer, int32_t blocks, int32_t* retrieved) override {
    return inner_->GetData(buffer, blocks, retrieved);
  }
  ErrorCode Seek(int32_t block) override { return inner_->Seek(block); }
  intptr_t GetInfo(ape::InfoKey key, intptr_t a1, intptr_t a2) override {
    return inner_->GetInfo(key, a1, a2);
  }
  std::vector<int32_t> TakeCorruptFrames() override { return inner_->TakeCorruptFrames(); }
  void SetHelperThreads(int count) override { inner_->SetHelperThreads(count); }

 private:
  std::unique_ptr<SourceCursor> cursor_;  // outlives inner_, declared first
  std::unique_ptr<BlockDecoder> inner_;
};

// A copy of one tag field. The pointers handed to the caller lead into these copies, so they do
// not depend on a decoder, which ape_decoder_set_threads may drop while the handle lives on.
struct TagItem {
  std::string name;
  std::vector<uint8_t> value;  // value bytes and two zero bytes
  uint32_t flags = 0;
  bool binary = false;
};

// A decoder for blocks [start, finish) on a cursor of its own; also copies
// the stream's facts and tags when asked to.
std::unique_ptr<BlockDecoder> MakeDecoder(const std::shared_ptr<ByteSource>& bytes, int32_t start,
                                          int32_t finish, ErrorCode* rc,
                                          ape::SourceFacts* facts = nullptr,
                                          std::vector<TagItem>* tags = nullptr) {
  *rc = ErrorCode::Ok;
  auto cursor = std::make_unique<SourceCursor>(bytes);
  // Until CreateBlockDecoder is called, this function owns source, so each early return deletes it
  // by hand, and does so while the cursor it reads through still exists.
  auto* source = new (std::nothrow) ape::ApeSource(rc, cursor.get());
  if (source == nullptr) {
    *rc = ErrorCode::OutOfMemory;
    return nullptr;
  }
  if (*rc != ErrorCode::Ok) {
    delete source;
    return nullptr;
  }
  // The facts are copied because source passes to the decoder below. A field added to SourceFacts
  // reaches the handle only once it is copied here as well.
  if (facts != nullptr) {
    const ape::SourceFacts& f = source->Facts();
    facts->fileVersion = f.fileVersion;
    facts->compressionLevel = f.compressionLevel;
    facts->formatFlags = f.formatFlags;
    facts->totalFrames = f.totalFrames;
    facts->blocksPerFrame = f.blocksPerFrame;
    facts->finalFrameBlocks = f.finalFrameBlocks;
    facts->channels = f.channels;
    facts->sampleRate = f.sampleRate;
    facts->bitsPerSample = f.bitsPerSample;
    facts->blockAlign = f.blockAlign;
    facts->totalBlocks = f.totalBlocks;
    facts->lengthMs = f.lengthMs;
  }
  ape::TagReader* reader = source->Tags();
  if (tags != nullptr && reader != nullptr) {
    // source is a raw pointer here, so an exception from the string or vector copies would leak
    // it. The handler frees it and turns the exception into an error code.
    try {
      const int32_t count = reader->FieldCount();
      for (int32_t i = 0; i < count; ++i) {
        const ape::TagField* field = reader->GetField(i);
        if (field == nullptr) continue;
        ape::NarrowText name(ape::WideToUtf8(field->Name()));
        if (!name) throw std::bad_alloc();
        TagItem item;
        item.name = name.get();
        // The two extra bytes are the zero bytes after the value. They let ape_decoder_tag_text
        // return the stored bytes as a C string, and ape_decoder_tag_item subtracts them from the
        // size again.
        item.value.assign(field->Value(), field->Value() + field->ValueBytes() + 2);
        item.flags = field->Flags();
        // Bits 1 and 2 of the flags: 0 text, 1 binary, 2 a link (text).
        item.binary = ((field->Flags() >> 1) & 3u) == 1u;
        tags->push_back(std::move(item));
      }
    } catch (...) {
      delete source;
      *rc = ErrorCode::OutOfMemory;
      return nullptr;
    }
  }
  // From this call on source is not deleted here, whether or not a decoder comes back. Deleting it
  // below would free it twice.
  std::unique_ptr<BlockDecoder> inner = ape::CreateBlockDecoder(source, start, finish, rc);
  if (!inner) {
    // A null decoder with an Ok code would look like success to the caller, so it is given a code
    // of its own, which PublicCode maps to APE_ERROR_FORMAT.
    if (*rc == ErrorCode::Ok) *rc = ErrorCode::InvalidInput;
    return nullptr;
  }
  return std::make_unique<CursorDecoder>(std::move(cursor), std::move(inner));
}

// Tells the kind of tag from the bytes, as the items do not record it. An ID3v1 tag fills the last
// 128 bytes and starts with "TAG": in a 1000-byte stream the three letters stand at 872. A stream
// under 128 bytes, or one where this read fails, counts as having an APE tag as long as there are
// items.
int TagTypeOf(ByteSource& bytes, const std::vector<TagItem>& tags) {
  if (tags.empty()) return APE_TAG_NONE;
  // The tag reader takes an ID3v1 tag first when both could be there.
  uint8_t id3[3] = {};
  int32_t got = 0;
  if (bytes.Size() >= 128 && bytes.ReadAt(bytes.Size() - 128, id3, 3, &got) && got == 3 &&
      std::memcmp(id3, "TAG", 3) == 0) {
    return APE_TAG_ID3V1;
  }
  return APE_TAG_APE;
}

void SetError(int* error, int code) {
  if (error != nullptr) *error = code;
}

}  // namespace

// The state behind a handle. position is what the caller sees, and synced tells whether the
// decoder in use really stands there. Seeking, changing the thread count and failing reads clear
// synced, and Sync repairs it before the next blocks are decoded. With threads at 1 the serial
// decoder is used, above that the pool.
struct ape_decoder {
  std::shared_ptr<ByteSource> bytes;
  ape::SourceFacts facts;
  std::vector<TagItem> tags;
  int tagType = APE_TAG_NONE;

  // One of the two decodes at a time; the other is null.
  std::unique_ptr<BlockDecoder> serial;
  std::unique_ptr<ape::ParallelDecoder> pool;
  int threads = 1;
  int64_t position = 0;
  bool synced = true;    // the decoder in use stands at position
  int failure = APE_OK;  // a failed read, until the next seek
  std::vector<int64_t> damaged;
  std::vector<uint8_t> scratch;

  int64_t Total() const { return facts.totalBlocks; }

  // Adds frames not yet pending, in the order they were found. Once the list is full, further
  // frames are dropped. A frame the caller has already taken is listed again if a later read meets
  // it once more.
  void TakeDamage(const std::vector<int32_t>& frames) {
    for (int32_t frame : frames) {
      if (damaged.size() >= kMaxPendingDamage) return;
      if (std::find(damaged.begin(), damaged.end(), frame) == damaged.end()) {
        damaged.push_back(frame);
      }
    }
  }

  // The lambda holds its own share of the byte source and no pointer to the handle, so the
  // decoders made from it depend only on the bytes. Each gets a separate cursor through
  // MakeDecoder.
  ape::ParallelDecoder::DecoderFactory Factory() const {
    std::shared_ptr<ByteSource> source = bytes;
    return [source](int32_t start, int32_t finish, ErrorCode* rc) {
      return MakeDecoder(source, start, finish, rc);
    };
  }

  // Brings the decoder in use to position.
  int Sync() {
    if (synced) return APE_OK;
    if (threads <= 1) {
      ErrorCode rc = ErrorCode::Ok;
      // The serial decoder is missing after a change of thread count or a failed seek, and is then
      // built anew over the whole stream.
      if (!serial) {
        serial = MakeDecoder(bytes, -1, -1, &rc);
        if (!serial) return PublicCode(rc);
      }
      rc = serial->Seek(static_cast<int32_t>(position));
      TakeDamage(serial->TakeCorruptFrames());
      // A damaged frame does not stop the seek: it is recorded above and decoding goes on. After
      // any other error the decoder is thrown away, so that the next attempt starts with a fresh
      // one.
      if (rc != ErrorCode::Ok && rc != ErrorCode::FrameCorrupt) {
        serial.reset();
        return PublicCode(rc);
      }
    } else {
      // A pool is not moved to a new position but replaced by one that starts there. The old one
      // goes first, so that two sets of workers never exist together.
      pool.reset();
      ape::ParallelDecoder::Stream stream;
      stream.totalBlocks = facts.totalBlocks;
      stream.blocksPerFrame = static_cast<int32_t>(facts.blocksPerFrame);
      stream.blockAlign = facts.blockAlign;
      stream.bitsPerSample = facts.bitsPerSample;
      pool = std::make_unique<ape::ParallelDecoder>(
          Factory(), stream, threads, static_cast<int32_t>(position), facts.totalBlocks);
    }
    synced = true;
    return APE_OK;
  }

  // Raw PCM: the blocks delivered or a negative code.
  int64_t Read(uint8_t* out, int64_t blocks) {
    // After a failure every read returns the same code until ape_decoder_seek clears it, so the
    // caller cannot skip over a gap without noticing.
    if (failure != APE_OK) return failure;
    // At the end of the stream this is zero and the read returns before Sync, so no decoder is
    // needed there.
    const int64_t wanted = std::min(blocks, Total() - position);
    if (wanted <= 0) return 0;
    const int sync = Sync();
    if (sync != APE_OK) {
      failure = sync;
      return sync;
    }
    // The count belongs to the source and only grows, so it is compared with its value from before
    // the loop, not with zero.
    const uint64_t failures = bytes->Failures();
    int64_t delivered = 0;
    while (delivered < wanted) {
      const auto chunk = static_cast<int32_t>(std::min<int64_t>(wanted - delivered, kChunkBlocks));
      int32_t got = 0;
      // Each chunk is written right behind the last. With 4-byte blocks, the second chunk starts
      // at byte 65536 * 4 = 262144.
      uint8_t* at = out + delivered * facts.blockAlign;
      ErrorCode rc;
      if (pool) {
        rc = pool->GetData(at, chunk, &got);
        TakeDamage(pool->TakeCorruptFrames());
      } else {
        rc = serial->GetData(at, chunk, &got);
        TakeDamage(serial->TakeCorruptFrames());
      }
      // FrameCorrupt is not an error for the caller: the blocks are delivered and the frame number
      // waits in damaged. Other codes end the read, and the code is returned even if earlier
      // chunks were delivered; position already counts those.
      if (rc != ErrorCode::Ok && rc != ErrorCode::FrameCorrupt) {
        synced = false;
        failure = PublicCode(rc);
        return failure;
      }
      // The decoders can report Ok for data they could not read, so a changed count turns the
      // chunk into an I/O error. position has not moved yet, and clearing synced makes a later
      // read start from it again.
      if (bytes->Failures() != failures) {
        synced = false;
        failure = APE_ERROR_IO;
        return failure;
      }
      got = std::clamp(got, 0, chunk);
      delivered += got;
      position += got;
      // A short chunk means the decoder has no more to give for now, so the caller gets a count
      // below what was asked for instead of a loop that makes no headway.
      if (got < chunk) break;
    }
    return delivered;
  }

  // Integer or float samples through the scratch buffer.
  template <typename Sample, typename Convert>
  int64_t ReadConverted(Sample* out, int64_t blocks, Convert convert) {
    // Allocated on the first converted read and kept for later ones. Handles that only read raw
    // PCM never pay for it.
    if (scratch.empty()) {
      try {
        scratch.resize(static_cast<size_t>(kConvertBlocks) * static_cast<size_t>(facts.blockAlign));
      } catch (...) {
        return APE_ERROR_NO_MEMORY;
      }
    }
    const int bytesPerSample = facts.bitsPerSample / 8;
    int64_t delivered = 0;
    while (delivered < blocks) {
      const int64_t got =
          Read(scratch.data(), std::min<int64_t>(blocks - delivered, kConvertBlocks));
      // Samples already converted are returned first. The error is not lost: Read keeps it in
      // failure, so the next call returns it. A step of 4096 blocks fits in one chunk of Read, so
      // a failing step leaves position exactly behind the samples delivered.
      if (got < 0) return delivered > 0 ? delivered : got;
      const int64_t values = got * facts.channels;
      Sample* to = out + delivered * facts.channels;
      const uint8_t* p = scratch.data();
      for (int64_t i = 0; i < values; ++i, p += bytesPerSample) {
        int32_t v;
        if (bytesPerSample == 1) {
          // 8-bit samples are unsigned with silence at 128: 0 becomes -128 and 255 becomes 127.
          v = static_cast<int32_t>(p[0]) - 128;
        } else if (bytesPerSample == 2) {
          // The low byte comes first. The cast to int16_t brings in the sign: bytes FE FF give
          // 0xFFFE, which is -2.
          v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
        } else {
          v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                   static_cast<uint32_t>(p[2]) << 16);
          // Extends the sign of a 24-bit value. 0xFFFFFF becomes 0x7FFFFF after the XOR and -1
          // after the subtraction, while 0x000001 comes back as 1.
          v = (v ^ 0x800000) - 0x800000;
        }
        to[i] = convert(v);
      }
      delivered += got;
      if (got == 0) break;
    }
    return delivered;
  }
};

namespace {

ape_decoder* OpenOn(std::shared_ptr<ByteSource> bytes, int* error) {
  if (!bytes) return nullptr;
  try {
    auto d = std::make_unique<ape_decoder>();
    d->bytes = std::move(bytes);
    ErrorCode rc = ErrorCode::Ok;
    // This decoder is kept as the serial one. It stands at block 0, which matches the initial
    // position and synced, so the first read needs no seek.
    d->serial = MakeDecoder(d->bytes, -1, -1, &rc, &d->facts, &d->tags);
    if (!d->serial) {
      // A failed read can surface as a format error, so any failure counted by the source takes
      // precedence and is reported as I/O.
      SetError(error, d->bytes->Failures() != 0 ? APE_ERROR_IO : PublicCode(rc));
      return nullptr;
    }
    // Refused at construction already; checked again as every size below follows it.
    const ape::SourceFacts& f = d->facts;
    // Read steps through the output by blockAlign, while ReadConverted steps by channels times
    // whole bytes per sample. The two must agree, as for 16-bit stereo: 4 = 2 * (16 / 8).
    // Otherwise conversion would run past the scratch buffer or drift.
    if (f.blockAlign <= 0 || f.channels <= 0 || f.bitsPerSample <= 0 || f.totalBlocks < 0 ||
        f.blockAlign != f.channels * (f.bitsPerSample / 8)) {
      SetError(error, APE_ERROR_UNSUPPORTED);
      return nullptr;
    }
    d->tagType = TagTypeOf(*d->bytes, d->tags);
    SetError(error, APE_OK);
    return d.release();
  } catch (...) {
    SetError(error, APE_ERROR_NO_MEMORY);
    return nullptr;
  }
}

}  // namespace

extern "C" {

ape_decoder* ape_decoder_open_file(const char* path, int* error) {
  int code = APE_OK;
  auto bytes = ape::api::OpenFileSource(path, &code);
  if (!bytes) {
    SetError(error, code);
    return nullptr;
  }
  return OpenOn(std::move(bytes), error);
}

// The bytes are not copied: the memory must stay valid and unchanged until the handle is closed.
ape_decoder* ape_decoder_open_memory(const void* data, size_t size, int* error) {
  int code = APE_OK;
  auto bytes = ape::api::OpenMemorySource(data, size, &code);
  if (!bytes) {
    SetError(error, code);
    return nullptr;
  }
  return OpenOn(std::move(bytes), error);
}

ape_decoder* ape_decoder_open_io(const ape_io* io, void* user, int* error) {
  int code = APE_OK;
  auto bytes = ape::api::OpenCallbackSource(io, user, &code);
  if (!bytes) {
    SetError(error, code);
    return nullptr;
  }
  return OpenOn(std::move(bytes), error);
}

// Null is allowed. Closing also ends the life of the tag names and values handed out by the
// handle.
void ape_decoder_close(ape_decoder* d) { delete d; }

int ape_decoder_info(const ape_decoder* d, ape_stream_info* out) {
  // struct_size must be set by the caller before the call, since it says how much of the struct
  // may be written.
  if (d == nullptr || out == nullptr || out->struct_size < sizeof(size_t)) {
    return APE_ERROR_INVALID_ARGUMENT;
  }
  const ape::SourceFacts& f = d->facts;
  ape_stream_info info{};
  info.struct_size = out->struct_size;
  info.version = static_cast<int32_t>(f.fileVersion);
  info.compression_level = static_cast<int32_t>(f.compressionLevel);
  info.channels = f.channels;
  info.bits_per_sample = f.bitsPerSample;
  info.sample_rate = f.sampleRate;
  info.total_blocks = f.totalBlocks;
  info.blocks_per_frame = static_cast<int32_t>(f.blocksPerFrame);
  info.total_frames = f.totalFrames;
  info.length_ms = f.lengthMs;
  info.block_align = f.blockAlign;
  info.final_frame_blocks = static_cast<int32_t>(f.finalFrameBlocks);
  info.file_bytes = d->bytes->Size();
  // Copies no more than the caller's struct holds: a struct_size of 40 receives the first 40 bytes
  // and nothing beyond. If it is larger than the struct known here, the rest is left untouched.
  std::memcpy(out, &info, std::min(out->struct_size, sizeof info));
  return APE_OK;
}

int64_t ape_decoder_read(ape_decoder* d, void* pcm, int64_t blocks) {
  if (d == nullptr || blocks < 0 || (pcm == nullptr && blocks > 0)) {
    return APE_ERROR_INVALID_ARGUMENT;
  }
  try {
    return d->Read(static_cast<uint8_t*>(pcm), blocks);
  } catch (...) {
    // An exception may have left the decoder partway through a chunk. Clearing synced makes the
    // next read bring it back to position first.
    d->synced = false;
    return APE_ERROR_NO_MEMORY;
  }
}

int64_t ape_decoder_read_s32(ape_decoder* d, int32_t* samples, int64_t blocks) {
  if (d == nullptr || blocks < 0 || (samples == nullptr && blocks > 0)) {
    return APE_ERROR_INVALID_ARGUMENT;
  }
  try {
    return d->ReadConverted(samples, blocks, [](int32_t v) { return v; });
  } catch (...) {
    d->synced = false;
    return APE_ERROR_NO_MEMORY;
  }
}

int64_t ape_decoder_read_float(ape_decoder* d, float* samples, int64_t blocks) {
  if (d == nullptr || blocks < 0 || (samples == nullptr && blocks > 0)) {
    return APE_ERROR_INVALID_ARGUMENT;
  }
  // Maps full scale to -1.0 up to just below 1.0. For 16 bits the scale is 1/32768, so -32768
  // gives -1.0 and 32767 gives about 0.99997.
  const float scale = 1.0f / static_cast<float>(1 << (d->facts.bitsPerSample - 1));
  try {
    return d->ReadConverted(samples, blocks,
                            [scale](int32_t v) { return static_cast<float>(v) * scale; });
  } catch (...) {
    d->synced = false;
    return APE_ERROR_NO_MEMORY;
  }
}

int ape_decoder_seek(ape_decoder* d, int64_t block) {
  if (d == nullptr || block < 0 || block > d->Total()) return APE_ERROR_INVALID_ARGUMENT;
  d->position = block;
  d->failure = APE_OK;
  d->synced = false;
  // A pool starts its threads on the next read; a single decoder seeks now,
  // so that a refusal is reported here. The end needs no decoder.
  if (d->threads > 1 || block == d->Total()) return APE_OK;
  try {
    const int rc = d->Sync();
    // Kept in failure so that reads after a refused seek return the same code instead of trying
    // again.
    if (rc != APE_OK) d->failure = rc;
    return rc;
  } catch (...) {
    d->failure = APE_ERROR_NO_MEMORY;
    return APE_ERROR_NO_MEMORY;
  }
}

int64_t ape_decoder_tell(const ape_decoder* d) {
  return d == nullptr ? int64_t{APE_ERROR_INVALID_ARGUMENT} : d->position;
}

int ape_decoder_damaged_frames(ape_decoder* d, int64_t* frames, int capacity) {
  if (d == nullptr || capacity < 0 || (frames == nullptr && capacity > 0)) {
    return APE_ERROR_INVALID_ARGUMENT;
  }
  // The return value is the number pending before this call, not the number stored. With 5 pending
  // and room for 2, two are stored and removed, 5 is returned and 3 remain. A capacity of 0 just
  // asks for the count.
  const int count = static_cast<int>(d->damaged.size());
  const int stored = std::min(count, capacity);
  std::copy(d->damaged.begin(), d->damaged.begin() + stored, frames);
  d->damaged.erase(d->damaged.begin(), d->damaged.begin() + stored);
  return count;
}

int ape_decoder_set_threads(ape_decoder* d, int threads) {
  if (d == nullptr || threads < 0) return APE_ERROR_INVALID_ARGUMENT;
  if (threads == 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the number of cores is unknown; one thread is used then.
    threads = cores == 0 ? 1 : static_cast<int>(std::min(cores, 256u));
  }
  threads = std::min(threads, 256);
  if (threads == d->threads) return APE_OK;
  const bool wasPool = d->threads > 1;
  d->threads = threads;
  if (wasPool || threads > 1) {
    // Both decoders go, but position stays, so the next read builds the right kind and continues
    // at the same block. Errors from building it therefore appear at that read, not here.
    d->pool.reset();
    d->serial.reset();
    d->synced = false;
  }
  return APE_OK;
}

int ape_decoder_tag_type(const ape_decoder* d) {
  return d == nullptr ? static_cast<int>(APE_TAG_NONE) : d->tagType;
}

int ape_decoder_tag_count(const ape_decoder* d) {
  return d == nullptr ? 0 : static_cast<int>(d->tags.size());
}

int ape_decoder_tag_item(const ape_decoder* d, int index, ape_tag_item* out) {
  if (d == nullptr || out == nullptr || index < 0 || static_cast<size_t>(index) >= d->tags.size()) {
    return APE_ERROR_INVALID_ARGUMENT;
  }
  const TagItem& item = d->tags[static_cast<size_t>(index)];
  // These pointers belong to the handle and hold until it is closed, as the tags do not change
  // after opening.
  out->name = item.name.c_str();
  out->value = item.value.data();
  out->value_size = item.value.size() - 2;
  out->is_binary = item.binary ? 1 : 0;
  out->flags = item.flags;
  return APE_OK;
}

const char* ape_decoder_tag_text(const ape_decoder* d, const char* name) {
  if (d == nullptr || name == nullptr) return nullptr;
  // Only ASCII letters are folded, independent of the locale; other UTF-8 bytes must match
  // exactly.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const TagItem& item : d->tags) {
    const std::string& n = item.name;
    size_t i = 0;
    while (i < n.size() && name[i] != '\0' && fold(n[i]) == fold(name[i])) ++i;
    // Both names must end together, so "Art" does not match "Artist". The first item with the name
    // decides: if it is binary the result is null, even if a later one holds text.
    if (i == n.size() && name[i] == '\0') {
      return item.binary ? nullptr : reinterpret_cast<const char*>(item.value.data());
    }
  }
  return nullptr;
}

const char* ape_strerror(int code) { return ape::api::ErrorText(code); }

const char* ape_version_string(void) { return APE_DECODE_VERSION_STRING; }

}  // extern "C"
