// What every apehost command shares: the global options, the plugin module
// (found, loaded once and opened, its records registered with the framework)
// and the reporting of errors on standard error.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace apehost {

class HostContext {
 public:
  HostContext() = default;
  ~HostContext() = default;
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;

  // --plugin; empty: DefaultPluginPath().
  std::string pluginPath;
  // --cpu; empty: no limit.
  std::string cpuLevel;

  // The module installed with the program (<prefix>/<libdir>/apeplayer), or
  // the build tree's module when the program runs from the build tree.
  static std::string DefaultPluginPath();
  std::string PluginPath() const;

  // Loads the module and calls its plugin_open, once per process. False after
  // a message on standard error.
  bool LoadPlugin();

  // True when --plugin was given: it must then load, whatever the command.
  bool pluginNamed = false;

  // "apehost: error: <message>" on standard error, each path registered
  // with ShowPathAs written as its shown name.
  static void Error(const std::string& message);
  // A path of our own standing for what the user named ("standard input"
  // for a copy of it). Set before any thread starts.
  static void ShowPathAs(const std::string& path, const std::string& shown);
  static std::string Shown(std::string text);
};

}  // namespace apehost
