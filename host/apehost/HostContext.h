// What every apehost command shares: the global options, the plugin module
// (found, loaded once and opened, its records registered with the framework)
// and the reporting of errors on standard error.
#pragma once

#include <string>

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

  // "apehost: error: <message>" on standard error.
  static void Error(const std::string& message);
};

}  // namespace apehost
