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
  const char* summary;
  CommandSetup setup;
};

// The static inside the function is built on the first call. Registration objects in other source
// files run their constructors in no fixed order before main, and a vector at namespace scope
// might not exist yet when the first of them pushes.
std::vector<Entry>& Table() {
  static std::vector<Entry> table;
  return table;
}

}  // namespace

CommandRegistration::CommandRegistration(const char* name, int order, const char* summary,
                                         CommandSetup setup) {
  Table().push_back({name, order, summary, setup});
}

namespace {

// Works on a copy, so the table keeps its registration order. Entries of equal order stay as they
// were registered, which between source files is not a fixed order.
std::vector<Entry> InOrder(std::vector<Entry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.order < b.order; });
  return entries;
}

}  // namespace

std::vector<RegisteredCommand> AddRegisteredCommands(CLI::App& app, HostContext& host,
                                                     const char* only) {
  std::vector<Entry> entries = Table();
  // A name that matches nothing leaves the list whole, so app then holds every name for
  // NearestCommand to compare.
  if (only != nullptr &&
      std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == only; })) {
    std::erase_if(entries, [&](const Entry& e) { return e.name != only; });
  }
  std::vector<RegisteredCommand> commands;
  for (const Entry& entry : InOrder(std::move(entries))) {
    CLI::App* sub = app.add_subcommand(entry.name, entry.summary);
    commands.push_back({sub, entry.setup(sub, host)});
  }
  return commands;
}

void AddCommandSummaries(CLI::App& app) {
  for (const Entry& entry : InOrder(Table())) app.add_subcommand(entry.name, entry.summary);
}

namespace {

// Edits (insert, delete, replace, swap two neighbours) from a to b.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Swapped neighbours cost one edit: "ifno" is 1 from "info", where two replacements would
      // make 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string NearestCommand(const CLI::App& app, const std::string& word) {
  std::string best;
  // One more than the largest distance accepted, as the test below is strict: up to 8 letters
  // allow 2 edits, 9 to 11 allow 3.
  size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
  // The empty filter asks CLI11 for all subcommands, not just those parsed.
  for (const CLI::App* sub : app.get_subcommands({})) {
    const std::string& name = sub->get_name();
    if (word.size() >= 2 && name.rfind(word, 0) == 0) return name;
    const size_t distance = EditDistance(word, name);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = name;
    }
  }
  return best;
}

}  // namespace apehost
