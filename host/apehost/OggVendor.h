// FFmpeg's Ogg muxer names itself in the comment header of Vorbis and Opus
// streams, with no way to be told otherwise. This filter sits between the
// muxer and the file: it puts our vendor string and our fields into that
// header (the muxer keeps one value per name) and renumbers the pages after
// it when the header takes more or fewer pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace apehost {

class OggVendorFilter {
 public:
  // headerPackets: 3 for Vorbis (identification, comment, setup), 2 for Opus.
  // fields: "NAME=value" each, in place of the muxer's.
  OggVendorFilter(std::string vendor, std::vector<std::string> fields, int headerPackets);
  // Takes the muxer's bytes; appends to out what can go on.
  void Take(const uint8_t* data, size_t size, std::string* out);
  // The end of the stream: whatever is held goes on.
  void Finish(std::string* out);

 private:
  bool RewriteHeaders(std::string* out);
  void PassPages(std::string* out);

  std::string vendor_;
  std::vector<std::string> fields_;
  int headerPackets_;
  std::string held_;
  bool rewritten_ = false;
  bool gaveUp_ = false;
  int32_t sequenceShift_ = 0;
};

}  // namespace apehost
