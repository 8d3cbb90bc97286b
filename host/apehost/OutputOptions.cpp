// The output options of decode and split (see OutputOptions.h).
#include "host/apehost/OutputOptions.h"

namespace apehost {

// A name no container has also gives none, so a caller can read an empty result as the option left
// out only after parsing through AddOutputOptions, whose validator turns such names away.
std::optional<Container> OutputOptions::Kind() const {
  if (format.empty()) return std::nullopt;
  return ContainerNamed(format);
}

// CLI11 keeps references to the fields of options and fills them while parsing, so options must
// outlive sub.
void AddOutputOptions(CLI::App* sub, OutputOptions* options, const std::string& formatHelp,
                      bool raw) {
  std::string lossless, lossy;
  for (const char* name :
       {"wav", "flac", "aiff", "w64", "raw", "alac", "wv", "opus", "mp3", "m4a", "ogg"}) {
    // The lookup is dereferenced unchecked: each name listed above needs a row in ContainerNamed's
    // table.
    const Container kind = *ContainerNamed(name);
    if (kind == Container::Raw && !raw) continue;
    std::string& list = IsLossy(kind) ? lossy : lossless;
    list += (list.empty() ? std::string() : std::string(", ")) + name;
  }
  sub->add_option("--format", options->format,
                  "Output format (lossless: " + lossless + "; lossy: " + lossy + "); " + formatHelp)
      ->type_name("NAME")
      ->check(CLI::Validator(
          [raw](std::string& name) -> std::string {
            // CLI11 takes an empty string as acceptance and any other text as the error. raw is
            // captured by value because the validator runs after this function has returned.
            const std::optional<Container> kind = ContainerNamed(name);
            if (kind && (raw || *kind != Container::Raw)) return {};
            return "unknown output format '" + name + "'";
          },
          "FORMAT"));
  sub->add_option("--flac-level", options->encode.flacLevel, "FLAC compression level")
      ->type_name("0..8")
      ->check(CLI::Range(0, 8));
  sub->add_option("--bitrate", options->encode.bitrate, "Bit rate of a lossy format")
      ->type_name("KBIT/S")
      ->check(CLI::Range(8, 512));
  sub->add_option("--quality", options->encode.quality,
                  "VBR quality of a lossy format, on its encoder's scale (mp3: 0 best..9, "
                  "ogg: -1..10)")
      ->type_name("Q")
      ->check(CLI::Range(-1.0, 10.0));
}

std::string LossyNote(Container kind) {
  return IsLossy(kind) ? std::string(" as ") + ContainerName(kind) + ", a lossy format" : "";
}

}  // namespace apehost
