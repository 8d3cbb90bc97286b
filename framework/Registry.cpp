// The framework's table of registered codecs and formats, the lookups on it,
// probing, and the host's instruction-level limit for modules. Records are kept by address in
// registration order; what they do is their module's business.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "framework/Framework.h"

namespace hostfw {

namespace {

// Holds the kind and address of each registered record in one shared list behind one mutex. The
// typed register functions go through Register, and the find functions through FindFirst, which
// returns the earliest match. Probing works on a copy of the list taken by RegistryEntries.
// Callers get the registered addresses themselves, so a record must outlive its registration and
// every use of a found pointer.
struct Registry {
  std::mutex mutex;
  std::vector<RegistryEntry> entries;
};

// The static is built on the first call, under the language's own guard, so code that registers
// during static initialisation finds a ready table.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

void Register(RecordKind kind, const void* record) {
  if (record == nullptr) return;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (const RegistryEntry& entry : registry.entries) {
    // Only the address counts as identity. A second record with the same name or id is still
    // added, but lookups keep finding the earlier one.
    if (entry.record == record) return;
  }
  try {
    registry.entries.push_back({kind, record});
  } catch (const std::bad_alloc&) {
    // Registration reports nothing; the record stays unknown.
  }
}

// First record of kind for which match answers true.
template <typename Record, typename Match>
const Record* FindFirst(RecordKind kind, Match match) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (const RegistryEntry& entry : registry.entries) {
    // The kind must be checked before the cast, since it alone tells which type the untyped
    // address points to.
    if (entry.kind != kind) continue;
    const Record* record = static_cast<const Record*>(entry.record);
    // match runs with the mutex held, and the mutex is not recursive, so match must not call back
    // into the registry.
    if (match(*record)) return record;
  }
  return nullptr;
}


// Null equals nothing, not even another null, so a record without a name cannot be found by name.
bool SameName(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

}  // namespace

void register_avcodec(const AVCodec* codec) { Register(RecordKind::Codec, codec); }
void av_register_input_format(const AVInputFormat* format) {
  Register(RecordKind::InputFormat, format);
}
void av_register_output_format(const AVOutputFormat* format) {
  Register(RecordKind::OutputFormat, format);
}

const AVCodec* avcodec_find_decoder(CodecID id) {
  // Testing the function pointer as well as the id skips a record that can only encode.
  return FindFirst<AVCodec>(RecordKind::Codec,
                            [id](const AVCodec& c) { return c.decode != nullptr && c.id == id; });
}

const AVCodec* avcodec_find_encoder(CodecID id) {
  return FindFirst<AVCodec>(RecordKind::Codec,
                            [id](const AVCodec& c) { return c.encode != nullptr && c.id == id; });
}

const AVCodec* avcodec_find_decoder_by_name(const char* name) {
  return FindFirst<AVCodec>(RecordKind::Codec, [name](const AVCodec& c) {
    return c.decode != nullptr && SameName(c.name, name);
  });
}

const AVCodec* avcodec_find_encoder_by_name(const char* name) {
  return FindFirst<AVCodec>(RecordKind::Codec, [name](const AVCodec& c) {
    return c.encode != nullptr && SameName(c.name, name);
  });
}

const AVInputFormat* av_find_input_format(const char* name) {
  return FindFirst<AVInputFormat>(
      RecordKind::InputFormat, [name](const AVInputFormat& f) { return SameName(f.name, name); });
}

const AVOutputFormat* av_find_output_format(const char* name) {
  return FindFirst<AVOutputFormat>(
      RecordKind::OutputFormat, [name](const AVOutputFormat& f) { return SameName(f.name, name); });
}

std::vector<RegistryEntry> RegistryEntries() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  try {
    // The copy is finished before the lock is released. If it runs out of memory the caller sees
    // an empty list, and a probe then finds no format.
    return registry.entries;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

void ClearRegistry() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.entries.clear();
}

const AVInputFormat* av_probe_input_format2(const AVProbeData* data, int* score) {
  if (score != nullptr) *score = 0;
  if (data == nullptr) return nullptr;
  // Probes run outside the lock: a probe may itself look formats up.
  const std::vector<RegistryEntry> entries = RegistryEntries();
  const AVInputFormat* best = nullptr;
  int bestScore = 0;
  for (const RegistryEntry& entry : entries) {
    if (entry.kind != RecordKind::InputFormat) continue;
    const AVInputFormat* format = static_cast<const AVInputFormat*>(entry.record);
    if (format->read_probe == nullptr) continue;
    const int s = format->read_probe(data);
    // The strict comparison gives a tie to the format registered first and rejects scores of 0 or
    // less. Scores 50, 80, 80 pick the second format; all zeros give null with score 0.
    if (s > bestScore) {
      best = format;
      bestScore = s;
    }
  }
  if (score != nullptr) *score = bestScore;
  return best;
}


}  // namespace hostfw
