// The commands of apehost. Each command lives in its own file and registers
// itself with a CommandRegistration at namespace scope, so that adding one
// means adding a file to CMakeLists.txt and nothing else:
//
//   namespace { apehost::CommandRunner AddInfoCommand(CLI::App*, apehost::HostContext&); }
//   const apehost::CommandRegistration kInfo{"info", 20, "Show ...", AddInfoCommand};
//
// The setup adds the options to the command's subcommand and returns what
// runs it once the command line is parsed; the runner answers the exit code.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace apehost {

class HostContext;

using CommandRunner = std::function<int()>;
using CommandSetup = CommandRunner (*)(CLI::App* command, HostContext& host);

class CommandRegistration {
 public:
  // order: position in --help; summary: its line there.
  CommandRegistration(const char* name, int order, const char* summary, CommandSetup setup);
};

struct RegisteredCommand {
  CLI::App* subcommand;
  CommandRunner run;
};

// Adds every registered command to app, in order, or only the one named
// `only` when there is one of that name (the options of all the others cost
// start-up a third of its instructions).
std::vector<RegisteredCommand> AddRegisteredCommands(CLI::App& app, HostContext& host,
                                                     const char* only = nullptr);

// Adds every registered command to app by its name and summary alone, with
// no options and nothing to run: what apehost's own help lists.
void AddCommandSummaries(CLI::App& app);

// The exit status of a usage error.
constexpr int kUsageError = 2;

// The registered command nearest to word (a prefix of one name, or at most a
// couple of letters off), or empty when none is near.
std::string NearestCommand(const CLI::App& app, const std::string& word);

// Prints the codecs and formats the plugin registered (kind, name, id, long
// name) on standard output. 0, or 1 after a message on standard error.
int ListFormats(HostContext& host);

}  // namespace apehost
