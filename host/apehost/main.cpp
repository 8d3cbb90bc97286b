// apehost: the command-line host of the APE plugin module. main parses the
// command line and runs the one command asked for; the commands register
// themselves (Commands.h) and do their work in their own files.
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "decoder/container/CpuFeatures.h"
#include "host/apehost/Commands.h"
#include "host/apehost/HostContext.h"
#include "host/apehost/MediaModule.h"
#include "host/apehost/SafeOutput.h"

namespace {

using apehost::kUsageError;

// The limit for every library of the process: ours now, and through the
// environment the plugin module and the compressor library it loads.
bool ApplyCpuLevel(const std::string& name) {
  if (name.empty()) return true;
  ape::CpuLevel level = ape::kTopCpuLevel;
  if (!ape::ParseCpuLevel(name.c_str(), &level)) return false;
  ape::SetCpuLevelLimit(level);
  return setenv(ape::kCpuLimitVariable, name.c_str(), 1) == 0;
}

// The first word that is not a global option, where the command stands; null
// when an option the parser must judge comes first.
const char* CommandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--plugin" || word == "--cpu") {
      ++i;
    } else if (word.rfind("--plugin=", 0) == 0 || word.rfind("--cpu=", 0) == 0) {
      continue;
    } else {
      return word.empty() || word[0] == '-' ? nullptr : argv[i];
    }
  }
  return nullptr;
}

// Whether any argument is a word rather than an option or a global option's
// value: without one no command can be named.
bool AnyWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--plugin" || word == "--cpu") {
      ++i;
    } else if (word.empty() || word[0] != '-' || word == "--") {
      return true;
    }
  }
  return false;
}

int UsageError(const std::string& message, const std::string& command) {
  apehost::HostContext::Error(message);
  std::fprintf(stderr, "Run 'apehost %s--help' for the usage.\n",
               command.empty() ? "" : (command + " ").c_str());
  return kUsageError;
}

// `apehost help [COMMAND]`: the same text as `apehost COMMAND --help`.
int ShowHelp(CLI::App& app, const std::string& name) {
  if (name.empty()) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  for (CLI::App* command : app.get_subcommands({})) {
    if (command->get_name() == name) {
      std::fputs(command->help(app.get_name()).c_str(), stdout);
      return 0;
    }
  }
  const std::string near = apehost::NearestCommand(app, name);
  return UsageError(
      "no command \"" + name + "\"" + (near.empty() ? "" : ": did you mean \"" + near + "\"?"), "");
}

// Listed in --help like the others; main reads its word itself, since the
// parser would take a command's name for that command.
apehost::CommandRunner AddHelpCommand(CLI::App* sub, apehost::HostContext&) {
  sub->allow_extras();
  sub->footer("Examples:\n  apehost help\n  apehost help decode");
  CLI::App* app = sub->get_parent();
  return [app] { return ShowHelp(*app, ""); };
}

}  // namespace

const apehost::CommandRegistration kHelp{"help", 100, "Show the help of apehost or of one command",
                                         AddHelpCommand};

int main(int argc, char** argv) {
  // Before any thread starts: an interrupted run leaves no temporary files.
  apehost::InstallOutputSignalHandlers();
  apehost::HostContext host;
  CLI::App app{"APE lossless audio: inspect, decode, encode, split cue images and verify.",
               "apehost"};
  app.set_version_flag("--version", "apehost " APE_VERSION);
  app.footer(
      "Run 'apehost COMMAND --help' (or 'apehost help COMMAND') for a command's options\n"
      "and examples. '-' is standard input or output wherever a file is named (./- is a\n"
      "file of that name). Times are seconds (90, 1.5), mm:ss.xx, hh:mm:ss.xx or samples\n"
      "(44100s).\n\n"
      "Examples:\n"
      "  apehost demo                         # encode, play, convert and cut a sample\n"
      "  apehost info album.ape\n"
      "  apehost decode *.ape                 # each to NAME.wav beside it\n"
      "  apehost decode 'disc.cue|2' -o two.flac\n"
      "  apehost encode song.wav --verify\n"
      "  sox in.mp3 -t wav - | apehost encode - -o song.ape\n"
      "  apehost split disc.cue -o tracks\n"
      "  apehost verify *.ape\n\n"
      "Exit status: 0 success, 1 failure, 2 usage error (3: damaged frames or a truncated\n"
      "file found).");
  CLI::Option* plugin = app.add_option("--plugin", host.pluginPath, "Plugin module to load")
                            ->type_name("PATH")
                            ->default_str(apehost::HostContext::DefaultPluginPath());
  app.add_option("--cpu", host.cpuLevel, "Highest vector instruction set to use")
      ->type_name("LEVEL")
      ->check(CLI::IsMember({"scalar", "sse2", "avx2", "avx512"}));
  app.fallthrough();

  // A command's options are set up for it alone; the list of commands needs
  // their summaries alone; an unknown word is held against every command.
  const char* word = CommandWord(argc, argv);
  const char* const* next = argv;
  while (word != nullptr && *next != word) ++next;
  const bool helpWord = word != nullptr && std::string(word) == "help";
  std::vector<apehost::RegisteredCommand> commands;
  if ((word == nullptr && !AnyWord(argc, argv)) || (helpWord && next[1] == nullptr)) {
    apehost::AddCommandSummaries(app);
  } else {
    const char* topic = next[1] != nullptr && next[1][0] != '-' ? next[1] : nullptr;
    commands = apehost::AddRegisteredCommands(app, host, helpWord ? topic : word);
  }
  if (word != nullptr) {
    if (helpWord && (next[1] == nullptr || next[1][0] != '-')) {
      return ShowHelp(app, next[1] != nullptr ? next[1] : "");
    }
    bool known = false;
    for (const apehost::RegisteredCommand& command : commands)
      known = known || command.subcommand->get_name() == word;
    if (!known) {
      const std::string near = apehost::NearestCommand(app, word);
      return UsageError("unknown command \"" + std::string(word) + "\"" +
                            (near.empty() ? "" : ": did you mean \"" + near + "\"?"),
                        "");
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string command;
    for (const apehost::RegisteredCommand& registered : commands) {
      if (registered.subcommand->parsed()) command = registered.subcommand->get_name();
    }
    return UsageError(e.what(), command);
  }
  if (!ApplyCpuLevel(host.cpuLevel)) return kUsageError;
  // A module named on the command line must load, whether or not the
  // command needs one.
  host.pluginNamed = plugin->count() > 0;
  for (apehost::RegisteredCommand& command : commands) {
    if (!command.subcommand->parsed()) continue;
    if (host.pluginNamed && !host.LoadPlugin()) return 1;
    // Unwinding removes the temporary outputs; terminate would leave them.
    try {
      return command.run();
    } catch (const std::bad_alloc&) {
      apehost::HostContext::Error("out of memory");
      return 1;
    } catch (const apehost::MediaUnavailable& e) {
      apehost::HostContext::Error(e.what());
      return 1;
    }
  }
  return UsageError("a command is required", "");
}
