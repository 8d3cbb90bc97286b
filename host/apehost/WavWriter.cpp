// WAV and raw output of our own (see WavWriter.h).
#include "host/apehost/WavWriter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "decoder/container/WaveFormat.h"
#include "host/apehost/SafeOutput.h"

namespace apehost {

namespace {

// Data bytes a WAV file holds with room for its other chunks in 32-bit sizes.
constexpr uint64_t kWavDataLimit = 0xFFFFFFFFull - (1u << 20);
// The largest 32-bit size does two jobs: it marks a size as unknown in a header, and it is the
// ceiling that real sizes are clamped to.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;
// Body size of a ds64 chunk as Finish writes it: three 64-bit numbers and one 32-bit count, 8 + 8
// + 8 + 4 = 28. The JUNK chunk must have this same size, because it is overwritten in place.
constexpr size_t kRf64Reserve = 28;

// Only the low 16 bits count: 0x1234 is appended as the bytes 34 12, whatever the byte order of
// the machine.
void PutLe16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

void PutLe32(std::string* out, uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}

void PutLe64(std::string* out, uint64_t v) {
  PutLe32(out, static_cast<uint32_t>(v));
  PutLe32(out, static_cast<uint32_t>(v >> 32));
}

// Overwrites four bytes that must already exist: at + 3 has to lie inside the string, which does
// not grow here.
void SetLe32(std::string* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The speaker mask of the layout FFmpeg gives each channel count by default.
uint32_t ChannelMask(int32_t channels) {
  static constexpr uint32_t kMasks[] = {0x4, 0x3, 0xB, 0x107, 0x37, 0x3F, 0x70F, 0x63F};
  // Counts outside 1 to 8 get mask 0, which assigns no speakers; 6 channels take entry 5, 0x3F.
  return channels >= 1 && channels <= 8 ? kMasks[channels - 1] : 0;
}

// WavHeader asks this for the header shape, the fmt size and the extra fields, so the three always
// agree. 16-bit stereo at 44100 Hz stays plain; 24 bits alone are enough to make it extensible.
bool Extensible(const PcmSpec& spec) {
  return spec.channels > 2 || spec.bitsPerSample > 16 || spec.sampleRate > 48000;
}

// The RIFF INFO fields, in the order they are stored.
constexpr const char* kInfoFields[] = {
    "IARL", "IART", "IAS1", "IAS2", "IAS3", "IAS4", "IAS5", "IAS6", "IAS7", "IAS8",
    "IAS9", "IBSU", "ICMS", "ICMT", "ICOP", "ICRD", "ICRP", "IDIM", "IDPI", "IENG",
    "IGNR", "IKEY", "ILGT", "ILNG", "IMED", "INAM", "IPLT", "IPRD", "IPRT", "ITRK",
    "ISBJ", "ISFT", "ISHP", "ISMP", "ISRC", "ISRF", "ITCH"};

// The tag names that fill a field; the first match wins ("track": IPRT).
constexpr std::pair<const char*, const char*> kInfoNames[] = {
    {"IART", "artist"},    {"ICMT", "comment"},  {"ICOP", "copyright"}, {"ICRD", "date"},
    {"IGNR", "genre"},     {"ILNG", "language"}, {"INAM", "title"},     {"IPRD", "album"},
    {"IPRT", "track"},     {"ITRK", "track"},    {"ISFT", "encoder"},   {"ISMP", "timecode"},
    {"ITCH", "encoded_by"}};

std::string Lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 can be in a plain char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The field a tag fills, by its name (without regard to case) or by the
// field's own id; empty when none.
std::string FieldOf(const std::string& key) {
  const std::string lower = Lower(key);
  for (const auto& [id, name] : kInfoNames) {
    if (lower == name) return id;
  }
  // A name without a match goes back with its case kept. InfoValues then keeps it only if it
  // equals an id in kInfoFields, so "ITRK" passes and "itrk" does not.
  return key;
}

// One value per field: names repeated (without regard to case) are joined
// with "; ", and of two names for one field the later wins. A field's id
// names it only in capitals.
std::vector<std::pair<std::string, std::string>> InfoValues(const Metadata& tags) {
  // First pass: an entry stays at the place of its first appearance, even when later values are
  // joined to it. "Artist" = A followed by "ARTIST" = B gives one entry, "ARTIST" = "A; B".
  std::vector<std::pair<std::string, std::string>> joined;
  for (const auto& [fullKey, fullValue] : tags.tags) {
    // Names and values are C strings there: they end at a zero byte.
    const std::string key = fullKey.substr(0, fullKey.find('\0'));
    const std::string value = fullValue.substr(0, fullValue.find('\0'));
    auto same = std::find_if(joined.begin(), joined.end(),
                             [&](const auto& entry) { return Lower(entry.first) == Lower(key); });
    if (same != joined.end()) {
      // The name keeps its last spelling, which decides whether it is a field's id.
      same->first = key;
      same->second += "; " + value;
    } else {
      joined.emplace_back(key, value);
    }
  }
  // Second pass: different names can lead to one field, and the later entry replaces the earlier
  // one. With title = A, INAM = B, title = C, the joined entries are title = "A; C" and then INAM
  // = B, so INAM ends up as B.
  std::vector<std::pair<std::string, std::string>> byField;
  for (const auto& [key, value] : joined) {
    const std::string field = FieldOf(key);
    auto same = std::find_if(byField.begin(), byField.end(),
                             [&](const auto& entry) { return entry.first == field; });
    if (same != byField.end()) {
      same->second = value;
    } else {
      byField.emplace_back(field, value);
    }
  }
  // Third pass: walking kInfoFields gives the stored order and drops every name that is no field
  // id.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const char* id : kInfoFields) {
    for (const auto& [field, value] : byField) {
      if (field == id) fields.emplace_back(field, value);
    }
  }
  return fields;
}

std::string InfoChunk(const Metadata& tags) {
  const auto fields = InfoValues(tags);
  if (fields.empty()) return {};
  std::string body = "INFO";
  for (const auto& [id, value] : fields) {
    if (value.empty()) continue;
    // The size counts the closing zero byte but not the padding. "ab" has size 3 and gets one pad
    // byte; "abc" has size 4 and gets none.
    const auto size = static_cast<uint32_t>(value.size() + 1);
    body += id;
    PutLe32(&body, size);
    body += value;
    body.push_back('\0');
    if ((size & 1) != 0) body.push_back('\0');
  }
  std::string chunk = "LIST";
  // The LIST size covers the word INFO and every padded field, but not its own 8 bytes. A lone
  // title "ab" gives 4 + 8 + 3 + 1 = 16.
  PutLe32(&chunk, static_cast<uint32_t>(body.size()));
  return chunk + body;
}

}  // namespace

// Both ways of building the header end with the size field of the data chunk. Code here and in
// Finish relies on that to find the field at header size minus 4, whatever chunks come before it.
std::string WavHeader(const PcmSpec& spec, const Metadata& tags, uint32_t riffBytes,
                      uint32_t dataBytes, bool reserveRf64) {
  ape::WAVEFORMATEX format;
  (void)ape::FillWaveFormatEx(&format, spec.sampleRate, spec.bitsPerSample, spec.channels);
  // A WAV without tags other than its writer's says nothing of its writer.
  const bool tagged = std::any_of(tags.tags.begin(), tags.tags.end(),
                                  [](const auto& tag) { return Lower(tag.first) != "encoder"; });
  const std::string info = tagged ? InfoChunk(tags) : std::string();
  std::string header;
  if (!Extensible(spec) && info.empty() && !reserveRf64) {
    header.resize(ape::kWaveHeaderBytes);
    (void)ape::FillWaveHeader(header.data(), 0, &format, 0);
  } else {
    header = "RIFF";
    // Only a placeholder; the real value is set at offset 4 once the header is complete.
    PutLe32(&header, 0);
    header += "WAVE";
    // This chunk has to come directly after WAVE, at offset 12, since Finish writes the ds64 chunk
    // to that fixed place.
    if (reserveRf64) {
      header += "JUNK";
      PutLe32(&header, kRf64Reserve);
      header.append(kRf64Reserve, '\0');
    }
    header += "fmt ";
    // 40 is the 16-byte base record plus 2 for the extension size, 2 for the valid bits, 4 for the
    // speaker mask and 16 for the GUID.
    PutLe32(&header, Extensible(spec) ? 40 : 16);
    const size_t record = header.size();
    header.append(reinterpret_cast<const char*>(&format), 16);
    if (Extensible(spec)) {
      // One write replaces the first two 16-bit fields of the record, the format tag and the
      // channel count. Six channels give 0x0006FFFE, stored as FE FF 06 00.
      SetLe32(&header, record, 0xFFFEu | (static_cast<uint32_t>(spec.channels) << 16));
      // Bytes of extension that follow this field: 2 + 4 + 16 = 22.
      PutLe16(&header, 22);
      PutLe16(&header, static_cast<uint32_t>(spec.bitsPerSample));
      PutLe32(&header, ChannelMask(spec.channels));
      // The PCM subformat's GUID.
      static constexpr uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      header.append(reinterpret_cast<const char*>(kPcmGuid), sizeof kPcmGuid);
    }
    // Tags go before the data chunk, so that the header can be written whole before any audio and
    // its length never changes afterwards.
    header += info;
    header += "data";
    PutLe32(&header, 0);
  }
  SetLe32(&header, 4, riffBytes);
  SetLe32(&header, header.size() - 4, dataBytes);
  return header;
}

namespace {

// Open must succeed before Write or Close is called, since both use file_. Open writes the header,
// Write appends audio and counts it, and Close goes back through Finish to put the real sizes in.
// Raw output takes the same path without header, padding or patching.
class WavWriter final : public PcmWriter {
 public:
  WavWriter(SafeOutput* output, const std::string& path, Container kind, const PcmSpec& spec)
      : output_(output), path_(path), kind_(kind), spec_(spec) {}
  ~WavWriter() override {
    // Covers a writer dropped before Close or after a failed one; Close clears file_ once it has
    // closed it. Standard output belongs to the process and stays open.
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
  }

  bool Open(const Metadata& metadata, int64_t expectedBlocks, std::string* warning,
            std::string* error) {
    // An unknown (negative) length counts as 0 bytes here, so it never selects RF64.
    const uint64_t expectedBytes =
        expectedBlocks > 0
            ? static_cast<uint64_t>(expectedBlocks) * static_cast<uint64_t>(spec_.BlockAlign())
            : 0;
    // For 16-bit stereo, 4 bytes a block, 1073479680 blocks make 4293918720 bytes, the first count
    // above the limit.
    rf64_ = kind_ == Container::Wav && expectedBytes > kWavDataLimit;
    if (rf64_ && ToStdout()) {
      *error =
          "more than 4 GiB of audio does not fit a WAV stream on a pipe; write a file "
          "(RF64) or use --format flac or w64";
      return false;
    }
    if (ToStdout()) {
      file_ = stdout;
    } else {
      // The audio goes to the path output_ hands out; path_ serves only to detect "-" and to word
      // messages.
      file_ = std::fopen(output_->WritePath().c_str(), "wb");
      if (file_ == nullptr) {
        *error = FailureErrno(errno);
        return false;
      }
    }
    if (kind_ == Container::Raw) return true;
    if (rf64_ && warning != nullptr)
      *warning = "more than 4 GiB of audio: written as RF64 (WAV with 64-bit sizes)";
    // The tags as stored: the writer is ours, named with the others.
    for (const auto& [key, value] : metadata.tags) {
      std::string lower = key;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // An encoder tag from the source is dropped in any spelling. Kept, it would be joined with
      // ours in InfoValues.
      if (lower != "encoder") tags_.tags.emplace_back(key, value);
    }
    tags_.tags.emplace_back("encoder", kEncoderName);
    // A stream cannot be patched: its sizes are the expected ones, when known.
    uint32_t riff = kUnknown, data = kUnknown;
    // Built once with zero sizes only to learn its length, which the RIFF size below needs. The
    // size values do not change the length.
    header_ = WavHeader(spec_, tags_, 0, 0, rf64_);
    if (ToStdout() && expectedBlocks >= 0) {
      data = static_cast<uint32_t>(std::min<uint64_t>(expectedBytes, kUnknown));
      // The RIFF size leaves out its own first 8 bytes and includes the pad byte of odd data. 1000
      // blocks of 16-bit stereo after a 44-byte header give 44 - 8 + 4000 = 4036.
      riff = static_cast<uint32_t>(
          std::min<uint64_t>(header_.size() - 8 + expectedBytes + (expectedBytes & 1), kUnknown));
    }
    header_ = WavHeader(spec_, tags_, riff, data, rf64_);
    return Put(header_.data(), header_.size(), error);
  }

  bool Write(const uint8_t* pcm, size_t bytes, std::string* error) override {
    if (bytes == 0) return true;
    dataBytes_ += bytes;
    return Put(pcm, bytes, error);
  }

  bool Close(std::string* error) override {
    if (closed_) return true;
    // Set before any work, so a repeated call neither patches nor closes the file a second time.
    closed_ = true;
    bool ok = true;
    if (kind_ == Container::Wav) ok = Finish(error);
    if (!ok) return false;
    // Buffered bytes may reach the disk only now, so a full disk can first show here or in fclose.
    ok = std::fflush(file_) == 0;
    if (file_ != stdout) {
      // fclose stands first in the expression so that it runs even when the flush failed.
      ok = std::fclose(file_) == 0 && ok;
      file_ = nullptr;
    }
    if (!ok) {
      *error = FailureErrno(errno);
      return false;
    }
    return true;
  }

 private:
  bool ToStdout() const { return path_ == "-"; }

  // The data chunk ends on an even byte; a file that can seek gets its real
  // sizes (RF64's past 4 GiB), a stream or FIFO keeps what its header said.
  bool Finish(std::string* error) {
    // A seek by zero bytes changes nothing and only tests whether the file can seek; a FIFO opened
    // by name fails it.
    const bool seekable = !ToStdout() && std::fseek(file_, 0, SEEK_CUR) == 0;
    if (ToStdout() && (dataBytes_ & 1) != 0) return Put("", 1, error);
    if (!seekable) return true;
    const uint64_t dataSize = dataBytes_;
    if (dataSize < kUnknown && (dataBytes_ & 1) != 0 && !Put("", 1, error)) return false;
    // Worked out rather than asked of the file. A 44-byte header and 5 data bytes make 50 with the
    // padding, so the RIFF size becomes 42 while the data size stays 5.
    const uint64_t fileSize = header_.size() + dataSize + (dataSize < kUnknown ? dataSize & 1 : 0);
    std::string patch;
    // rf64_ only means that room was reserved. If the audio turns out shorter than expected and
    // fits, the file stays an ordinary WAV and its JUNK chunk is left alone.
    if (rf64_ && fileSize - 8 > kUnknown) {
      patch = "RF64";
      PutLe32(&patch, kUnknown);
      if (!PutAt(0, patch, error)) return false;
      patch = "ds64";
      PutLe32(&patch, kRf64Reserve);
      PutLe64(&patch, fileSize - 8);
      PutLe64(&patch, fileSize - header_.size());
      // The sample count of ds64 is in blocks: 4400000000 bytes of 16-bit stereo are 1100000000.
      PutLe64(&patch, dataSize / static_cast<uint64_t>(spec_.BlockAlign()));
      PutLe32(&patch, 0);
      // Offset 12 is the start of the JUNK chunk. The patch is 8 + 28 = 36 bytes, exactly its
      // length, so the fmt chunk behind it is untouched.
      if (!PutAt(12, patch, error)) return false;
      patch.clear();
      PutLe32(&patch, kUnknown);
      // With this marker in the 32-bit field, a reader takes the data size from the ds64 chunk.
      if (!PutAt(header_.size() - 4, patch, error)) return false;
    } else {
      PutLe32(&patch, static_cast<uint32_t>(std::min<uint64_t>(fileSize - 8, kUnknown)));
      if (!PutAt(4, patch, error)) return false;
      patch.clear();
      PutLe32(&patch, static_cast<uint32_t>(std::min<uint64_t>(dataSize, kUnknown)));
      if (!PutAt(header_.size() - 4, patch, error)) return false;
    }
    // Seeking also writes out what is still buffered, so a patch that could not be stored may be
    // reported here.
    if (std::fseek(file_, 0, SEEK_END) != 0) {
      *error = FailureErrno(errno);
      return false;
    }
    return true;
  }

  // Overwrites bytes in place and leaves the position just after them. The offsets used are all
  // inside the header, so they fit a long even where it has 32 bits.
  bool PutAt(size_t at, const std::string& bytes, std::string* error) {
    if (std::fseek(file_, static_cast<long>(at), SEEK_SET) != 0) {
      *error = FailureErrno(errno);
      return false;
    }
    return Put(bytes.data(), bytes.size(), error);
  }

  bool Put(const void* data, size_t bytes, std::string* error) {
    // A partial write counts as a failure; nothing is retried.
    if (std::fwrite(data, 1, bytes, file_) == bytes) return true;
    *error = FailureErrno(errno);
    return false;
  }

  std::string Shown() const { return ToStdout() ? std::string("standard output") : path_; }
  // The caller passes errno straight after the failing call, before another call can change it. On
  // standard output a zero errno is reported as EIO.
  std::string FailureErrno(int e) const {
    if (ToStdout()) return WriteFailureText(Shown(), e != 0 ? e : EIO);
    return output_->FailureText(e, "cannot write " + Shown() + ": " + std::strerror(e));
  }

  // Not owned. With "-" it is never used, as both places that call it first rule out standard
  // output.
  SafeOutput* output_;
  std::string path_;
  Container kind_;
  PcmSpec spec_;
  Metadata tags_;
  // Kept after writing because Finish needs its length to find the data size field and to compute
  // the file size.
  std::string header_;
  std::FILE* file_ = nullptr;
  // Audio bytes only; neither the header nor the pad byte is counted.
  uint64_t dataBytes_ = 0;
  bool rf64_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<PcmWriter> OpenWavWriter(SafeOutput* output, const std::string& path,
                                         Container kind, const PcmSpec& spec,
                                         const Metadata& metadata, std::string* error,
                                         std::string* warning, int64_t expectedBlocks) {
  auto writer = std::make_unique<WavWriter>(output, path, kind, spec);
  // On failure the writer is destroyed here, which closes a file that was already open.
  if (!writer->Open(metadata, expectedBlocks, warning, error)) return nullptr;
  return writer;
}

}  // namespace apehost
