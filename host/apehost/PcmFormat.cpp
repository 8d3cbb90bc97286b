// Container names and extensions.
#include "host/apehost/PcmFormat.h"

#include <cctype>

namespace apehost {

namespace {

struct Kind {
  Container kind;
  const char* name;
  const char* extension;
  bool coded;
  bool lossy;
};

// Row order is the order ContainerNames lists them in, and the first row doubles as the fallback
// of Of, so WAV has to stay on top. Extensions need not be unique: alac and m4a both give m4a.
constexpr Kind kKinds[] = {
    {Container::Wav, "wav", "wav", false, false},
    {Container::Flac, "flac", "flac", false, false},
    {Container::Aiff, "aiff", "aiff", false, false},
    {Container::W64, "w64", "w64", false, false},
    {Container::Raw, "raw", "raw", false, false},
    {Container::Opus, "opus", "opus", true, true},
    {Container::Mp3, "mp3", "mp3", true, true},
    {Container::M4a, "m4a", "m4a", true, true},
    {Container::Ogg, "ogg", "ogg", true, true},
    {Container::Alac, "alac", "m4a", true, false},
    {Container::Wv, "wv", "wv", true, false},
};

// A container without a row would pass for WAV, uncoded and lossless, without an error; a new
// Container value therefore needs its row in kKinds.
const Kind& Of(Container kind) {
  for (const Kind& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds[0];
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, and bytes of UTF-8 text can be negative as plain
  // char, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<Container> ContainerNamed(std::string_view name) {
  const std::string lower = Lower(name);
  for (const Kind& k : kKinds) {
    if (lower == k.name) return k.kind;
  }
  return std::nullopt;
}

std::optional<Container> ContainerForPath(const std::string& path) {
  if (path == "-") return Container::Wav;
  const auto dot = path.find_last_of('.');
  const auto slash = path.find_last_of('/');
  // A dot before the last slash belongs to a directory: in "a.b/song" the dot is at 1 and the
  // slash at 3, so there is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  const std::string ext = Lower(std::string_view(path).substr(dot + 1));
  // Extensions have aliases (wave, aif, pcm, oga) that ContainerNamed, which matches the table's
  // names alone, does not take.
  if (ext == "wav" || ext == "wave") return Container::Wav;
  if (ext == "flac") return Container::Flac;
  if (ext == "aiff" || ext == "aif") return Container::Aiff;
  if (ext == "w64") return Container::W64;
  if (ext == "raw" || ext == "pcm") return Container::Raw;
  if (ext == "opus") return Container::Opus;
  if (ext == "mp3") return Container::Mp3;
  if (ext == "ogg" || ext == "oga") return Container::Ogg;
  if (ext == "wv") return Container::Wv;
  // The usual holder of AAC; ALAC is asked for by name.
  if (ext == "m4a") return Container::M4a;
  return std::nullopt;
}

const char* ContainerName(Container kind) { return Of(kind).name; }
const char* ContainerExtension(Container kind) { return Of(kind).extension; }
bool IsCoded(Container kind) { return Of(kind).coded; }
bool IsLossy(Container kind) { return Of(kind).lossy; }

std::string ContainerNames() {
  std::string out;
  for (const Kind& k : kKinds) out += (out.empty() ? "" : ", ") + std::string(k.name);
  return out;
}

const char* const kEncoderName = "apehost " APE_VERSION;

}  // namespace apehost
