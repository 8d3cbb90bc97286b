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
#include "host/apehost/MediaModule.h"
#include "host/apehost/SafeOutput.h"
#include "host/apehost/TextCharset.h"

namespace apehost {

namespace {

// Shared by the traits, the head size and the encoder options, which must all describe the same
// version.
constexpr int32_t kStreamVersion = 3990;

}  // namespace

// All three conditions must hold for the plugin. A negative thread count means none was asked for:
// 16-bit audio at kPluginLevel goes to the plugin with -1, but to the compressor with 0.
ApeRoute RouteFor(const PcmSpec& spec, int level, int threads) {
  return spec.bitsPerSample == 16 && level == kPluginLevel && threads < 0 ? ApeRoute::PluginFormat
                                                                          : ApeRoute::Compressor;
}

const char* RouteName(ApeRoute route) {
  return route == ApeRoute::PluginFormat ? "the plugin's \"ape\" output format"
                                         : "the compressor library";
}

// ---------------------------------------------------------------------------

namespace {

// Open must have succeeded before Write or Finish, as both use encoder_ without a check.
class CompressorBackend final : public ApeFileWriter::Backend {
 public:
  using Backend::Backend;
  bool Open(const std::string& path, const PcmSpec& spec, int level, int threads,
            int64_t expectedBlocks, std::string* error) {
    ape::enc::EncodeOptions options;
    options.version = kStreamVersion;
    options.level = level;
    // Negative means no choice was made, which is passed on as 0.
    options.threads = threads < 0 ? 0 : threads;
    ape::enc::EncoderTraits traits;
    // Done before the sink is created, so an unsupported level fails without touching the file.
    // The traits also supply the frame length needed below.
    ape::ErrorCode rc = ape::enc::MakeTraits(options.version, options.level, 0, &traits);
    if (rc != ape::ErrorCode::Ok) {
      *error = "compression level " + std::to_string(level) + " is not supported";
      return false;
    }
    // Stays 0 when the length is not known in advance.
    int32_t frames = 0;
    if (expectedBlocks > 0) {
      // Rounds up, so a partial last frame counts: at 1000 blocks per frame, 2500 blocks give 3499
      // / 1000 = 3 frames, and 3000 also give 3. The cap is applied in 64 bits, before the
      // narrowing cast could lose anything.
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
    // The encoder gets a plain pointer; sink_ keeps ownership.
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
    // Saved at once, because building the message can allocate and change errno.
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
    // The tag goes through the encoder as the end of the stream, so tagWritten is true on this
    // route even for an empty tag, and Complete appends nothing.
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

// Returns null on failure, with error filled in by the step that failed. The partly built writer
// is then destroyed, which runs the same cleanup as for a finished one. Begin has to come first,
// since WritePath is read from its result.
std::unique_ptr<ApeFileWriter> ApeFileWriter::Open(const std::string& path, const PcmSpec& spec,
                                                   int level, int threads, int64_t expectedBlocks,
                                                   std::string* error) {
  std::unique_ptr<ApeFileWriter> writer(new ApeFileWriter());
  writer->route_ = RouteFor(spec, level, threads);
  if (!writer->output_.Begin(path, error)) return nullptr;
  const std::string& target = writer->output_.WritePath();
  if (writer->route_ == ApeRoute::PluginFormat) {
    // The plugin's format is reached through the framework, in the media module.
    MediaApi* media = Media(error);
    if (media == nullptr) return nullptr;
    writer->backend_ = media->OpenPluginApeBackend(writer->output_, target, spec, error);
    if (!writer->backend_) return nullptr;
  } else {
    auto backend = std::make_unique<CompressorBackend>(writer->output_);
    // Called on the concrete type before the move into backend_. If it fails, the local backend
    // and its sink are destroyed before the writer and its output_.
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
  // An empty piece succeeds without reaching the backend, so pcm may be null here.
  if (bytes == 0) return true;
  return backend_->Write(pcm, bytes, error);
}

// Ends the stream and makes sure the tag is in the file, but leaves the file at WritePath. After
// success backend_ is null, so neither Write with data nor a second Complete may follow.
bool ApeFileWriter::Complete(const std::vector<uint8_t>& tag, std::string* error) {
  bool tagWritten = false;
  if (!backend_->Finish(tag, &tagWritten, error)) return false;
  // Destroying the backend lets go of the file before it is reopened below, so the appended tag
  // lands after everything the backend wrote.
  backend_.reset();
  // Reached when a backend reports that it left the tag out; an empty tag needs no reopening.
  if (!tagWritten && !tag.empty()) {
    std::FILE* file = std::fopen(output_.WritePath().c_str(), "ab");
    const bool ok = file != nullptr && std::fwrite(tag.data(), 1, tag.size(), file) == tag.size();
    // Evaluated even after a short write, so an opened file is closed on every path. Buffered
    // bytes may only reach the disk in fclose, so a full disk can first show up here.
    const bool closed = file != nullptr && std::fclose(file) == 0;
    if (!ok || !closed) {
      *error = output_.FailureText(
          errno, "cannot add the tag to " + output_.ShownPath() + ": " + std::strerror(errno));
      return false;
    }
  }
  return true;
}

// Does not check that Complete succeeded; a caller using the two steps separately must do so.
bool ApeFileWriter::Commit(std::string* error) { return output_.Commit(error); }

// A failed Complete skips Commit, so an incomplete file is not committed.
bool ApeFileWriter::Finish(const std::vector<uint8_t>& tag, std::string* error) {
  return Complete(tag, error) && Commit(error);
}

}  // namespace apehost
