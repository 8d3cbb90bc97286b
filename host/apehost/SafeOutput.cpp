// Temporary files beside their destinations, a registry of the ones in
// flight for the signal handler, and the wording of write failures.
#include "host/apehost/SafeOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace apehost {

namespace {

// Enough for every track of a split on its most threads, with room to spare.
constexpr int kSlots = 320;
constexpr int kFree = 0, kFilling = 1, kLive = 2;

// The handler reads only these: paths formatted before they are published.
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
Slot g_slots[kSlots];
// Creations under way; the handler waits a moment for them so that a file
// made by another thread just then is not missed.
std::atomic<int> g_creating{0};
std::atomic<bool> g_dying{false};
std::atomic<int> g_umask{-1};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void RemoveTemporariesAndExit(int signal) {
  g_dying.store(true);
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // The creation may be this very thread's, interrupted: bounded wait.
  while (g_creating.load() > 0) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > 200000000L)
      break;
  }
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kLive) unlink(slot.path);
  }
  _exit(128 + signal);
}

int Claim(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].state.store(kLive, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void Release(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree, std::memory_order_release);
}

mode_t CurrentUmask() {
  const int known = g_umask.load();
  if (known >= 0) return static_cast<mode_t>(known);
  // Reading it through umask() would change it for other threads a moment.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtol(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a link (a chain of them, up to hops long) points.
std::string FollowLinks(std::string path, int hops = 40) {
  for (; hops > 0; --hops) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return path;
    target[n] = 0;
    const std::string folder = FolderOf(path);
    path = target[0] == '/' || folder.empty() ? std::string(target) : folder + "/" + target;
  }
  return path;
}

// /dev/stdout and its kin name an open descriptor, whatever it leads to:
// such a name is written through, never replaced.
bool NamesADescriptor(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    if (path.rfind("/proc/", 0) == 0 || path.rfind("/dev/fd/", 0) == 0) return true;
    const std::string next = FollowLinks(path, 1);
    if (next == path) return false;
    path = next;
  }
  return false;
}

std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
               (static_cast<uint64_t>(now.tv_sec) << 20) ^ (counter++ * 0x9E3779B97F4A7C15ull);
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 29;
    suffix.push_back(kChars[x % 62]);
  }
  return suffix;
}

bool IsSpaceError(int e) { return e == ENOSPC || e == EFBIG || e == EDQUOT; }

}  // namespace

void InstallOutputSignalHandlers() {
  const mode_t mask = umask(0);
  umask(mask);
  g_umask.store(static_cast<int>(mask));
  struct sigaction action {};
  action.sa_handler = RemoveTemporariesAndExit;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    // A signal ignored by whoever started us stays ignored.
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
}

std::string WriteFailureText(const std::string& path, int e) {
  const std::string head = "cannot write " + path + ": ";
  switch (e) {
    case ENOSPC:
      return head + "no space left on device";
    case EFBIG:
      return head + "no space left for it (the file-size limit is reached)";
    case EDQUOT:
      return head + "the disk quota is used up";
    default:
      return head + std::strerror(e);
  }
}

SafeOutput::~SafeOutput() { Abort(); }

bool SafeOutput::WouldReplace(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || NamesADescriptor(path)) return false;
  return S_ISREG(info.st_mode) || S_ISDIR(info.st_mode);
}

bool SafeOutput::Begin(const std::string& path, std::string* error) {
  Abort();
  shownPath_ = path;
  target_.clear();
  writePath_.clear();
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      *error = path + " is a folder";
      return false;
    }
    if (!S_ISREG(info.st_mode) || NamesADescriptor(path)) {
      writePath_ = path;  // a device, a FIFO, a descriptor: written through
      return true;
    }
    struct stat link {};
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char resolved[PATH_MAX];
      if (realpath(path.c_str(), resolved) == nullptr) {
        // Nothing we can name to rename over (a descriptor's magic link).
        writePath_ = path;
        return true;
      }
      target_ = resolved;
    } else {
      target_ = path;
    }
  } else if (errno == ENOENT) {
    target_ = FollowLinks(path);
  } else {
    *error = WriteFailureText(path, errno);
    return false;
  }

  const std::string folder = FolderOf(target_);
  // A name of 255 bytes must still leave room for the dot and the suffix.
  const std::string name = NameOf(target_).substr(0, 200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = (folder.empty()  ? ""
                                   : folder == "/" ? "/"
                                                   : folder + "/") +
                                  "." + name + "." + RandomSuffix();
    g_creating.fetch_add(1);
    if (g_dying.load()) {
      g_creating.fetch_sub(1);
      *error = "interrupted";
      return false;
    }
    const int slot = Claim(candidate);
    if (slot < 0) {
      g_creating.fetch_sub(1);
      *error = "cannot write " + path + ": too many files open at once";
      return false;
    }
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int failure = errno;
    g_creating.fetch_sub(1);
    if (fd >= 0) {
      close(fd);
      slot_ = slot;
      temporary_ = candidate;
      writePath_ = candidate;
      return true;
    }
    Release(slot);
    if (failure != EEXIST) {
      *error = failure == ENOENT ? "cannot write " + path + ": its folder does not exist"
                                 : WriteFailureText(path, failure);
      return false;
    }
  }
  *error = "cannot write " + path + ": no free temporary name beside it";
  return false;
}

bool SafeOutput::Commit(std::string* error) {
  if (temporary_.empty()) return true;
  // The replaced file's mode where there is one; else what a new file gets.
  struct stat old {};
  const mode_t mode =
      stat(target_.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~CurrentUmask());
  chmod(temporary_.c_str(), mode);
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int failure = errno;
    *error = "cannot move the finished file to " + shownPath_ + ": " + std::strerror(failure);
    Abort();
    return false;
  }
  // Released only after the rename: the handler's unlink of the old name
  // then finds nothing.
  Release(slot_);
  slot_ = -1;
  temporary_.clear();
  return true;
}

void SafeOutput::Abort() {
  if (!temporary_.empty()) unlink(temporary_.c_str());
  Release(slot_);
  slot_ = -1;
  temporary_.clear();
}

std::string SafeOutput::FailureText(int e, const std::string& otherwise) const {
  if (IsSpaceError(e)) return WriteFailureText(shownPath_, e);
  // Libraries that only say "write failed": look at the disk and the limit.
  const std::string where = writePath_.empty() ? shownPath_ : writePath_;
  struct statvfs disk {};
  const std::string folder = FolderOf(where);
  if (statvfs(folder.empty() ? "." : folder.c_str(), &disk) == 0) {
    const auto free = geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    if (free == 0) return WriteFailureText(shownPath_, ENOSPC);
  }
  struct rlimit limit {};
  struct stat info {};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      stat(where.c_str(), &info) == 0 && static_cast<rlim_t>(info.st_size) >= limit.rlim_cur)
    return WriteFailureText(shownPath_, EFBIG);
  if (!otherwise.empty()) return otherwise;
  return WriteFailureText(shownPath_, e != 0 ? e : EIO);
}

}  // namespace apehost
