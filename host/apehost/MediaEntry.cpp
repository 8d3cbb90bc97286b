// The media module's entry: MediaApi on FFmpeg, the framework and libebur128.
#include <ebur128.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/Framework.h"
#include "framework/InputRun.h"
#include "host/apehost/FfmpegMedia.h"
#include "host/apehost/MediaModule.h"
#include "host/apehost/SafeOutput.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

namespace apehost {

namespace {

// The plugin's format prints its complaints on standard output; where that
// carries the APE file itself, they go to standard error for the call.
class PrintsToStderr {
 public:
  // Text already buffered is flushed first, so that it still reaches the real standard output. If
  // either dup or dup2 fails, saved_ stays or becomes -1 and the destructor leaves the descriptors
  // alone.
  explicit PrintsToStderr(bool active) {
    if (!active) return;
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      close(saved_);
      saved_ = -1;
    }
  }
  ~PrintsToStderr() {
    if (saved_ < 0) return;
    // The C library may still hold text printed during the call. It must leave while the
    // descriptor points at standard error, or it would end up in the real output after the
    // restore.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  PrintsToStderr(const PrintsToStderr&) = delete;
  PrintsToStderr& operator=(const PrintsToStderr&) = delete;

 private:
  int saved_ = -1;
};

// Writes an APE file through the framework's registered "ape" encoder and output format. Open must
// succeed before Write. Write cuts the PCM into whole encoder frames, and Finish sends the
// remainder and the trailer. The object owns context_, while codec_ only points into the stream
// made from it.
class PluginBackend final : public ApeFileWriter::Backend {
 public:
  using Backend::Backend;
  // The trailer is written here only when the header was started and Finish never got as far as
  // its own trailer call. The context is freed in either case, also after an Open that failed
  // halfway.
  ~PluginBackend() override {
    // An abandoned file still has its compressor released.
    if (headerWritten_ && !trailerWritten_) {
      const PrintsToStderr aside(output_.ToStdout());
      (void)hostfw::av_write_trailer(context_);
    }
    hostfw::avformat_free_context(&context_);
  }

  // Sets up the format, context, stream and encoder in that order, since each step uses the one
  // before. On failure it fills *error and returns false, leaving what was allocated to the
  // destructor.
  bool Open(const std::string& path, const PcmSpec& spec, std::string* error) {
    const hostfw::AVOutputFormat* format = hostfw::av_find_output_format("ape");
    const hostfw::AVCodec* encoder = hostfw::avcodec_find_encoder_by_name("ape");
    if (format == nullptr || encoder == nullptr) {
      *error = "no \"ape\" output format and encoder are registered (is the plugin loaded?)";
      return false;
    }
    if (hostfw::av_alloc_output_context(&context_, format, path.c_str()) < 0) {
      *error = "out of memory";
      return false;
    }
    hostfw::AVStream* stream = hostfw::av_new_stream(context_, 0);
    if (stream == nullptr) {
      *error = "out of memory";
      return false;
    }
    codec_ = stream->codec;
    codec_->codec_type = hostfw::kMediaTypeAudio;
    codec_->channels = spec.channels;
    codec_->sample_rate = spec.sampleRate;
    codec_->bits_per_sample = spec.bitsPerSample;
    int result = hostfw::avcodec_open(codec_, encoder);
    if (result < 0) {
      *error = std::string("the \"ape\" encoder refused the stream: ") + hostfw::ErrorText(result);
      return false;
    }
    // The encoder sets frame_size while opening, so it can only be read now. A frame_size of 1000
    // with a block align of 4 makes 4000 bytes.
    frameBytes_ = static_cast<size_t>(codec_->frame_size) * static_cast<size_t>(spec.BlockAlign());
    // A frame of zero bytes would keep the loop in Write running forever, as its condition would
    // always hold.
    if (frameBytes_ == 0) {
      *error = "the \"ape\" encoder announced no frame size";
      return false;
    }
    packet_.resize(frameBytes_ + hostfw::kPacketPadding);
    const PrintsToStderr aside(output_.ToStdout());
    result = hostfw::av_write_header(context_);
    if (result < 0) {
      *error = output_.FailureText(
          0, "the \"ape\" output format could not start " + output_.ShownPath() +
                 " (its compressor library is missing, or the file cannot be created)");
      return false;
    }
    // Set only after the header succeeded, so that the destructor writes no trailer for a file
    // that never started.
    headerWritten_ = true;
    return true;
  }

  // Takes input of any length and keeps what does not fill a frame. With frames of 4000 bytes,
  // 1500 pending and 7000 new, two frames go out and 500 bytes wait for the next call.
  bool Write(const uint8_t* pcm, size_t bytes, std::string* error) override {
    pending_.insert(pending_.end(), pcm, pcm + bytes);
    size_t used = 0;
    while (pending_.size() - used >= frameBytes_) {
      const int size = hostfw::avcodec_encode_audio(
          codec_, packet_.data(), static_cast<int>(packet_.size()), pending_.data() + used);
      if (size < 0) {
        *error = std::string("the \"ape\" encoder failed: ") + hostfw::ErrorText(size);
        return false;
      }
      used += frameBytes_;
      if (!Send(packet_.data(), size, error)) return false;
    }
    // The used bytes are removed once after the loop, so the rest is not moved again for each
    // frame.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
  }

  // The first argument is ignored and *tagWritten is false on every path, so no tag is written
  // here.
  bool Finish(const std::vector<uint8_t>&, bool* tagWritten, std::string* error) override {
    *tagWritten = false;
    // The last, shorter frame goes to the format as it is: the encoder only
    // takes whole frames.
    if (!pending_.empty() && !Send(pending_.data(), static_cast<int>(pending_.size()), error)) {
      return false;
    }
    pending_.clear();
    // Set before the call, so that a failing trailer is not attempted a second time by the
    // destructor.
    trailerWritten_ = true;
    const PrintsToStderr aside(output_.ToStdout());
    const int result = hostfw::av_write_trailer(context_);
    if (result < 0) {
      *error = output_.FailureText(
          0, "the \"ape\" output format could not finish " + output_.ShownPath());
      return false;
    }
    return true;
  }

 private:
  // Hands one packet to the output format, either an encoded frame from Write or the raw PCM tail
  // from Finish. The packet only points at the caller's buffer, which must stay valid until the
  // call returns.
  bool Send(uint8_t* data, int size, std::string* error) {
    hostfw::AVPacket packet;
    hostfw::av_init_packet(&packet);
    packet.data = data;
    packet.size = size;
    packet.stream_index = 0;
    const PrintsToStderr aside(output_.ToStdout());
    const int result = hostfw::av_write_frame(context_, &packet);
    if (result < 0) {
      *error = output_.FailureText(0, std::string("the \"ape\" output format failed to write: ") +
                                          hostfw::ErrorText(result));
      return false;
    }
    return true;
  }

  hostfw::AVFormatContext* context_ = nullptr;
  hostfw::AVCodecContext* codec_ = nullptr;
  size_t frameBytes_ = 0;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> packet_;
  bool headerWritten_ = false;
  bool trailerWritten_ = false;
};

// Adapts the framework's InputRun to the interface the module hands out, so that callers need none
// of the framework's own types.
class InputRunInput final : public FrameworkInput {
 public:
  int Open(const std::string& url, const char* format, const char* fallback) override {
    return run_.Open(url.c_str(), format, fallback);
  }
  // Each pointer on the way to the name may be null, for example before a file is open, and then
  // "?" is given.
  std::string FormatName() const override {
    const hostfw::AVFormatContext* context = run_.Context();
    return context != nullptr && context->iformat != nullptr && context->iformat->name != nullptr
               ? context->iformat->name
               : "?";
  }
  bool StreamSpec(PcmSpec* spec) const override {
    const hostfw::AVStream* stream = run_.Stream();
    if (stream == nullptr || stream->codec == nullptr) return false;
    const hostfw::AVCodecContext* codec = stream->codec;
    spec->sampleRate = codec->sample_rate;
    spec->channels = codec->channels;
    // A codec that leaves its sample width at 0 is taken as 16-bit.
    spec->bitsPerSample = codec->bits_per_sample != 0 ? codec->bits_per_sample : 16;
    return true;
  }
  int ReadDecoded(std::vector<uint8_t>* pcm, int* flags, std::vector<int32_t>* frames) override {
    return run_.ReadDecoded(pcm, flags, frames);
  }
  int ReadAll(std::vector<uint8_t>* pcm, int* corrupt) override {
    return run_.ReadAll(pcm, nullptr, corrupt);
  }
  // The format sets the stream's current timestamp where it moved to.
  bool SeekExactly(int64_t us) override {
    hostfw::AVStream* stream = run_.Stream();
    if (stream == nullptr) return false;
    // The old timestamp is cleared first. Otherwise one left from earlier could equal the target
    // and make an inexact seek look exact.
    stream->cur_dts = hostfw::kNoPtsValue;
    if (run_.Seek(us) < 0) return false;
    return stream->cur_dts == us;
  }

 private:
  hostfw::InputRun run_;
};

// Owns one libebur128 state from construction to destruction. The pointer given must not be null,
// because no method checks it.
class Ebur128Meter final : public LoudnessLibraryMeter {
 public:
  explicit Ebur128Meter(ebur128_state* meter) : meter_(meter) {}
  ~Ebur128Meter() override { ebur128_destroy(&meter_); }
  void Add(const double* frames, size_t count) override {
    ebur128_add_frames_double(meter_, frames, count);
  }
  bool Loudness(double* lufs) const override {
    return ebur128_loudness_global(meter_, lufs) == EBUR128_SUCCESS;
  }
  // Takes the highest peak over the channels. A channel whose query fails is passed over, and with
  // no successful query the result is 0.
  double Peak() const override {
    double peak = 0;
    for (unsigned c = 0; c < meter_->channels; ++c) {
      double p = 0;
      if (ebur128_sample_peak(meter_, c, &p) == EBUR128_SUCCESS) peak = std::max(peak, p);
    }
    return peak;
  }
  // Lends the state for measuring several meters together; this object still owns and frees it.
  ebur128_state* State() const { return meter_; }

 private:
  ebur128_state* meter_;
};

// Owns a context from av_md5_alloc and initialises it at once, so Update can follow directly.
// Final ends the digest, and nothing here starts a new one.
class AvMd5 final : public Md5Digest {
 public:
  explicit AvMd5(AVMD5* md5) : md5_(md5) { av_md5_init(md5_); }
  ~AvMd5() override { av_free(md5_); }
  void Update(const uint8_t* data, size_t size) override { av_md5_update(md5_, data, size); }
  void Final(uint8_t digest[16]) override { av_md5_final(md5_, digest); }

 private:
  AVMD5* md5_;
};

// Implements the module's interface by creating the adapters above or forwarding to the FFmpeg
// reader and writer. It has no fields of its own, so one instance can serve all callers.
class FfmpegMediaApi final : public MediaApi {
 public:
  void SetLog(MediaLog level) override {
    // Any level other than Quiet lets errors through, but not warnings.
    av_log_set_level(level == MediaLog::Quiet ? AV_LOG_QUIET : AV_LOG_ERROR);
  }
  std::unique_ptr<PcmWriter> OpenWriter(SafeOutput& output, const std::string& path, Container kind,
                                        const PcmSpec& spec, const Metadata& metadata,
                                        std::string* error, std::string* warning,
                                        int64_t expectedBlocks, const CoverArt* cover,
                                        const EncodeSettings* settings) override {
    return OpenFfmpegWriter(output, path, kind, spec, metadata, error, warning, expectedBlocks,
                            cover, settings);
  }
  std::unique_ptr<PcmReader> OpenReader(const std::string& path, std::optional<Container> kind,
                                        const PcmSpec* rawSpec, std::string* error) override {
    return OpenFfmpegReader(path, kind, rawSpec, error);
  }
  std::unique_ptr<LoudnessLibraryMeter> NewLoudnessMeter(int channels, int rate) override {
    // The sample peak mode has to be requested here. Without it the peak queries fail and Peak
    // would report 0.
    ebur128_state* meter =
        ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                     EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
    if (meter == nullptr) return nullptr;
    return std::make_unique<Ebur128Meter>(meter);
  }
  bool LoudnessTogether(const std::vector<const LoudnessLibraryMeter*>& meters,
                        double* lufs) override {
    std::vector<ebur128_state*> states;
    // The cast is unchecked, so each meter must be non-null and come from NewLoudnessMeter, which
    // creates no other type.
    for (const LoudnessLibraryMeter* meter : meters)
      states.push_back(static_cast<const Ebur128Meter*>(meter)->State());
    return ebur128_loudness_global_multiple(states.data(), states.size(), lufs) == EBUR128_SUCCESS;
  }
  std::unique_ptr<Md5Digest> NewMd5() override {
    AVMD5* md5 = av_md5_alloc();
    if (md5 == nullptr) return nullptr;
    return std::make_unique<AvMd5>(md5);
  }
  std::unique_ptr<FrameworkInput> NewFrameworkInput() override {
    return std::make_unique<InputRunInput>();
  }
  std::string FrameworkErrorText(int code) override { return hostfw::ErrorText(code); }
  std::unique_ptr<ApeFileWriter::Backend> OpenPluginApeBackend(const SafeOutput& output,
                                                               const std::string& target,
                                                               const PcmSpec& spec,
                                                               std::string* error) override {
    auto backend = std::make_unique<PluginBackend>(output);
    // When Open fails, returning destroys the backend, which frees its context, and *error already
    // holds the reason.
    if (!backend->Open(target, spec, error)) return nullptr;
    return backend;
  }
};

}  // namespace

}  // namespace apehost

// C linkage keeps the exported name unmangled, so the loader can find it with dlsym under exactly
// this spelling.
extern "C" __attribute__((visibility("default"))) apehost::MediaApi* apehost_media_open(
    int version) {
  // A program built for another interface version gets null instead of an object whose virtual
  // functions may not match its own.
  if (version != apehost::kMediaApiVersion) return nullptr;
  // The object lives in the module, so callers must not delete it or use it after the module is
  // unloaded.
  static apehost::FfmpegMediaApi api;
  return &api;
}
