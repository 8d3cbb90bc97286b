// `apehost formats`: what the plugin module registers with the framework.
#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "decoder/container/CpuFeatures.h"
#include "decoder/current/FilterKernels.h"
#include "framework/Framework.h"
#include "host/apehost/Commands.h"
#include "host/apehost/HostContext.h"

namespace apehost {

namespace {

std::string Hex(hostfw::CodecID id) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08" PRIX32, id);
  return text;
}

const char* OrDash(const char* text) { return text != nullptr && *text != 0 ? text : "-"; }

// The kernel set of each library of the process that carries kernels: ours
// (the plugin module's copy follows the same limit), and the compressor
// library beside the module, asked directly.
int ListKernels(HostContext& host) {
  // Nothing is asked of the plugin module, so it is not loaded (nor FFmpeg with it).
  // The level of the table in use: below the limit where a level has no form of its own.
  std::printf("%-10s %s\n", "decoder", ape::CpuLevelName(ape::ActiveFilterKernels().level));
  const std::string library =
      (std::filesystem::path(host.PluginPath()).parent_path() / "libapecompress.so.1").string();
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  using Query = const char* (*)();
  auto query =
      handle != nullptr ? reinterpret_cast<Query>(dlsym(handle, "ape_encoder_cpu_level")) : nullptr;
  if (query == nullptr) {
    HostContext::Error("the compressor library " + library + " cannot be asked its kernels");
    return 1;
  }
  std::printf("%-10s %s\n", "compressor", query());
  return 0;
}

CommandRunner AddFormatsCommand(CLI::App* sub, HostContext& host) {
  sub->footer(
      "One line per record: its kind (decoder, encoder, input or output format), name,\n"
      "codec id and long name.\n\n"
      "Exit status: 0 success, 1 when the module cannot be loaded or registers nothing.\n\n"
      "With --kernels, the vector instruction set that the decoder and the compressor\n"
      "library use instead (at most what the processor has, and at most --cpu).\n\n"
      "Examples:\n"
      "  apehost formats\n"
      "  apehost formats --plugin ./build/plugin/ape_plugin.so\n"
      "  apehost --cpu scalar formats --kernels");
  auto kernels = std::make_shared<bool>(false);
  sub->add_flag("--kernels", *kernels, "List the kernels each library uses");
  return [&host, kernels] { return *kernels ? ListKernels(host) : ListFormats(host); };
}

}  // namespace

int ListFormats(HostContext& host) {
  if (!host.LoadPlugin()) return 1;
  const std::vector<hostfw::RegistryEntry> entries = hostfw::RegistryEntries();
  if (entries.empty()) {
    HostContext::Error("the plugin module " + host.PluginPath() + " registered nothing");
    return 1;
  }
  std::printf("%-8s %-10s %-10s %s\n", "kind", "name", "id", "long name");
  for (const hostfw::RegistryEntry& entry : entries) {
    std::string kind;
    const char* name = nullptr;
    const char* longName = nullptr;
    std::string id = "-";
    switch (entry.kind) {
      case hostfw::RecordKind::Codec: {
        const auto* codec = static_cast<const hostfw::AVCodec*>(entry.record);
        kind =
            codec->decode != nullptr ? (codec->encode != nullptr ? "codec" : "decoder") : "encoder";
        name = codec->name;
        longName = codec->long_name;
        id = Hex(codec->id);
        break;
      }
      case hostfw::RecordKind::InputFormat: {
        const auto* format = static_cast<const hostfw::AVInputFormat*>(entry.record);
        kind = "input";
        name = format->name;
        longName = format->long_name;
        break;
      }
      case hostfw::RecordKind::OutputFormat: {
        const auto* format = static_cast<const hostfw::AVOutputFormat*>(entry.record);
        kind = "output";
        name = format->name;
        longName = format->long_name;
        id = Hex(format->audio_codec);
        break;
      }
    }
    std::printf("%-8s %-10s %-10s %s\n", kind.c_str(), OrDash(name), id.c_str(), OrDash(longName));
  }
  return 0;
}

const CommandRegistration kFormats{
    "formats", 10, "List the codecs and formats the plugin module registers", AddFormatsCommand};

}  // namespace apehost
