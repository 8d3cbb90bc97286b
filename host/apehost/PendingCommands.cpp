// Stand-ins for the commands that are not built yet: each says so and fails.
// A command file that registers the same name replaces its stand-in. `demo`
// lists the plugin's formats until the demonstration itself exists.
#include <cstdio>

#include "host/apehost/Commands.h"
#include "host/apehost/HostContext.h"

namespace apehost {

namespace {

CommandRunner AddPending(CLI::App& app, const char* name, const char* description) {
  CLI::App* sub = app.add_subcommand(name, description);
  sub->fallthrough(false)->allow_extras();
  return [name] {
    HostContext::Error(std::string(name) + " is not yet available in this build");
    return 1;
  };
}

CommandRunner AddInfo(CLI::App& app, HostContext&) {
  return AddPending(app, "info", "Show the stream facts and tags of an APE file");
}
CommandRunner AddDecode(CLI::App& app, HostContext&) {
  return AddPending(app, "decode", "Decode an APE file or cue track to WAV, FLAC or raw PCM");
}
CommandRunner AddEncode(CLI::App& app, HostContext&) {
  return AddPending(app, "encode", "Encode PCM audio to an APE file");
}
CommandRunner AddSplit(CLI::App& app, HostContext&) {
  return AddPending(app, "split", "Split a cue image into one file per track");
}
CommandRunner AddVerify(CLI::App& app, HostContext&) {
  return AddPending(app, "verify", "Decode APE files and check every frame");
}
CommandRunner AddDemo(CLI::App& app, HostContext& host) {
  app.add_subcommand("demo", "Show what apehost can do");
  return [&host] { return ListFormats(host); };
}

}  // namespace

const CommandRegistration kPendingInfo{"info", 20, AddInfo, true};
const CommandRegistration kPendingDecode{"decode", 30, AddDecode, true};
const CommandRegistration kPendingEncode{"encode", 40, AddEncode, true};
const CommandRegistration kPendingSplit{"split", 50, AddSplit, true};
const CommandRegistration kPendingVerify{"verify", 60, AddVerify, true};
const CommandRegistration kPendingDemo{"demo", 70, AddDemo, true};

}  // namespace apehost
