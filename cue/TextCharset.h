// Text from cue sheets and old tags reaches us as bytes in whatever code page
// the ripper used. Valid UTF-8 is taken as is; anything else is guessed with
// uchardet and converted with iconv, unless the user names the charset.
#pragma once

#include <string>
#include <vector>

namespace ape::cue {

bool IsValidUtf8(const std::string& bytes);

// Whole-text conversion (a cue sheet). A UTF-8 byte order mark is dropped;
// UTF-16 with a byte order mark is converted. charset: "" to guess.
// detected receives the charset used ("UTF-8" when nothing was converted).
// On an unknown charset name returns false with error set.
bool TextToUtf8(const std::string& bytes, const std::string& charset, std::string* out,
                std::string* detected, std::string* error);

// Tag text as the decoder library hands it out: UTF-8 in which bytes that were
// not valid in the system code page are carried as U+DC80..U+DCFF. Those are
// turned back into their bytes and the bytes decoded like cue text.
std::string TagTextToUtf8(const std::string& text, const std::string& charset);

// The charset of several texts guessed together (more text, a better guess),
// escapes as TagTextToUtf8 reads them; "" when every text is UTF-8 already.
std::string GuessCommonCharset(const std::vector<std::string>& texts);

// Text as valid UTF-8: converted as TagTextToUtf8 guesses when it is not, and
// whatever stays undecodable becomes U+FFFD.
std::string CleanText(const std::string& text);

}  // namespace ape::cue
