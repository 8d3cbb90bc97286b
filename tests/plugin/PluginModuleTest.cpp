// The built module as a host meets it: loaded at run time into a process that
// already holds the framework, it exports exactly three names and registers
// its records with that same framework.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "framework/Framework.h"
#include "plugin/PluginExports.h"
#include "tests/support/TempDir.h"

namespace {

TEST(PluginModule, ExportsExactlyThreeNames) {
  const std::string command = "nm -D --defined-only '" APE_PLUGIN_MODULE "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    char address[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(names, (std::set<std::string>{"FillWaveFormatEx", "FillWaveHeader", "plugin_open"}));
}

TEST(PluginModule, RegistersWithTheHostsFramework) {
  hostfw::ClearRegistry();
  void* module = dlopen(APE_PLUGIN_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto open = reinterpret_cast<PluginOpenFunction>(dlsym(module, "plugin_open"));
  ASSERT_NE(open, nullptr);
  PluginCallback callback = nullptr;
  EXPECT_EQ(open(&callback), 0);
  ASSERT_NE(callback, nullptr);
  EXPECT_EQ(callback(), 0);

  const hostfw::AVCodec* decoder = hostfw::avcodec_find_decoder(0xA0415045u);
  ASSERT_NE(decoder, nullptr);
  EXPECT_STREQ(decoder->name, "ape_audio");
  const hostfw::AVCodec* encoder = hostfw::avcodec_find_encoder(0xA0415045u);
  ASSERT_NE(encoder, nullptr);
  EXPECT_STREQ(encoder->name, "ape");
  ASSERT_NE(hostfw::av_find_input_format("APE"), nullptr);
  EXPECT_STREQ(hostfw::av_find_input_format("APE")->long_name, "APE format");
  ASSERT_NE(hostfw::av_find_input_format("CUE"), nullptr);
  EXPECT_STREQ(hostfw::av_find_input_format("CUE")->long_name, "CUE format");
  const hostfw::AVOutputFormat* output = hostfw::av_find_output_format("ape");
  ASSERT_NE(output, nullptr);
  EXPECT_STREQ(output->mime_type, "audio/x-mpeg");
  EXPECT_STREQ(output->extensions, "ape");
  EXPECT_EQ(output->audio_codec, 0xA0415045u);

  // The exported helpers are the library's own.
  auto fill = reinterpret_cast<decltype(&FillWaveFormatEx)>(dlsym(module, "FillWaveFormatEx"));
  ASSERT_NE(fill, nullptr);
  ape::WAVEFORMATEX format{};
  EXPECT_EQ(fill(&format, 44100, 16, 2), 0);
  EXPECT_EQ(format.nBlockAlign, 4);
  EXPECT_EQ(format.nAvgBytesPerSec, 176400u);
  auto header = reinterpret_cast<decltype(&FillWaveHeader)>(dlsym(module, "FillWaveHeader"));
  ASSERT_NE(header, nullptr);
  uint8_t bytes[44] = {};
  EXPECT_EQ(header(bytes, 1000, &format, 24), 0);
  EXPECT_EQ(bytes[4] | bytes[5] << 8, 1060);
  EXPECT_EQ(bytes[40] | bytes[41] << 8, 1000);

  // The records live in the module, which stays loaded as a host keeps it.
  hostfw::ClearRegistry();
}

// Decoder threads park in the module for the next decode; unloading it under
// them would leave them to wake in unmapped code. So a host's dlclose leaves
// it loaded.
TEST(PluginModule, StaysLoadedAfterTheHostClosesIt) {
  void* module = dlopen(APE_PLUGIN_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  ASSERT_EQ(dlclose(module), 0);
  void* again = dlopen(APE_PLUGIN_MODULE, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr) << "the module was unloaded";
  if (again != nullptr) dlclose(again);
}

#ifdef APE_HAVE_COMPRESSOR
// The module finds the compressor library by itself (in the build tree through
// its run path) and the library writes an APE file.
TEST(PluginModule, WritesAnApeFileThroughTheCompressor) {
  void* module = dlopen(APE_PLUGIN_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto open = reinterpret_cast<PluginOpenFunction>(dlsym(module, "plugin_open"));
  ASSERT_EQ(open(nullptr), 0);
  const hostfw::AVOutputFormat* format = hostfw::av_find_output_format("ape");
  ASSERT_NE(format, nullptr);

  ape::test::TempDir dir;
  const std::string path = dir.File("out.ape");
  hostfw::AVFormatContext* context = nullptr;
  ASSERT_EQ(hostfw::av_alloc_output_context(&context, format, path.c_str()), 0);
  hostfw::AVStream* stream = hostfw::av_new_stream(context, 0);
  stream->codec->channels = 2;
  stream->codec->sample_rate = 44100;
  ASSERT_EQ(hostfw::av_write_header(context), 0);
  std::vector<uint8_t> pcm(44100 * 4);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  hostfw::AVPacket packet;
  hostfw::av_init_packet(&packet);
  packet.data = pcm.data();
  packet.size = static_cast<int>(pcm.size());
  EXPECT_EQ(hostfw::av_write_frame(context, &packet), 0);
  EXPECT_EQ(hostfw::av_write_trailer(context), 0);
  hostfw::avformat_free_context(&context);

  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  char magic[4] = {};
  EXPECT_EQ(std::fread(magic, 1, 4, file), 4u);
  std::fclose(file);
  EXPECT_EQ(std::string(magic, 4), "MAC ");
  hostfw::ClearRegistry();
}
#endif

}  // namespace
