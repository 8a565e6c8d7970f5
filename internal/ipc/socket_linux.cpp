// Listening and dialling over a Unix-domain stream socket.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/file.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"
#include "ipc/ipc.hpp"

namespace zorv::ipc {

namespace {

base::Error SocketError(std::string_view op, std::string_view path, int code) {
  return base::PathError(op, path, code);
}

base::Result<sockaddr_un> AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Errorf("the socket path %q is too long", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the socket's folder owner-only, or checks that an existing one is: a folder that another
// user made (as the /tmp fallback can be) could hold their socket in our place.
base::Error PrivateFolder(const std::string& dir) {
  if (base::Error err = base::MakeDirs(dir, 0700)) return err;
  auto made = base::Lstat(dir);
  if (!made) return made.error();
  const struct stat& st = *made;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Errorf("the socket's folder %s must be a folder that only you can enter", dir);
  }
  return {};
}

// Connects s to addr, waiting at most limit.
base::Error ConnectWithin(int s, const sockaddr_un& addr, const std::string& path,
                          base::Duration limit) {
  int flags = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return SocketError("dial", path, errno);
    // A Unix socket whose backlog is full makes the caller retry; wait for room until the limit.
    auto end = base::MonoClock::now() + limit;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - base::MonoClock::now());
      if (left.count() <= 0) return SocketError("dial", path, ETIMEDOUT);
      pollfd p{s, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (ready < 0 && errno != EINTR) return SocketError("dial", path, errno);
      if (ready > 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr == 0) break;
        if (soerr != EAGAIN) return SocketError("dial", path, soerr);
      }
      if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
          errno == EISCONN) {
        break;
      }
      if (errno != EAGAIN && errno != EINPROGRESS && errno != EALREADY) {
        return SocketError("dial", path, errno);
      }
    }
  }
  ::fcntl(s, F_SETFL, flags);
  return {};
}

// Takes the lock that makes one program the listener at path: an flock on the file beside the
// socket, held until the descriptor closes. Another program holding it means "another Zorv is
// already running", however busy that program is.
base::Result<base::ScopedFd> LockBeside(const std::string& path) {
  std::string lock_path = path + ".lock";
  auto fd = base::OpenFile(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return base::Fail(fd.error());
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return base::Fail(ErrAlreadyRunning);
    return base::Fail(SocketError("lock", lock_path, errno));
  }
  return std::move(*fd);
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Dial(const std::string& path, base::Duration limit) {
  auto addr = AddressOf(path);
  if (!addr) return base::Fail(addr.error());
  Stream s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return base::Fail(SocketError("socket", path, errno));
  if (base::Error err = ConnectWithin(s.fd(), *addr, path, limit)) return base::Fail(err);
  return NewConn(std::move(s));
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  auto addr = AddressOf(path);
  if (!addr) return base::Fail(addr.error());
  if (base::Error err = PrivateFolder(FolderOf(path))) return base::Fail(err);
  auto lock = LockBeside(path);
  if (!lock) return base::Fail(lock.error());

  if (auto there = base::Lstat(path)) {
    if (!S_ISSOCK(there->st_mode)) return base::Fail(base::Errorf("%s is not a socket", path));
    // With the lock held, a socket that still answers belongs to a program that doesn't take the
    // lock; only a refused connection means that nobody listens there any more.
    auto probe = Dial(path, std::chrono::milliseconds(500));
    if (probe) return base::Fail(ErrAlreadyRunning);
    int code = base::ErrnoOf(probe.error());
    if (code == ETIMEDOUT || code == EAGAIN) return base::Fail(ErrAlreadyRunning);
    if (code != ECONNREFUSED) return base::Fail(probe.error());
    if (base::Error err = base::RemoveIfExists(path)) return base::Fail(err);
  }

  Stream s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return base::Fail(SocketError("socket", path, errno));
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Another program bound the name between the look and the bind.
    if (errno == EADDRINUSE) return base::Fail(ErrAlreadyRunning);
    return base::Fail(SocketError("listen", path, errno));
  }
  int code = 0;
  base::Result<struct stat> bound;
  if (base::Error err = base::Chmod(path, 0600)) {
    code = base::ErrnoOf(err);
  } else if (::listen(s.fd(), 64) != 0) {
    code = errno;
  } else if (bound = base::Lstat(path); !bound) {
    code = base::ErrnoOf(bound.error());
  }
  if (code != 0) {
    // The listen failure is the one reported; a socket file left is replaced next time.
    (void)base::RemoveIfExists(path);
    return base::Fail(SocketError("listen", path, code));
  }
  return std::make_unique<Listener>(std::move(s), path, static_cast<uint64_t>(bound->st_ino),
                                    std::move(*lock));
}

Listener::Listener(Stream stream, std::string path, uint64_t inode, base::ScopedFd lock)
    : stream_(std::move(stream)), path_(std::move(path)), inode_(inode), lock_(std::move(lock)) {}

Listener::~Listener() { Close(); }

base::Result<Stream> Listener::Accept() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(ErrClosed);
    }
    Stream conn(::accept4(stream_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      int code = errno;
      {
        std::lock_guard lock(mu_);
        if (closed_) return base::Fail(ErrClosed);
      }
      if (code == EINTR || code == ECONNABORTED || code == EMFILE || code == ENFILE ||
          code == ENOBUFS || code == ENOMEM) {
        if (code != EINTR && code != ECONNABORTED) ::usleep(10000);
        continue;
      }
      return base::Fail(SocketError("accept", path_, code));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid()) {
      continue;  // another user's program: closed at once
    }
    return conn;
  }
}

void Listener::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Wakes a blocked accept; the descriptor is closed with the listener.
    ::shutdown(stream_.fd(), SHUT_RDWR);
  }
  // Only the first Close gets here; the socket file goes outside the lock that Accept takes.
  if (auto st = base::Lstat(path_); st && static_cast<uint64_t>(st->st_ino) == inode_) {
    // Closing: a socket file left is replaced by the next listener.
    (void)base::RemoveIfExists(path_);
  }
  // With the socket gone, the next program may take the place.
  lock_.reset();
}

}  // namespace zorv::ipc
