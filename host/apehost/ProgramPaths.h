// Where the running program lies, for finding the modules installed or built
// beside it.
#pragma once

#include <string>

namespace apehost {

// The folder of the running executable; empty when it cannot be told.
std::string ExecutableDir();
// The path with its links resolved; the path itself when it cannot be.
std::string RealPath(const std::string& path);
// Why the loader could not open path (dlerror after a failed dlopen), without
// the path it starts with, which the caller says once.
std::string LoaderReason(const std::string& path);

}  // namespace apehost
