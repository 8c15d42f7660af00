// Files a user names on a command line, written so that nothing the user has is lost: a run that is refused,
// stopped or fails truncates and removes nothing it did not make, and a file another program of ours writes is
// refused, not written over.
//
// - Nothing at the path: the file is made there (exclusively), so it can be watched as it grows; given up, it
//   is removed again, if it is still the one this made.
// - A regular file at the path: the new one is written beside it in the same folder (unnamed where the file
//   system allows) and takes the name by a rename only when it is finished; until then the old file stays
//   whole, whatever ends the run. Its permission bits (and owner, where allowed) go over to the new file; a
//   file the user may not write is refused, as the shell's ">" refuses it. Hard links to the old file keep
//   the old contents.
// - A regular file in a folder that takes no new file: written over from its start, only once writing begins.
// - Standard output ("-"), a FIFO, a character device: written as they are; never truncated or removed.
// Symbolic links are followed: the file they lead to is the one written or replaced, the link stays.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace ryx::files {

enum class Way {
  kNew,      // made at its name
  kReplace,  // written beside the file there, renamed over it when finished
  kInPlace,  // the file there written over from its start
  kStream,   // standard output, a FIFO or a device, as it is
};

// Where and how a path would be written; nothing is made or opened for writing.
struct Target {
  std::string name;  // the path as the user gave it, for messages ("-" is "standard output")
  std::string path;  // the file behind any symbolic links; "-" for standard output
  Way way = Way::kNew;
};
// False with a message ("cannot write NAME: ...") when the path cannot be written: a folder, a missing
// folder, no permission, another program of ours writing it.
bool Inspect(const std::string& path, Target* target, std::string* error);

// One file being written by the rule above.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // gives the file up unless it was committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  struct Options {
    // Written beside even where nothing is at the path, taking the name only when committed: a file that
    // is either whole or not there (pictures, texts).
    bool whole = false;
    // A file at the path is replaced when committed; without, the commit fails with errno EEXIST.
    bool replace = true;
    // Asked again and again while a FIFO has no reader (it should wait a little and say whether to go on);
    // without it opening a FIFO waits for a reader.
    std::function<bool()> keep_waiting;
  };
  // Opens `path` for writing; false with a message.
  bool Open(const std::string& path, const Options& options, std::string* error);
  bool Open(const std::string& path, std::string* error, const std::function<bool()>& keep_waiting = nullptr);
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  Way GetWay() const { return way_; }
  // "standard output" for "-", else the path as given.
  const std::string& Name() const { return name_; }
  // Whether the descriptor is a file of this run's own from offset 0 (it may seek, truncate and reserve
  // room): every way but kStream.
  bool OwnFile() const { return fd_ >= 0 && way_ != Way::kStream; }

  // Writing begins: a file written in place loses its old contents now. Write calls it.
  bool Begin();
  bool Begun() const { return begun_; }
  // Writes all of it; false with errno set.
  bool Write(const void* data, size_t size);
  // False once the file, or its folder, was removed while it was written (or another file took its name).
  bool StillThere() const;
  // Why StillThere is false: "NAME was removed while it was written", ...
  std::string GoneText() const;
  // Makes what was written the path's file (a replacement takes the name now) and closes it; false with a
  // message when the file was removed meanwhile or cannot be put in place.
  bool Commit(std::string* error);
  // The program ends at once (a second signal): a replacement with a name of its own is removed, so that
  // nothing is left beside the file (an unnamed one goes with the program). Safe from another thread.
  void LeaveAtOnce() const;
  // Closes without keeping: a file this made is removed, one that was there stays as it was (written in
  // place, it keeps what was written).
  void Abandon();

 private:
  bool OpenBeside(std::string* error);
  void CloseAll();

  std::string name_;
  std::string path_;  // resolved
  std::string base_;  // the file name within its folder
  Way way_ = Way::kNew;
  int fd_ = -1;
  int dir_fd_ = -1;   // the folder (O_PATH)
  int lock_fd_ = -1;  // the file at the name, locked while this writes (kReplace)
  std::string temp_;  // a named replacement (where the folder takes no unnamed file)
  dev_t dev_ = 0;     // the file this made at its name (kNew)
  ino_t ino_ = 0;
  bool beside_ = false;  // written in a file of its own in the folder (kReplace, or whole)
  bool replace_ = true;
  bool begun_ = false;
  bool committed_ = false;
};

// Writes a whole file: `data` goes into a new file that takes the name only once it is complete; a file
// there is replaced (`replace`) or left alone (then false with errno EEXIST and the message "NAME exists").
bool WriteWholeFile(const std::string& path, const void* data, size_t size, bool replace, std::string* error);

// The signals that end a program run from a terminal (SIGINT, SIGTERM, SIGHUP), taken on a thread of their
// own: the first asks the program to stop (StopSignal names it), a second calls `at_once` and ends the program
// as the signal does. Call before the program starts threads, which inherit the blocked signals.
void CatchStopSignals(std::function<void(int)> at_once = nullptr);
// The signal that asked to stop; 0 while none has.
int StopSignal();
// "SIGINT (Ctrl-C)", "SIGTERM", "SIGHUP (the terminal closed)".
std::string SignalText(int signal);

// For a program whose work cannot be asked to stop (a plug-in's call, a module's dialog): SIGINT, SIGTERM and
// SIGHUP end it as the signal does, after `last_words` (what was done; may be empty) went to the standard
// error, but never inside a WriteScope: a signal waits for the scope's end (a few seconds at most, so that a
// write that hangs cannot keep the program). Call before the program starts threads.
void EndOnStopSignalsBetweenWrites(std::function<std::string(int)> last_words);
// A write that a signal does not cut: a file (or a run of them) finished before the program ends.
class WriteScope {
 public:
  WriteScope();
  ~WriteScope();
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
};

// A write past the file-size limit fails with EFBIG, and one to a pipe without a reader with EPIPE, rather
// than ending the program (SIGXFSZ and SIGPIPE ignored), so a writer can stop between frames and say why.
void LetWritesFail();

}  // namespace ryx::files
