// The Linux side of renaming held files: the system calls, which failures a holder can cause,
// and the holder search through the open files listed under /proc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "platform/rename.hpp"

namespace zorv::platform {

namespace {

using DevInode = std::pair<dev_t, ino_t>;

// The numeric entries of /proc in increasing order.
std::vector<int> ProcessIds() {
  std::vector<int> pids;
  auto names = base::ListDir("/proc");
  if (!names) return pids;
  for (const std::string& name : *names) {
    char* end = nullptr;
    long pid = std::strtol(name.c_str(), &end, 10);
    if (end != name.c_str() && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool HoldsAny(int pid, const std::set<DevInode>& files) {
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  auto names = base::ListDir(fd_dir);
  if (!names) return false;  // gone, or another user's process
  return std::any_of(names->begin(), names->end(), [&](const std::string& name) {
    auto st = base::Stat(fd_dir + "/" + name);
    return st && files.contains({st->st_dev, st->st_ino});
  });
}

// A program's name: its command name, or the executable's file name when the command name may
// have been cut to the kernel's 15 characters.
std::string ProgramName(int pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  auto text = base::ReadPrefix(proc + "/comm", 256);
  std::string comm = text ? text->substr(0, text->find('\n')) : "";
  if (comm.size() >= 15) {
    if (auto exe = base::ReadLink(proc + "/exe"); exe && !exe->empty()) {
      std::string name = exe->substr(exe->rfind('/') + 1);
      if (name.starts_with(comm)) return name;
    }
  }
  return comm;
}

// Removes a file, or an empty folder (which unlink refuses with EISDIR or EPERM).
base::Error PlainRemove(const std::string& path) {
  base::Error err = base::Remove(path);
  if (!err) return {};
  int code = base::ErrnoOf(err);
  if (code != EISDIR && code != EPERM) return err;
  base::Error dir_err = base::RemoveDir(path);
  if (!dir_err) return {};
  return base::ErrnoOf(dir_err) == ENOTDIR ? err : dir_err;
}

}  // namespace

base::Error CopyFile(const std::string& from, const std::string& to) {
  auto in = base::OpenFile(from, O_RDONLY);
  if (!in) return in.error();
  // Not truncated on opening: when both names lead to one file, truncating would empty it.
  auto out = base::OpenFile(to, O_RDWR | O_CREAT, 0644);
  if (!out) return out.error();
  auto in_st = base::StatFd(in->get(), from);
  if (!in_st) return in_st.error();
  auto out_st = base::StatFd(out->get(), to);
  if (!out_st) return out_st.error();
  if (in_st->st_dev == out_st->st_dev && in_st->st_ino == out_st->st_ino) {
    return base::Errorf("copying %s onto %s: they are the same file", from, to);
  }
  if (::ftruncate(out->get(), 0) != 0) return base::PathError("truncate", to, errno);
  return base::CopyBytes(in->get(), out->get(), from, to);
}

namespace detail {

// Access denied (a holder's refusal looks like it) and busy (the file is in use).
bool held(const base::Error& err) {
  switch (base::ErrnoOf(err)) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
      return true;
  }
  return false;
}

bool inUse(const base::Error& err) {
  int code = base::ErrnoOf(err);
  return code == EBUSY || code == ETXTBSY;
}

std::vector<std::string> holders(const std::vector<std::string>& paths) {
  std::set<DevInode> files;
  for (const std::string& path : paths) {
    auto st = base::Lstat(path);
    if (!st) continue;
    // Programs hold the file a link leads to, when it leads anywhere.
    if (auto target = base::Stat(path)) st = target;
    files.insert({st->st_dev, st->st_ino});
  }
  if (files.empty()) return {};
  const int self = static_cast<int>(::getpid());
  std::vector<Holder> records;
  for (int pid : ProcessIds()) {
    if (pid != self && HoldsAny(pid, files)) records.push_back({pid, ProgramName(pid)});
  }
  return appNames(records, self);
}

Seam SystemSeam() {
  return Seam{
      .rename = base::Rename,
      .remove = PlainRemove,
      .holders = holders,
      .now = [] { return base::MonoClock::now(); },
      .sleep = [](base::Duration d) { std::this_thread::sleep_for(d); },
      .limit = std::chrono::seconds(5),
  };
}

}  // namespace detail

}  // namespace zorv::platform
