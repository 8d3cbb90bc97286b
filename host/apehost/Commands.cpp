// The command table of apehost, filled by the CommandRegistration objects of
// the command files before main runs.
#include "host/apehost/Commands.h"

#include <algorithm>
#include <string>
#include <vector>

namespace apehost {

namespace {

struct Entry {
  std::string name;
  int order;
  CommandSetup setup;
  bool provisional;
};

std::vector<Entry>& Table() {
  static std::vector<Entry> table;
  return table;
}

}  // namespace

CommandRegistration::CommandRegistration(const char* name, int order, CommandSetup setup,
                                         bool provisional) {
  std::vector<Entry>& table = Table();
  for (Entry& entry : table) {
    if (entry.name != name) continue;
    if (entry.provisional && !provisional) entry = {name, order, setup, provisional};
    return;
  }
  table.push_back({name, order, setup, provisional});
}

std::vector<RegisteredCommand> AddRegisteredCommands(CLI::App& app, HostContext& host) {
  std::vector<Entry> entries = Table();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.order < b.order; });
  std::vector<RegisteredCommand> commands;
  for (const Entry& entry : entries) {
    CommandRunner run = entry.setup(app, host);
    // The setup adds a subcommand of the registered name.
    for (CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == entry.name) commands.push_back({sub, std::move(run)});
    }
  }
  return commands;
}

}  // namespace apehost
