// The output options the commands that write audio share (decode, split):
// --format with every container we write, and how the coded ones are
// encoded (--flac-level, --bitrate, --quality).
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "host/apehost/PcmFormat.h"

namespace apehost {

struct OutputOptions {
  std::string format;  // as given; empty: the command's default
  EncodeSettings encode;
  // The container --format names; none when it was not given.
  std::optional<Container> Kind() const;
};

// Adds --format (formatHelp says what happens without it; raw: whether bare
// PCM is offered) and the encoder options.
void AddOutputOptions(CLI::App* sub, OutputOptions* options, const std::string& formatHelp,
                      bool raw);

// " as opus, a lossy format" for a lossy container, else empty: what the
// commands add to the line that reports what they wrote.
std::string LossyNote(Container kind);

}  // namespace apehost
