// Writing an output so that a failed or interrupted run leaves nothing half
// done: the bytes go to a hidden temporary file beside the destination, which
// is renamed over it only when complete. Devices and FIFOs are written
// through (there is nothing to replace); a symbolic link keeps being a link
// and its target gets the new content. Every command that writes files uses
// this, whoever does the writing (FFmpeg's muxers, the compressor library,
// the plugin's output format).
#pragma once

#include <string>

namespace apehost {

// Once, early in main: SIGINT, SIGTERM, SIGHUP and SIGPIPE then remove every
// temporary file in flight and end the process with 128 + the signal, and
// SIGXFSZ is ignored so that a file-size limit comes back as a write error
// (EFBIG).
void InstallOutputSignalHandlers();

// "-" on the command line: standard input or output. A file of that name is
// reached as "./-".
inline bool IsStandardStream(const std::string& path) { return path == "-"; }

// False with "PATH already exists; add -y to overwrite it" when writing path
// would replace a file and overwrite is false, or with "PATH is a directory"
// when it names one (whatever overwrite says).
bool MayReplace(const std::string& path, bool overwrite, std::string* error);

// A file of the program's own in $TMPDIR (else /tmp), removed when destroyed
// and by the signal handler.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() { Remove(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // stem names the file's purpose ("stdin"). False with a message.
  bool Create(const std::string& stem, std::string* error);
  const std::string& Path() const { return path_; }
  void Remove();

 private:
  std::string path_;
  int slot_ = -1;
};

// What a reading command opens for "-": standard input itself when it is a
// regular file read from its start, else a copy of it in spool. False with a
// message when standard input is a terminal or cannot be read.
bool StandardInputPath(TemporaryFile* spool, std::string* path, std::string* error);

// "cannot write PATH: no space left on device"; the reason for any errno.
std::string WriteFailureText(const std::string& path, int errnoValue);

class SafeOutput {
 public:
  SafeOutput() = default;
  // Aborts unless committed.
  ~SafeOutput();
  SafeOutput(const SafeOutput&) = delete;
  SafeOutput& operator=(const SafeOutput&) = delete;

  // True when writing path would replace something that -y must allow: an
  // existing regular file (a link's target) or a folder. Devices and FIFOs
  // are only written to.
  static bool WouldReplace(const std::string& path);
  // True when path exists and is written to directly, not replaced: a
  // device, a FIFO, a name of a descriptor (/dev/stdout).
  static bool WritesThrough(const std::string& path);

  // Picks where the bytes for path go and, for a file, creates the temporary
  // one. "-" is standard output: the bytes go to a temporary file in $TMPDIR
  // for writers that must seek, and Commit copies them out. False with a
  // message naming path.
  bool Begin(const std::string& path, std::string* error);
  // What the writer opens: the temporary file, or path itself when written
  // through.
  const std::string& WritePath() const { return writePath_; }
  // The destination as the user named it, for messages.
  const std::string& ShownPath() const { return shownPath_; }
  // True when the writes go to a temporary file (a regular file results).
  bool ToTemporary() const { return !temporary_.empty(); }
  // True for standard output: its temporary copy is in $TMPDIR.
  bool ToStdout() const { return toStdout_; }

  // Moves the complete temporary file over the destination, keeping the
  // mode of the file it replaces. False with a message; the temporary file
  // is removed then.
  bool Commit(std::string* error);
  // Removes the temporary file; the destination stays as it was.
  void Abort();

  // The message for a failed write: errnoValue when it says what happened,
  // else what the disk and the file-size limit show (a full device, a file
  // at the limit), else otherwise (when not empty).
  std::string FailureText(int errnoValue, const std::string& otherwise = {}) const;

 private:
  std::string shownPath_;
  std::string target_;     // the file renamed over (a link's target)
  std::string temporary_;  // empty: written through, or done
  std::string writePath_;
  int slot_ = -1;
  bool toStdout_ = false;
};

}  // namespace apehost
