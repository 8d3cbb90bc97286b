// Finds the tag at the end of a stream (an ID3v1 tag, or else an APE tag with
// its footer and optional header), reports how many bytes it takes, and loads
// its fields into a table of at most 256 fields in stream order. The stream
// is borrowed; only Read, Seek and Tell are used, and the position is the
// same after analysis as before it.
//
// Field names are UTF-16 and compared without regard to ASCII case; values
// are bytes (UTF-8 text as stored), always followed by two zero bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoder/container/StreamIo.h"

namespace ape {

class TagField {
 public:
  // A negative valueBytes stores an empty value.
  TagField(const char16_t* name, const void* value, int32_t valueBytes, uint32_t flags);

  const char16_t* Name() const { return name_.c_str(); }
  const uint8_t* Value() const { return value_.data(); }
  int32_t ValueBytes() const { return valueBytes_; }
  uint32_t Flags() const { return flags_; }
  bool IsReadOnly() const { return (flags_ & kReadOnly) != 0; }

  static constexpr uint32_t kReadOnly = 0x1;

 private:
  std::u16string name_;
  std::vector<uint8_t> value_;
  int32_t valueBytes_;
  uint32_t flags_;
};

class TagReader {
 public:
  static constexpr int32_t kMaxFields = 256;

  // analyseNow non-zero: Analyze at once; otherwise on first use.
  TagReader(StreamIo* stream, int analyseNow);
  ~TagReader();
  TagReader(const TagReader&) = delete;
  TagReader& operator=(const TagReader&) = delete;

  // Loads the tag afresh; always 0.
  int32_t Analyze();
  int32_t GetTagBytes();
  // First field of that name (ASCII case ignored), or -1.
  int32_t GetFieldIndex(const char16_t* name);
  // Inserts, replaces or (null value or valueBytes <= 0) removes a field.
  // -1 for a null name, a read-only field, or a new name with the table full.
  int32_t SetField(const char16_t* name, const void* value, int32_t valueBytes, uint32_t flags);
  int32_t SetFieldString(const char16_t* name, const char* text, int isUtf8);
  int32_t SetFieldWide(const char16_t* name, const char16_t* text);
  // Fixed-width text: trailing spaces and zero bytes are cut; always 0.
  int32_t SetFieldFromFixedText(const char16_t* name, const char* bytes, int32_t length);
  int32_t RemoveField(int32_t index);
  void ClearFields();
  // One stored APE field from data (bytesLeft bytes); consumed gets its length.
  int32_t ParseField(const uint8_t* data, int32_t bytesLeft, int32_t* consumed);

  // Listing for hosts; both analyse first when that has not happened yet.
  int32_t FieldCount();
  const TagField* GetField(int32_t index);
  bool Analyzed() const { return analyzed_; }

  // The ID3v1 genre name for a genre byte ("Undefined" from 148 on).
  static const char16_t* GenreName(uint8_t genre);

 private:
  void EnsureAnalyzed() {
    if (!analyzed_) (void)Analyze();
  }
  void LoadId3v1(const uint8_t* tag);
  void LoadApeFields(int32_t tagSize, int32_t fieldCount);

  StreamIo* io_;
  bool analyzed_ = false;
  int32_t tagBytes_ = 0;
  std::vector<std::unique_ptr<TagField>> fields_;
};

}  // namespace ape
