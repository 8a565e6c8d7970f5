// Renaming, replacing and removing files that another program may hold open. Where the system
// refuses such a change while a file is held, the operation keeps trying for a few seconds and,
// when the file stays held, names the programs that hold it in its error ("vlc has it open:
// close it there, then try again"). Also the plain byte copy CopyFile.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace zorv::platform {

// The kind record of a rename that failed because other programs kept the file open. Found with
// base::As<InUseError>(err); the error wraps Err.
struct InUseError {
  std::vector<std::string> By;  // the programs holding the file, without repeats; may be empty
  base::Error Err;              // the rename's last failure

  // "A has it open: ...", "A and B have it open: ...", "A, B and C have it open: ...", or with
  // nobody named "another program has it open: close it there, then try again".
  std::string Error() const;
  const base::Error& Unwrap() const { return Err; }
};

// Moves a file or folder from one path to another, replacing an existing file at the target
// (never copying across file systems). While the failure is one a holder can cause, retries for
// up to 5 seconds (waits of 10, 20, 40 ... ms, at most 500 ms each); a file still held then
// gives an InUseError naming its holders. Other failures are returned at once.
base::Error Rename(const std::string& from, const std::string& to);

// Rename without replacing: a file already at the target fails with EEXIST and is left as it is,
// also when it appears between a check and the move. Held files are retried and named as by Rename.
base::Error RenameNoReplace(const std::string& from, const std::string& to);

// Puts the finished file temporary in target's place (Rename(temporary, target)). When that
// fails, removes temporary (with Remove's retrying) and returns the rename's error.
base::Error Replace(const std::string& temporary, const std::string& target);

// Removes a file or an empty folder, retrying while it is held as Rename does.
base::Error Remove(const std::string& path);

// Copies the bytes of from into to, created (mode 0644) or truncated. No retrying.
base::Error CopyFile(const std::string& from, const std::string& to);

namespace detail {

// A running program as the holder search finds it.
struct Holder {
  int Pid = 0;
  std::string AppName;
};

// Whether err (anywhere in its chain) is a failure a holding program can cause, and whether it
// says outright that the file is in use (rather than access denied).
bool held(const base::Error& err);
bool inUse(const base::Error& err);

// The programs holding any of the paths, in the order found, without repeats; this process is
// never named. Paths that don't exist are skipped; any failure of the search names nobody.
std::vector<std::string> holders(const std::vector<std::string>& paths);

// The names of the records in order: not this process (self), not empty, without repeats.
std::vector<std::string> appNames(const std::vector<Holder>& records, int self);

// Runs op until it succeeds or fails in a way test does not accept, within the seam's limit
// (5 s): waits 10 ms, then twice as long each time up to 500 ms, and gives up with the last
// error when the next wait would end past the limit.
base::Error retry(const std::function<base::Error()>& op,
                  const std::function<bool(const base::Error&)>& test);

// The system beneath Rename, Replace and Remove. Tests install their own to fake a held file or
// a clock that doesn't really wait.
struct Seam {
  std::function<base::Error(const std::string& from, const std::string& to)> rename;
  std::function<base::Error(const std::string& path)> remove;
  std::function<std::vector<std::string>(const std::vector<std::string>& paths)> holders;
  std::function<base::MonoClock::time_point()> now;
  std::function<void(base::Duration)> sleep;
  base::Duration limit{};  // how long retry keeps trying
};

// The real system: the plain rename and remove, the holder search, the monotonic clock, 5 s.
Seam SystemSeam();

// Installs seam for the whole process and returns the one it replaces; tests alone call it.
Seam SetSeamForTesting(Seam seam);

}  // namespace detail

// The seam under rename and remove, for the tests of packages that use them.
using detail::Seam;
using detail::SetSeamForTesting;
using detail::SystemSeam;

}  // namespace zorv::platform
