// The Linux side of renaming held files: the system calls, which failures a holder can cause,
// and the holder search through the open files listed under /proc.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "base/format.hpp"
#include "base/oserror.hpp"
#include "platform/rename.hpp"

namespace zorv::platform {

namespace {

using FileId = std::pair<dev_t, ino_t>;

// The numeric entries of /proc in increasing order.
std::vector<int> ProcessIds() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool HoldsAny(int pid, const std::set<FileId>& files) {
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return false;  // gone, or another user's process
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat((fd_dir + "/" + entry->d_name).c_str(), &st) == 0 &&
        files.contains({st.st_dev, st.st_ino})) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A program's name: its command name, or the executable's file name when the command name may
// have been cut to the kernel's 15 characters.
std::string ProgramName(int pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string comm;
  std::getline(std::ifstream(base + "/comm"), comm);
  if (comm.size() >= 15) {
    char target[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
      std::string exe(target, static_cast<size_t>(n));
      exe = exe.substr(exe.rfind('/') + 1);
      if (exe.starts_with(comm)) return exe;
    }
  }
  return comm;
}

base::Error PlainRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::LinkError("rename", from, to, errno);
  return {};
}

base::Error PlainRemove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) err = errno;
  }
  return base::PathError("remove", path, err);
}

base::Error CopyBytes(int in, int out, const std::string& from, const std::string& to) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", from, errno);
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::PathError("write", to, errno);
      }
      done += w;
    }
  }
}

}  // namespace

base::Error CopyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathError("open", from, errno);
  // Not truncated on opening: when both names lead to one file, truncating would empty it.
  int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) {
    base::Error err = base::PathError("open", to, errno);
    ::close(in);
    return err;
  }
  struct stat in_st {
  }, out_st{};
  base::Error err;
  if (::fstat(in, &in_st) != 0) {
    err = base::PathError("stat", from, errno);
  } else if (::fstat(out, &out_st) != 0) {
    err = base::PathError("stat", to, errno);
  } else if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
    err = base::Errorf("copying %s onto %s: they are the same file", from, to);
  } else if (::ftruncate(out, 0) != 0) {
    err = base::PathError("truncate", to, errno);
  } else {
    err = CopyBytes(in, out, from, to);
  }
  ::close(in);
  ::close(out);
  return err;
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
  std::set<FileId> files;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Programs hold the file a link leads to, when it leads anywhere.
    if (struct stat target{}; ::stat(path.c_str(), &target) == 0) st = target;
    files.insert({st.st_dev, st.st_ino});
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
      .rename = PlainRename,
      .remove = PlainRemove,
      .holders = holders,
      .now = [] { return base::MonoClock::now(); },
      .sleep = [](base::Duration d) { std::this_thread::sleep_for(d); },
      .limit = std::chrono::seconds(5),
  };
}

}  // namespace detail

}  // namespace zorv::platform
