// The charset helpers live with the cue reader; the host names them as its own.
#pragma once

#include "cue/TextCharset.h"

namespace apehost {

using ape::cue::CleanText;
using ape::cue::GuessCommonCharset;
using ape::cue::IsValidUtf8;
using ape::cue::TagTextToUtf8;
using ape::cue::TextToUtf8;

}  // namespace apehost
