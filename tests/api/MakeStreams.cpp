// Writes the streams the install test decodes with the installed examples:
// NAME.ape and the PCM it must decode to, NAME.pcm, for a few formats, one
// written through libapecompress and one with damaged frames (its PCM is the
// C++ decoder's). Usage: api_make_streams DIR
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "include/apecompress.h"
#include "tests/api/StreamDamage.h"
#include "tests/current/DecoderTestSupport.h"

namespace {

bool Save(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ape::test;
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  struct Case {
    const char* name;
    ape::enc::PcmFormat format;
    int32_t version;
    int32_t level;
  };
  const Case cases[] = {{"v3930-16-2", {44100, 16, 2}, 3930, 1000},
                        {"v3960-8-2", {22050, 8, 2}, 3960, 3000},
                        {"v3990-24-1", {96000, 24, 1}, 3990, 5000}};
  for (const Case& c : cases) {
    const auto pcm = MakePcm(c.format, 30000, Content::Mixed, 11, 2000);
    if (!Save(dir + "/" + c.name + ".ape", Encode(c.format, pcm, c.version, c.level)) ||
        !Save(dir + "/" + c.name + ".pcm", pcm))
      return 1;
  }

  // Through the compressor library's C layer.
  const ape::enc::PcmFormat format{44100, 16, 2};
  const auto pcm = MakePcm(format, 25000, Content::Music, 5);
  int error = 0;
  ape_encoder* e =
      ape_encoder_open_file((dir + "/library.ape").c_str(), 44100, 16, 2, 2000, &error);
  if (e == nullptr || ape_encoder_write(e, pcm.data(), 25000) != APE_OK ||
      ape_encoder_finish(e) != APE_OK)
    return 1;
  ape_encoder_close(e);
  if (!Save(dir + "/library.pcm", pcm)) return 1;

  // Frames 2 and 5 of 1000 blocks damaged.
  const auto damaged = DamageFrames(Encode(format, pcm, 3990, 2000, 1000), {2, 5});
  OpenStream reference(damaged);
  if (!reference.decoder) return 1;
  const Decoded expected = DecodeAll(*reference.decoder);
  if (!Save(dir + "/damaged.ape", damaged) || !Save(dir + "/damaged.pcm", expected.pcm)) return 1;
  return 0;
}
