// One input driven from start to end the way a host does it: the URL opened
// (by probing, by a format name, or with a fallback name when nothing scores),
// the header read, packets of stream 0 passed through the registered decoder
// of its codec id, seeks, and the close. For the host program and for tests
// that drive a registered format; the formats and codecs are the modules'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/Framework.h"

namespace hostfw {

class HOSTFW_API InputRun {
 public:
  InputRun() = default;
  ~InputRun();
  InputRun(const InputRun&) = delete;
  InputRun& operator=(const InputRun&) = delete;

  // format: name of a registered input format used without probing (null:
  // probe); fallback: name used when no probe scores. 0 or a negative code.
  int Open(const char* url, const char* format = nullptr, const char* fallback = nullptr);
  // The same over bytes in memory (borrowed; they must outlive the run).
  int OpenMemory(const uint8_t* data, size_t size, const char* url, const char* format = nullptr,
                 const char* fallback = nullptr);

  // Reads the next packet and appends what the decoder makes of it to pcm
  // (the packet itself when no decoder is registered for the stream's codec
  // id; the decoder is offered exactly the packet's size). Returns the bytes
  // appended, or the negative code of the format (-1 at the end) or decoder.
  // flags receives the packet's flags; corruptFrames, when given, gets the
  // packet's corrupt frame indices appended.
  int ReadDecoded(std::vector<uint8_t>* pcm, int* flags = nullptr,
                  std::vector<int32_t>* corruptFrames = nullptr);
  // Reads packets until the format answers -1. 0 then, else the first other
  // negative code. packets and corrupt count the packets and those flagged corrupt.
  int ReadAll(std::vector<uint8_t>* pcm, int* packets = nullptr, int* corrupt = nullptr);
  // The format's read_seek on stream 0 (timestamp in the stream's time base).
  int Seek(int64_t timestamp, int flags = 0);
  // Closes the decoder and the input; the run can be opened again.
  void Close();

  AVFormatContext* Context() const { return context_; }
  // Stream 0, null before a successful Open or when the format made none.
  AVStream* Stream() const;
  // The decoder opened on stream 0's codec context, or null.
  const AVCodec* Decoder() const { return decoder_; }
  int ProbeScore() const { return probeScore_; }

 private:
  int Finish(int result);

  AVFormatContext* context_ = nullptr;
  ByteIOContext* memory_ = nullptr;
  const AVCodec* decoder_ = nullptr;
  int probeScore_ = 0;
};

}  // namespace hostfw
