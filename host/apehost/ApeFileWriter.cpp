// The two routes to an APE file. The plugin route
// drives the registered "ape" output format with packets from the "ape"
// encoder codec, exactly as a host does; the compressor route feeds our
// encoder core, which takes any width and level.
#include "host/apehost/ApeFileWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compressor/core/ApeEncoder.h"
#include "compressor/core/EncoderTraits.h"
#include "compressor/core/FileSink.h"
#include "framework/Framework.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/TextCharset.h"

namespace apehost {

namespace {

constexpr int32_t kStreamVersion = 3990;

// The plugin's format prints its complaints on standard output; where that
// carries the APE file itself, they go to standard error for the call.
class PrintsToStderr {
 public:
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
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  PrintsToStderr(const PrintsToStderr&) = delete;
  PrintsToStderr& operator=(const PrintsToStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

ApeRoute RouteFor(const PcmSpec& spec, int level, int threads) {
  return spec.bitsPerSample == 16 && level == kPluginLevel && threads < 0 ? ApeRoute::PluginFormat
                                                                          : ApeRoute::Compressor;
}

const char* RouteName(ApeRoute route) {
  return route == ApeRoute::PluginFormat ? "the plugin's \"ape\" output format"
                                         : "the compressor library";
}

// ---------------------------------------------------------------------------

struct ApeFileWriter::Backend {
  explicit Backend(const SafeOutput& output) : output_(output) {}
  virtual ~Backend() = default;
  virtual bool Write(const uint8_t* pcm, size_t bytes, std::string* error) = 0;
  // Completes the stream; the tag is appended by the caller or here.
  virtual bool Finish(const std::vector<uint8_t>& tag, bool* tagWritten, std::string* error) = 0;

 protected:
  // Where the bytes go, for the wording of a failed write.
  const SafeOutput& output_;
};

namespace {

class PluginBackend final : public ApeFileWriter::Backend {
 public:
  using Backend::Backend;
  ~PluginBackend() override {
    // An abandoned file still has its compressor released.
    if (headerWritten_ && !trailerWritten_) {
      const PrintsToStderr aside(output_.ToStdout());
      (void)hostfw::av_write_trailer(context_);
    }
    hostfw::avformat_free_context(&context_);
  }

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
    frameBytes_ = static_cast<size_t>(codec_->frame_size) * static_cast<size_t>(spec.BlockAlign());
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
    headerWritten_ = true;
    return true;
  }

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
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
  }

  bool Finish(const std::vector<uint8_t>&, bool* tagWritten, std::string* error) override {
    *tagWritten = false;
    // The last, shorter frame goes to the format as it is: the encoder only
    // takes whole frames.
    if (!pending_.empty() && !Send(pending_.data(), static_cast<int>(pending_.size()), error)) {
      return false;
    }
    pending_.clear();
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

class CompressorBackend final : public ApeFileWriter::Backend {
 public:
  using Backend::Backend;
  bool Open(const std::string& path, const PcmSpec& spec, int level, int threads,
            int64_t expectedBlocks, std::string* error) {
    ape::enc::EncodeOptions options;
    options.version = kStreamVersion;
    options.level = level;
    options.threads = threads < 0 ? 0 : threads;
    ape::enc::EncoderTraits traits;
    ape::ErrorCode rc = ape::enc::MakeTraits(options.version, options.level, 0, &traits);
    if (rc != ape::ErrorCode::Ok) {
      *error = "compression level " + std::to_string(level) + " is not supported";
      return false;
    }
    int32_t frames = 0;
    if (expectedBlocks > 0) {
      frames = static_cast<int32_t>(std::min<int64_t>(
          (expectedBlocks + traits.blocksPerFrame - 1) / traits.blocksPerFrame, INT32_MAX / 8));
    }
    sink_ = ape::enc::FileSink::Create(
        path.c_str(), ape::enc::StreamEncoder::HeadBytes(options.version, frames, 0), &rc);
    if (!sink_) {
      *error = output_.FailureText(
          errno, "cannot create " + output_.ShownPath() + ": " + ape::ErrorText(rc));
      return false;
    }
    const ape::enc::PcmFormat format{spec.sampleRate, spec.bitsPerSample, spec.channels};
    encoder_ = ape::enc::StreamEncoder::Create(format, options, sink_.get(), &rc);
    if (!encoder_) {
      *error = std::string("the compressor refused the stream: ") + ape::ErrorText(rc);
      return false;
    }
    return true;
  }

  bool Write(const uint8_t* pcm, size_t bytes, std::string* error) override {
    const ape::ErrorCode rc = encoder_->AddData(pcm, bytes);
    if (rc == ape::ErrorCode::Ok) return true;
    const int failure = errno;
    *error = rc == ape::ErrorCode::InvalidInput
                 ? std::string("the audio is too long for one APE file (2 GiB at most)")
             : rc == ape::ErrorCode::WriteFailed
                 ? output_.FailureText(failure)
                 : std::string("compression failed: ") + ape::ErrorText(rc);
    return false;
  }

  bool Finish(const std::vector<uint8_t>& tag, bool* tagWritten, std::string* error) override {
    *tagWritten = true;
    const ape::ErrorCode rc = encoder_->Finish(tag.data(), tag.size(), 0);
    if (rc == ape::ErrorCode::Ok) return true;
    const int failure = errno;
    *error = rc == ape::ErrorCode::WriteFailed
                 ? output_.FailureText(failure)
                 : "cannot finish " + output_.ShownPath() + ": " + ape::ErrorText(rc);
    return false;
  }

 private:
  // Declared first, so the encoder that writes into it goes first.
  std::unique_ptr<ape::enc::FileSink> sink_;
  std::unique_ptr<ape::enc::StreamEncoder> encoder_;
};

}  // namespace

std::unique_ptr<ApeFileWriter> ApeFileWriter::Open(const std::string& path, const PcmSpec& spec,
                                                   int level, int threads, int64_t expectedBlocks,
                                                   std::string* error) {
  std::unique_ptr<ApeFileWriter> writer(new ApeFileWriter());
  writer->route_ = RouteFor(spec, level, threads);
  if (!writer->output_.Begin(path, error)) return nullptr;
  const std::string& target = writer->output_.WritePath();
  if (writer->route_ == ApeRoute::PluginFormat) {
    auto backend = std::make_unique<PluginBackend>(writer->output_);
    if (!backend->Open(target, spec, error)) return nullptr;
    writer->backend_ = std::move(backend);
  } else {
    auto backend = std::make_unique<CompressorBackend>(writer->output_);
    if (!backend->Open(target, spec, level, threads, expectedBlocks, error)) return nullptr;
    writer->backend_ = std::move(backend);
  }
  return writer;
}

ApeFileWriter::~ApeFileWriter() {
  // The backend lets go of the file before the temporary file is removed.
  backend_.reset();
}

bool ApeFileWriter::Write(const uint8_t* pcm, size_t bytes, std::string* error) {
  if (bytes == 0) return true;
  return backend_->Write(pcm, bytes, error);
}

bool ApeFileWriter::Complete(const std::vector<uint8_t>& tag, std::string* error) {
  bool tagWritten = false;
  if (!backend_->Finish(tag, &tagWritten, error)) return false;
  backend_.reset();
  if (!tagWritten && !tag.empty()) {
    std::FILE* file = std::fopen(output_.WritePath().c_str(), "ab");
    const bool ok = file != nullptr && std::fwrite(tag.data(), 1, tag.size(), file) == tag.size();
    const bool closed = file != nullptr && std::fclose(file) == 0;
    if (!ok || !closed) {
      *error = output_.FailureText(
          errno, "cannot add the tag to " + output_.ShownPath() + ": " + std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool ApeFileWriter::Commit(std::string* error) { return output_.Commit(error); }

bool ApeFileWriter::Finish(const std::vector<uint8_t>& tag, std::string* error) {
  return Complete(tag, error) && Commit(error);
}

}  // namespace apehost
