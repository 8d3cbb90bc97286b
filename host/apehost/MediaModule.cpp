// Finding and loading the media module (MediaModule.h), once per process and
// from any thread.
#include "host/apehost/MediaModule.h"

#include <dlfcn.h>

#include <mutex>

#include "host/apehost/ProgramPaths.h"

namespace apehost {

namespace {

// Loads the media module on first demand and keeps the outcome in one shared state guarded by its
// lock. Media makes a single attempt and remembers the interface or the failure text, and
// RequireMedia turns a failure into an exception. A log level set before loading is kept and
// applied once the module is there.
struct Loaded {
  std::mutex lock;
  bool tried = false;
  MediaApi* api = nullptr;
  std::string failure;
  std::optional<MediaLog> log;
};

Loaded& State() {
  static Loaded loaded;
  return loaded;
}

void Load(Loaded& state) {
  const std::string path = MediaModulePath();
  // RTLD_NOW makes unresolved symbols fail here, where the reason can be reported, instead of at a
  // later call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    state.failure = "cannot load apehost's media module " + path + ": " + LoaderReason(path);
    return;
  }
  using Open = MediaApi* (*)(int);
  auto open = reinterpret_cast<Open>(dlsym(module, "apehost_media_open"));
  state.api = open != nullptr ? open(kMediaApiVersion) : nullptr;
  if (state.api == nullptr) {
    state.failure = path + " is not the media module of this apehost";
    // Only a rejected module is closed; an accepted one stays loaded because api points into it.
    dlclose(module);
    return;
  }
  if (state.log) state.api->SetLog(*state.log);
}

}  // namespace

std::string MediaModulePath() {
  const std::string dir = ExecutableDir();
#ifdef APE_BUILD_MEDIA_PATH
  // A program of the build tree (apehost, the tests) takes the module built there.
  const std::string real = RealPath(dir);
  const std::string tree = APE_BUILD_TREE "/";
  // The slash ending tree keeps /work/build from matching /work/build2.
  if (real.compare(0, tree.size(), tree) == 0) return APE_BUILD_MEDIA_PATH;
#endif
  return dir + "/../" APE_PLUGIN_RELDIR "/" APE_MEDIA_MODULE_NAME;
}

MediaApi* Media(std::string* error) {
  Loaded& state = State();
  const std::lock_guard<std::mutex> hold(state.lock);
  if (!state.tried) {
    // Set before loading, so a failure is not retried and later callers get the same text.
    state.tried = true;
    Load(state);
  }
  if (state.api == nullptr && error != nullptr) *error = state.failure;
  return state.api;
}

MediaApi& RequireMedia() {
  std::string error;
  MediaApi* media = Media(&error);
  if (media == nullptr) throw MediaUnavailable(error);
  return *media;
}

// Does not load the module by itself.
void SetMediaLog(MediaLog level) {
  Loaded& state = State();
  const std::lock_guard<std::mutex> hold(state.lock);
  state.log = level;
  if (state.api != nullptr) state.api->SetLog(level);
}

}  // namespace apehost
