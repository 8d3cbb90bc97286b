// Finding and opening the plugin module. The module stays loaded for the
// life of the process: the framework keeps pointers to its records.
#include "host/apehost/HostContext.h"

#include <dlfcn.h>

#include <cstdio>

#include "host/apehost/ProgramPaths.h"
#include "plugin/PluginExports.h"

namespace apehost {

// A program run from the build directory gets the module path fixed at build time; anywhere else
// the module is found relative to the program's own directory.
std::string HostContext::DefaultPluginPath() {
  const std::string dir = ExecutableDir();
  if (!dir.empty() && RealPath(dir) == RealPath(APEHOST_BUILD_DIR)) return APE_BUILD_PLUGIN_PATH;
  return dir + "/../" APE_PLUGIN_RELDIR "/ape_plugin.so";
}

std::string HostContext::PluginPath() const {
  return pluginPath.empty() ? DefaultPluginPath() : pluginPath;
}

bool HostContext::LoadPlugin() {
  // Set only after plugin_open has succeeded, so the next call tries again after a failure and
  // returns at once after a success.
  static bool loaded = false;
  if (loaded) return true;
  const std::string path = PluginPath();
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    Error("cannot load the plugin module " + path + ": " + LoaderReason(path));
    return false;
  }
  void* symbol = dlsym(module, "plugin_open");
  if (symbol == nullptr) {
    Error(path + " is not a plugin module (it has no plugin_open)");
    dlclose(module);
    return false;
  }
  PluginOpenFunction open = reinterpret_cast<PluginOpenFunction>(symbol);
  PluginCallback callback = nullptr;
  if (open(&callback) != 0) {
    Error("the plugin module " + path + " failed to open");
    return false;
  }
  loaded = true;
  return true;
}

namespace {

std::vector<std::pair<std::string, std::string>>& Aliases() {
  // Built at first use, so it does not depend on the order in which other static objects are set
  // up.
  static std::vector<std::pair<std::string, std::string>> aliases;
  return aliases;
}

}  // namespace

void HostContext::ShowPathAs(const std::string& path, const std::string& shown) {
  // An empty path would match at every position, and the loop in Shown would never end.
  if (!path.empty()) Aliases().emplace_back(path, shown);
}

std::string HostContext::Shown(std::string text) {
  for (const auto& [path, shown] : Aliases()) {
    // The search resumes behind the inserted name, so a shown name that itself contains the path
    // is not replaced again.
    for (size_t at = text.find(path); at != std::string::npos;
         at = text.find(path, at + shown.size())) {
      text.replace(at, path.size(), shown);
    }
  }
  return text;
}

void HostContext::Error(const std::string& message) {
  std::fprintf(stderr, "apehost: error: %s\n", Shown(message).c_str());
}

}  // namespace apehost
