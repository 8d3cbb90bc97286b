// apehost: the command-line host of the APE plugin module. main parses the
// command line and runs the one command asked for; the commands register
// themselves (Commands.h) and do their work in their own files.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "decoder/container/CpuFeatures.h"
#include "host/apehost/Commands.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/SafeOutput.h"
#include "host/framework/Framework.h"

namespace {

constexpr int kUsageError = 2;

bool ApplyCpuLevel(const std::string& name) {
  if (name.empty()) return true;
  static const std::pair<const char*, ape::CpuLevel> kLevels[] = {
      {"scalar", ape::CpuLevel::Scalar},
      {"sse2", ape::CpuLevel::Sse2},
      {"ssse3", ape::CpuLevel::Ssse3},
      {"avx2", ape::CpuLevel::Avx2},
  };
  for (const auto& [text, level] : kLevels) {
    if (name == text) {
      ape::SetCpuLevelLimit(level);
      hostfw::SetModuleCpuLimit(static_cast<int>(level));
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: an interrupted run leaves no temporary files.
  apehost::InstallOutputSignalHandlers();
  apehost::HostContext host;
  CLI::App app{"APE lossless audio: inspect, decode, encode, split cue images and verify.",
               "apehost"};
  app.set_version_flag("--version", "apehost " APE_VERSION);
  app.footer(
      "Run 'apehost COMMAND --help' for a command's options and examples.\n\n"
      "Examples:\n"
      "  apehost demo                         # encode, play, convert and cut a sample\n"
      "  apehost info album.ape\n"
      "  apehost decode 'disc.cue|2' -o two.flac\n"
      "  apehost encode song.wav --verify\n"
      "  apehost split disc.cue -o tracks\n"
      "  apehost verify *.ape\n\n"
      "Exit status: 0 success, 1 failure, 2 usage error (3: damaged frames found).");
  app.add_option("--plugin", host.pluginPath, "Plugin module to load")
      ->type_name("PATH")
      ->default_str(apehost::HostContext::DefaultPluginPath());
  app.add_option("--cpu", host.cpuLevel, "Highest vector instruction set to use")
      ->type_name("LEVEL")
      ->check(CLI::IsMember({"scalar", "sse2", "ssse3", "avx2"}));
  app.fallthrough();

  std::vector<apehost::RegisteredCommand> commands = apehost::AddRegisteredCommands(app, host);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int shown = app.exit(e);
    return shown == 0 ? 0 : kUsageError;
  }
  if (!ApplyCpuLevel(host.cpuLevel)) return kUsageError;
  for (apehost::RegisteredCommand& command : commands) {
    if (command.subcommand->parsed()) return command.run();
  }
  std::fprintf(stderr, "apehost: a command is required; see apehost --help\n");
  return kUsageError;
}
