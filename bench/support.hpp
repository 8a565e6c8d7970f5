// What the benchmarks that compare zorv with other programs share: a temporary folder, a loopback
// nginx started by the benchmark itself, child processes measured with wait4, a file's hash and
// its sync to disk, a process's CPU seconds, and the machine's load printed beside each figure.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zorv::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder under ZORV_BENCH_DIR (default: the system's temporary folder), removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    const char* root = std::getenv("ZORV_BENCH_DIR");
    std::string pattern =
        (fs::path(root ? root : fs::temp_directory_path().string()) / (name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
    // nginx's workers may run as another user: they must be able to read what is served.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Whether the path lies strictly inside this folder (by its text, after normalising it).
  bool Holds(const std::string& path) const {
    fs::path rel = fs::path(path).lexically_normal().lexically_relative(path_);
    return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
  }

 private:
  std::string path_;
};

// The 1-minute load average as /proc/loadavg shows it.
inline std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

inline double Seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

// A child's wall time, its CPU seconds (with its waited-for descendants) and peak memory.
struct Measured {
  double seconds = 0;
  double cpu = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Starts a program with its standard output to the file `out` (or /dev/null); the process id,
// -1 on failure.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& out = "/dev/null",
                   const std::vector<std::string>* env = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end. `after` runs once it ended, before the clock stops (a file's sync);
// its false makes the run a failure.
template <class After>
Measured Run(const std::vector<std::string>& args, const After& after,
             const std::string& out = "/dev/null", const std::vector<std::string>* env = nullptr) {
  Measured m;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = Spawn(args, out, env);
  if (pid < 0) return m;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return m;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && after();
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  m.peak_mib = double(usage.ru_maxrss) / 1024.0;
  return m;
}

inline Measured Run(const std::vector<std::string>& args) {
  return Run(args, [] { return true; });
}

// Writes the file's data to disk; false when it can't be opened or synced.
inline bool Sync(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Every regular file under the folder, by name.
inline std::vector<std::string> FilesUnder(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string Hex(EVP_MD_CTX* ctx) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The lower-case hex SHA-256 of bytes [from, from + n) of a file (n < 0: to its end).
inline std::string HashFile(const std::string& path, int64_t from = 0, int64_t n = -1) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (n != 0 && in) {
    size_t want = n < 0 ? buf.size() : std::min<size_t>(buf.size(), size_t(n));
    in.read(buf.data(), std::streamsize(want));
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), size_t(got));
    if (n > 0) n -= got;
  }
  std::string out = Hex(ctx);
  EVP_MD_CTX_free(ctx);
  return out;
}

// User + system CPU seconds of one process (all its threads) so far, from /proc/<pid>/stat.
inline double ProcessCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// The CPU seconds so far of a process and its direct children (nginx's master and workers).
inline double TreeCPU(pid_t pid) {
  double total = ProcessCPU(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) total += ProcessCPU(std::stoi(name));
  }
  return total;
}

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Where and how an nginx runs besides its folder.
struct NginxPlace {
  std::string extra;                 // more lines for its server block
  std::string listen = "127.0.0.1";  // the address it listens on
  // What it runs under (a network namespace: "ip netns exec NAME"); it is then ready once it
  // wrote its pid file, since its port can't be tried from here.
  std::vector<std::string> prefix;
};

// nginx on a loopback port serving dir/www. With `log`, every request is written to
// dir/access.log; `workers` is its worker_processes value.
class Nginx {
 public:
  bool Start(const std::string& dir, bool log = false, const std::string& workers = "2",
             const NginxPlace& place = {}) {
    host_ = place.listen;
    port_ = FreePort();
    fs::create_directories(dir + "/www");
    fs::create_directories(dir + "/tmp");
    std::ofstream conf(dir + "/nginx.conf");
    conf << "worker_processes " << workers << ";\n"
         << "daemon off;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log warn;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << (log ? "  access_log " + dir + "/access.log;\n" : "  access_log off;\n")
         << "  sendfile on;\n"
         << "  tcp_nopush on;\n"
         << "  keepalive_requests 100000;\n";
    for (const std::string t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << t << "_temp_path " << dir << "/tmp/" << t << ";\n";
    }
    conf << "  types { application/octet-stream bin; video/mp4 mp4; video/mp2t ts; "
            "application/vnd.apple.mpegurl m3u8; }\n"
         << "  server {\n"
         << "    listen " << host_ << ":" << port_ << ";\n"
         << "    root " << dir << "/www;\n"
         << place.extra << "  }\n"
         << "}\n";
    conf.close();
    std::vector<std::string> args = place.prefix;
    args.insert(args.end(),
                {"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"});
    pid_ = Spawn(args);
    if (pid_ < 0) return false;
    for (int i = 0; i < 500; ++i) {
      if (place.prefix.empty() ? Accepts(port_) : fs::exists(dir + "/nginx.pid")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string URL(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  pid_t pid() const { return pid_; }

 private:
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
};

// Writes an ffprobe stand-in into dir and returns its path. It answers for "<stem>.<ext>" with
// dir/<ext>.json, "@STEM@" replaced by the stem: a real answer recorded once, so that a prober's
// cache of thousands of files fills in seconds where only what comes after is measured (a real
// ffprobe takes about half a second to start on the shared machine).
inline std::string StandInFFprobe(const std::string& dir) {
  const std::string path = dir + "/ffprobe";
  std::ofstream(path) << "#!/bin/sh\n"
                         "for a; do f=$a; done\n"
                         "n=${f##*/}; e=${n##*.}; n=${n%.*}\n"
                         "exec sed \"s/@STEM@/$n/g\" \""
                      << dir << "/$e.json\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// ffprobe with the arguments zorv's prober gives it.
inline std::vector<std::string> FFprobeArgs(const std::string& file) {
  return {"ffprobe",
          "-v",
          "error",
          "-hide_banner",
          "-print_format",
          "json",
          "-show_format",
          "-show_streams",
          "-protocol_whitelist",
          "file",
          "-i",
          file};
}

// Records the real ffprobe's answer for a clip as the stand-in's answer for its extension.
inline bool RecordProbe(const std::string& clip, const std::string& dir) {
  const std::string ext = fs::path(clip).extension().string().substr(1);
  return Run(
             FFprobeArgs(clip), [] { return true; }, dir + "/" + ext + ".json")
      .ok;
}

template <class T>
T Median(std::vector<T> v) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace zorv::bench
