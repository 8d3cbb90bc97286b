/*
 * Answers three questions about the running process through /proc, the file system and the
 * loader's last error, and falls back to a plain value where one has no answer.
 */
#include "host/apehost/ProgramPaths.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace apehost {

std::string ExecutableDir() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so one byte is kept back for it.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return {};
  path[n] = 0;
  std::string text = path;
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string LoaderReason(const std::string& path) {
  const char* text = dlerror();
  std::string reason = text != nullptr ? text : "";
  if (reason.rfind(path + ": ", 0) == 0) reason.erase(0, path.size() + 2);
  return reason.empty() ? std::string("unknown reason") : reason;
}

}  // namespace apehost
