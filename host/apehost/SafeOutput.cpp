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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace apehost {

namespace {

// Enough for every track of a split on its most threads, with room to spare.
constexpr int kSlots = 320;
constexpr int kFree = 0, kFilling = 1, kLive = 2;

// The handler reads only these: paths formatted before they are published.
// Constant-initialised, so the 1.3 MB stay untouched zero pages until a slot
// is claimed: a constructor writing every slot cost start-up 320 page faults.
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX]{};
};
constinit Slot g_slots[kSlots];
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

std::string TemporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != 0 ? std::string(dir) : std::string("/tmp");
}

// Creates a new file "folder/.name.XXXXXX" (folder may be empty: here),
// registered for the signal handler. False with errno's reason in *failure.
bool CreateRegistered(const std::string& folder, const std::string& name, std::string* path,
                      int* slotOut, int* failure) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = (folder.empty()  ? ""
                                   : folder == "/" ? "/"
                                                   : folder + "/") +
                                  "." + name + "." + RandomSuffix();
    g_creating.fetch_add(1);
    if (g_dying.load()) {
      g_creating.fetch_sub(1);
      *failure = EINTR;
      return false;
    }
    const int slot = Claim(candidate);
    if (slot < 0) {
      g_creating.fetch_sub(1);
      *failure = EMFILE;
      return false;
    }
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int error = errno;
    g_creating.fetch_sub(1);
    if (fd >= 0) {
      close(fd);
      *slotOut = slot;
      *path = candidate;
      return true;
    }
    Release(slot);
    if (error != EEXIST) {
      *failure = error;
      return false;
    }
  }
  *failure = EEXIST;
  return false;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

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
  for (int signal : {SIGHUP, SIGPIPE}) sigaddset(&action.sa_mask, signal);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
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
  if (IsStandardStream(path) || stat(path.c_str(), &info) != 0 || NamesADescriptor(path))
    return false;
  return S_ISREG(info.st_mode) || S_ISDIR(info.st_mode);
}

bool SafeOutput::WritesThrough(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  return !S_ISREG(info.st_mode) || NamesADescriptor(path);
}

bool MayReplace(const std::string& path, bool overwrite, std::string* error) {
  struct stat info {};
  if (!IsStandardStream(path) && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = path + " is a directory";
    return false;
  }
  if (overwrite || !SafeOutput::WouldReplace(path)) return true;
  *error = path + " already exists; add -y to overwrite it";
  return false;
}

bool TemporaryFile::Create(const std::string& stem, std::string* error) {
  Remove();
  int failure = 0;
  if (CreateRegistered(TemporaryFolder(), "apehost-" + stem, &path_, &slot_, &failure)) return true;
  path_.clear();
  slot_ = -1;
  *error = "cannot make a temporary file in " + TemporaryFolder() + ": " + std::strerror(failure);
  return false;
}

void TemporaryFile::Remove() {
  if (!path_.empty()) unlink(path_.c_str());
  Release(slot_);
  slot_ = -1;
  path_.clear();
}

bool StandardInputPath(TemporaryFile* spool, std::string* path, std::string* error) {
  if (isatty(STDIN_FILENO) == 1) {
    *error = "standard input is a terminal; pipe the audio in, or name a file";
    return false;
  }
  struct stat info {};
  if (fstat(STDIN_FILENO, &info) != 0) {
    *error = "cannot read standard input: " + std::string(std::strerror(errno));
    return false;
  }
  // A file given with < is read where it is, as often as needed.
  if (S_ISREG(info.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
    *path = "/dev/stdin";
    return true;
  }
  if (!spool->Create("stdin", error)) return false;
  const int fd = open(spool->Path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = fd >= 0;
  bool readFailed = false;
  int failure = errno;
  std::vector<char> buffer(1 << 16);
  while (ok) {
    const ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      readFailed = n < 0;
      failure = errno;
      break;
    }
    ok = WriteAll(fd, buffer.data(), static_cast<size_t>(n));
    failure = errno;
  }
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    *error = readFailed
                 ? "cannot read standard input: " + std::string(std::strerror(failure))
                 : WriteFailureText(spool->Path(), failure) + " (the copy of standard input)";
    spool->Remove();
    return false;
  }
  *path = spool->Path();
  return true;
}

bool SafeOutput::Begin(const std::string& path, std::string* error) {
  Abort();
  shownPath_ = path;
  target_.clear();
  writePath_.clear();
  toStdout_ = false;
  if (IsStandardStream(path)) {
    shownPath_ = "standard output";
    int failure = 0;
    if (!CreateRegistered(TemporaryFolder(), "apehost-stdout", &temporary_, &slot_, &failure)) {
      *error =
          "cannot make a temporary file in " + TemporaryFolder() + ": " + std::strerror(failure);
      return false;
    }
    writePath_ = temporary_;
    toStdout_ = true;
    return true;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      *error = path + " is a directory";
      return false;
    }
    if (WritesThrough(path)) {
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

  // A name of 255 bytes must still leave room for the dot and the suffix.
  int failure = 0;
  if (CreateRegistered(FolderOf(target_), NameOf(target_).substr(0, 200), &temporary_, &slot_,
                       &failure)) {
    writePath_ = temporary_;
    return true;
  }
  temporary_.clear();
  slot_ = -1;
  switch (failure) {
    case EINTR:
      *error = "interrupted";
      break;
    case EMFILE:
      *error = "cannot write " + path + ": too many files open at once";
      break;
    case EEXIST:
      *error = "cannot write " + path + ": no free temporary name beside it";
      break;
    case ENOENT:
      *error = "cannot write " + path + ": its folder does not exist";
      break;
    default:
      *error = WriteFailureText(path, failure);
      break;
  }
  return false;
}

bool SafeOutput::Commit(std::string* error) {
  if (temporary_.empty()) return true;
  if (toStdout_) {
    const int fd = open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    int failure = errno;
    std::vector<char> buffer(1 << 16);
    while (ok) {
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        failure = errno;
        break;
      }
      ok = WriteAll(STDOUT_FILENO, buffer.data(), static_cast<size_t>(n));
      failure = errno;
    }
    if (fd >= 0) close(fd);
    Abort();
    if (!ok) *error = WriteFailureText("standard output", failure != 0 ? failure : EIO);
    return ok;
  }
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
  // Standard output fills no disk: its copy does, which is where to look.
  const std::string shown =
      toStdout_ && !writePath_.empty()
          ? shownPath_ + " (its temporary copy in " + FolderOf(writePath_) + ")"
          : shownPath_;
  if (IsSpaceError(e)) return WriteFailureText(shown, e);
  // Libraries that only say "write failed": look at the disk and the limit.
  const std::string where = writePath_.empty() ? shownPath_ : writePath_;
  struct statvfs disk {};
  const std::string folder = FolderOf(where);
  if (statvfs(folder.empty() ? "." : folder.c_str(), &disk) == 0) {
    const auto free = geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    if (free == 0) return WriteFailureText(shown, ENOSPC);
  }
  struct rlimit limit {};
  struct stat info {};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      stat(where.c_str(), &info) == 0 && static_cast<rlim_t>(info.st_size) >= limit.rlim_cur)
    return WriteFailureText(shown, EFBIG);
  if (!otherwise.empty()) return otherwise;
  return WriteFailureText(shownPath_, e != 0 ? e : EIO);
}

}  // namespace apehost
