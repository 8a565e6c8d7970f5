/*
 * Runs an HTTP/1.1 server on loopback, optionally with TLS, whose answers can be delayed,
 * throttled, stalled or cut off at a chosen byte. One thread accepts connections and starts a
 * thread for each, which reads a request, records it, plans an answer from the matching route and
 * sends it, until either side ends the connection. Routes, the request log, per-path counters and
 * the connection list are shared under one mutex, and one condition variable wakes both waiting
 * tests and sleeping answers. Stop must end and join the threads before the Impl goes away, which
 * the destructor sees to.
 */
#include "testserver/testserver.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zorv::testserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Scrambles 64 bits. Each step (an addition, multiplications by odd numbers, xors with a right
// shift) can be undone modulo 2^64, so different inputs give different outputs.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is defined only for unsigned char values and EOF, so a negative char must be
           // cast first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (EqualFold(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it stands: "a%20b" becomes "a
    // b", while "50%" and "%zz" stay unchanged. A plus sign is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string ContentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},
      {".mp4", "video/mp4"},
      {".m4a", "audio/mp4"},
      {".m4s", "video/iso.segment"},
      {".mp3", "audio/mpeg"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".vtt", "text/vtt"},
      {".srt", "application/x-subrip"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".png", "image/png"},
  };
  // The path's ending is compared without regard to case, so "A.MP4" gives video/mp4. An extension
  // not in the table falls through to the generic binary type.
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && EqualFold(path.substr(path.size() - ext.size()), ext)) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own, as
  // Content-Encoding: gzip needs.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the largest size the compressed data can take, so one deflate call with
  // Z_FINISH is enough and no output loop is needed.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// What Plan does with a Range header: kNone sends the whole body, kRange sends a 206 with the
// part, and kUnsatisfiable sends a 416.
enum class RangeOutcome { kNone, kRange, kUnsatisfiable };

// Reads a single "bytes=" range; anything else (several ranges, other units, nonsense) is ignored.
RangeOutcome ParseRange(std::string_view header, uint64_t size, ByteRange* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeOutcome::kNone;
  std::string_view spec = header.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return RangeOutcome::kNone;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::kNone;
  auto number = [](std::string_view s, uint64_t* v) {
    // Nineteen digits always fit: the largest such number, just under 10^19, is below 2^64, so the
    // sum cannot overflow. Longer numbers make the header count as nonsense.
    if (s.empty() || s.size() > 19) return false;
    uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *v = n;
    return true;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  uint64_t first = 0, last = 0;
  // With no first number, the other one counts bytes from the end. For "bytes=-500", a size of
  // 1200 gives 700 to 1199, and a size of 300 gives the whole 0 to 299.
  if (a.empty()) {
    uint64_t suffix = 0;
    if (!number(b, &suffix)) return RangeOutcome::kNone;
    if (suffix == 0 || size == 0) return RangeOutcome::kUnsatisfiable;
    out->first = size > suffix ? size - suffix : 0;
    out->last = size - 1;
    return RangeOutcome::kRange;
  }
  if (!number(a, &first)) return RangeOutcome::kNone;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    // A backward range such as 500-400 is ignored, so the whole body is sent, unlike a range that
    // starts past the end.
    if (!number(b, &last) || last < first) return RangeOutcome::kNone;
    // The end is cut to the last byte: 900-2000 of 1000 bytes becomes 900-999.
    if (size > 0) last = std::min(last, size - 1);
  }
  // This also catches an empty source, where even first = 0 is out of reach. The caller's range is
  // written only after this test, so it changes only with kRange.
  if (first >= size) return RangeOutcome::kUnsatisfiable;
  out->first = first;
  out->last = last;
  return RangeOutcome::kRange;
}

}  // namespace

// Every byte depends only on the seed and its own position, so any part can be made alone and
// matches the same part of the whole. Positions are grouped into words of eight, lowest byte
// first. Ten bytes from offset 5 take bytes 5 to 7 of word 0, then bytes 0 to 6 of word 1.
void FillPattern(uint64_t seed, uint64_t offset, std::span<char> out) {
  size_t i = 0;
  uint64_t pos = offset;
  while (i < out.size()) {
    uint64_t word = Mix(seed * 0x100000001B3ULL ^ (pos >> 3));
    unsigned shift = static_cast<unsigned>(pos & 7);
    for (; shift < 8 && i < out.size(); ++shift, ++i, ++pos) {
      out[i] = static_cast<char>((word >> (8 * shift)) & 0xff);
    }
  }
}

std::string PatternBytes(uint64_t seed, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  FillPattern(seed, offset, out);
  return out;
}

// Hashes the pattern in pieces of 1 MiB, so memory use stays flat for huge sizes. The result
// equals the digest of PatternBytes(seed, 0, size), as 64 lowercase hex digits, and can be
// compared with what a client stored from a Generated route.
std::string PatternSHA256Hex(uint64_t seed, uint64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string chunk(1 << 20, '\0');
  for (uint64_t off = 0; off < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - off));
    FillPattern(seed, off, std::span<char>(chunk.data(), n));
    EVP_DigestUpdate(ctx, chunk.data(), n);
    off += n;
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// Returns the first match, ignoring case. A missing header and an empty one both give an empty
// string; Has tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Request::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::vector<std::string> Request::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

Route Route::Body(std::string bytes, std::string content_type) {
  Route r;
  r.source = Source::kBody;
  r.body = std::move(bytes);
  r.content_type = std::move(content_type);
  return r;
}

Route Route::Generated(uint64_t size, uint64_t seed) {
  Route r;
  r.source = Source::kGenerated;
  r.generated_size = size;
  r.seed = seed;
  r.content_type = "application/octet-stream";
  return r;
}

// Sets no content type, so Plan can pick one from the path's extension when the field is empty.
// The file is opened anew for each request, so changes on disk show in later answers.
Route Route::File(std::string path) {
  Route r;
  r.source = Source::kFile;
  r.file = std::move(path);
  return r;
}

// Location travels as an ordinary route header, which Plan copies into the answer.
Route Route::Redirect(std::string location, int status) {
  Route r;
  r.status = status;
  r.ranges = false;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The handler runs on the connection's thread with the server's mutex free, so it may call methods
// such as Requests. Requests on different connections can run it at the same time, so state it
// shares needs its own protection.
Route Route::Handler(std::function<Reply(const Request&)> handler) {
  Route r;
  r.source = Source::kHandler;
  r.handler = std::move(handler);
  return r;
}

struct Server::Impl {
  struct RouteState {
    Route route;
    std::string dir;  // set for folder routes
    // Atomic because several connections can take a fault from the same route at once.
    std::atomic<int> faults_used{0};
  };
  struct Stats {
    int active = 0;
    int peak = 0;
    uint64_t bytes = 0;
  };
  // One accepted connection. The fields are guarded by mu: closed says that fd no longer belongs
  // to this connection, and finished says that its thread has nothing left to do but return, so it
  // can be joined.
  struct Conn {
    std::thread thread;
    int fd = -1;
    bool closed = false;
    bool finished = false;
  };

  // What one answer sends.
  struct Answer {
    int status = 200;
    Headers headers;
    bool head = false;
    bool close = false;  // close the connection after this answer
    Route::Framing framing = Route::Framing::kLength;
    // Shared ownership keeps the route usable while it is being answered, even if Serve or Remove
    // takes it out of the maps meanwhile.
    std::shared_ptr<RouteState> state;  // null for the server's own answers
    bool faulty = false;
    // Body: [first, first + length) of the source.
    Route::Source source = Route::Source::kBody;
    std::string memory;
    uint64_t seed = 1;
    int fd = -1;
    uint64_t first = 0;
    uint64_t length = 0;
    // Closes the file on every way out of Plan and Send. An Answer must not be copied, since both
    // copies would close the same descriptor; it is passed by unique_ptr or reference.
    ~Answer() {
      if (fd >= 0) ::close(fd);
    }
  };

  // The TLS fields and the port are set before the accept thread starts and stay unchanged
  // afterwards, so they are read without the mutex.
  bool tls = false;
  std::unique_ptr<asio::ssl::context> ssl;
  std::filesystem::path cert_dir;
  std::string cert_file;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread accept_thread;

  // Guards the fields below it. It is not held while a body is produced, written or waited for, so
  // a stalled answer does not block other connections.
  mutable std::mutex mu;
  // Signalled by Record, Stop and ReleaseStalls. Waiters with different conditions share it, so
  // each must test its own predicate.
  mutable std::condition_variable cv;
  bool stopping = false;
  uint64_t release_generation = 0;
  // An exact path wins over a folder route; see Find.
  std::map<std::string, std::shared_ptr<RouteState>, std::less<>> exact;
  std::vector<std::pair<std::string, std::shared_ptr<RouteState>>> folders;
  std::vector<Request> log;
  std::map<std::string, Stats, std::less<>> stats;
  uint64_t connections = 0;
  // A list, because each connection thread keeps a pointer to its entry, which must survive other
  // entries being added or spliced out.
  std::list<Conn> conns;

  void Start(const Options& options) {
    if (options.tls) StartTls(options.names);
    // Port 0 lets the system pick a free port, read back below. The socket listens before the
    // thread starts, so a client can connect as soon as Start returns.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(128);
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { AcceptLoop(); });
  }

  // Makes a self-signed certificate for the loopback names, writes it where clients can read it,
  // and sets up the server's TLS context with it.
  void StartTls(const std::vector<std::string>& names) {
    tls = true;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert),
                     static_cast<long>(Mix(reinterpret_cast<uintptr_t>(this)) & 0x7fffffff));
    // The certificate is valid from an hour ago, so a slightly slow clock still accepts it, until
    // seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zorv test server"), -1, -1,
                               0);
    X509_set_issuer_name(cert, subject);
    std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const std::string& name : names) san += ",DNS:" + name;
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // CA:TRUE lets a client load this certificate as its own trust root. Both extensions must be
    // in place before signing, since the signature covers them.
    for (auto [nid, value] :
         {std::pair<int, std::string>{NID_basic_constraints, "critical,CA:TRUE"},
          {NID_subject_alt_name, san}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());

    auto pem = [](auto write) {
      BIO* bio = BIO_new(BIO_s_mem());
      write(bio);
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      std::string out(data, static_cast<size_t>(n));
      BIO_free(bio);
      return out;
    };
    std::string cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    std::string key_pem = pem(
        [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);

    ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ssl->use_certificate_chain(asio::buffer(cert_pem));
    ssl->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);

    // The process id and a number drawn from this object's address tell apart the folders of
    // servers running side by side. Only the certificate is written there; the private key stays
    // in memory. The Server destructor removes the folder.
    cert_dir = std::filesystem::temp_directory_path() /
               ("zorv-testserver-" + std::to_string(::getpid()) + "-" +
                std::to_string(Mix(reinterpret_cast<uintptr_t>(this)) % 1000000000));
    std::filesystem::create_directories(cert_dir);
    cert_file = (cert_dir / "cert.pem").string();
    FILE* f = std::fopen(cert_file.c_str(), "wb");
    std::fwrite(cert_pem.data(), 1, cert_pem.size(), f);
    std::fclose(f);
  }

  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      // Blocks without the mutex. Stop wakes it by shutting the listening socket down, which makes
      // accept fail, so stopping is tested before the error is treated as a passing one.
      acceptor.accept(socket, ec);
      std::unique_lock lock(mu);
      if (stopping) return;
      if (ec) {
        lock.unlock();
        // A short pause keeps a repeated accept error, such as running out of descriptors, from
        // spinning the thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      ReapLocked(lock);
      if (stopping) return;  // Stop ran while the lock was released
      socket.set_option(tcp::no_delay(true), ec);
      uint64_t serial = ++connections;
      conns.emplace_back();
      Conn* conn = &conns.back();
      conn->fd = socket.native_handle();
      // The mutex is still held here, and the new thread needs it to mark itself finished. So
      // conn->thread is assigned before anybody can see the entry as ready to join.
      conn->thread = std::thread([this, conn, serial, s = std::move(socket)]() mutable {
        ServeConnection(s, serial);
        std::lock_guard done_lock(mu);
        // Marking and closing happen under one lock, so Stop cannot shut down a descriptor number
        // that the system has already given to something else.
        conn->closed = true;
        boost::system::error_code ignored;
        s.close(ignored);
        conn->finished = true;
      });
    }
  }

  // Joins the threads of connections that have ended.
  void ReapLocked(std::unique_lock<std::mutex>& lock) {
    std::list<Conn> ended;
    for (auto it = conns.begin(); it != conns.end();) {
      // Taken before the splice, which moves the entry to the other list; following it from there
      // would leave conns.
      auto next = std::next(it);
      if (it->finished) ended.splice(ended.end(), conns, it);
      it = next;
    }
    // Joining without the mutex lets other connections go on recording and counting. The caller
    // must test stopping again afterwards.
    lock.unlock();
    for (Conn& c : ended) c.thread.join();
    lock.lock();
  }

  // Shuts down the sockets to end blocked reads and writes, wakes the waits, then joins the
  // threads. Later calls return at once. It must not be called from a route's handler, because it
  // would join the thread it runs on.
  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (Conn& c : conns) {
        if (!c.closed) ::shutdown(c.fd, SHUT_RDWR);
      }
      cv.notify_all();
    }
    // The accept thread goes first: once it has ended, no connection can be added after the list
    // is swapped out below.
    if (accept_thread.joinable()) accept_thread.join();
    std::list<Conn> all;
    {
      std::lock_guard lock(mu);
      all.swap(conns);
    }
    // Joined without the mutex, since each connection thread takes it to finish.
    for (Conn& c : all) c.thread.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  // Waits until the time comes; false when the server stops first.
  bool WaitUntil(SteadyClock::time_point when) {
    std::unique_lock lock(mu);
    // The predicate looks only at stopping, so wake-ups from Record or ReleaseStalls do not cut
    // the wait short. A time already past returns at once.
    cv.wait_until(lock, when, [&] { return stopping; });
    return !stopping;
  }

  // Waits for ReleaseStalls or Stop.
  void WaitForRelease() {
    std::unique_lock lock(mu);
    // Remembering the current number means only a release that comes after the stall began counts;
    // earlier ones are not saved up.
    uint64_t generation = release_generation;
    cv.wait(lock, [&] { return stopping || release_generation != generation; });
  }

  // Picks the exact route, or else the folder with the longest matching prefix: with "/a/" and
  // "/a/b/", the path "/a/b/c.ts" goes to the second with "c.ts" left over. file is written only
  // for folder routes.
  std::shared_ptr<RouteState> Find(const std::string& path, std::string* file) {
    std::lock_guard lock(mu);
    if (auto it = exact.find(path); it != exact.end()) return it->second;
    const std::pair<std::string, std::shared_ptr<RouteState>>* best = nullptr;
    for (const auto& entry : folders) {
      if (path.compare(0, entry.first.size(), entry.first) == 0 &&
          (!best || entry.first.size() > best->first.size())) {
        best = &entry;
      }
    }
    if (!best) return nullptr;
    std::string rest = path.substr(best->first.size());
    // The folder itself is not listed, and any remainder with two dots in a row is refused, even
    // inside a name such as "a..b". Both become a 404.
    if (rest.empty() || rest.find("..") != std::string::npos) return nullptr;
    *file = best->second->dir + "/" + rest;
    return best->second;
  }

  void ServeConnection(tcp::socket& socket, uint64_t serial) {
    if (!tls) {
      ServeStream(socket, serial);
      return;
    }
    // The stream borrows the socket, so shutting down the raw descriptor in Stop also ends a
    // handshake or read inside TLS.
    asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) ServeStream(stream, serial);
  }

  template <class Stream>
  void ServeStream(Stream& socket, uint64_t serial) {
    // Kept across requests, because one read may already take in the start of the next request.
    // The parser is made anew for each.
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(64 * 1024 * 1024);
      // The header is read apart from the body, because a client that sent Expect: 100-continue
      // may hold the body back until it gets the interim answer below.
      http::read_header(socket, buffer, parser, ec);
      if (ec) return;
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() &&
          EqualFold(std::string_view(expect->value().data(), expect->value().size()),
                    "100-continue")) {
        asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) return;
      }
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      http::request<http::string_body> raw = parser.release();

      Request request;
      request.method = std::string(raw.method_string());
      request.target = std::string(raw.target());
      size_t q = request.target.find('?');
      // Only the path is decoded; target and query keep their raw form. Without a question mark, q
      // is npos and the whole target is the path.
      request.path = PercentDecode(std::string_view(request.target).substr(0, q));
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      for (const auto& field : raw) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(raw.body());
      request.connection = serial;
      bool keep_alive = raw.keep_alive();

      // Recorded before answering, so a test can wait for a request whose answer is still stalled.
      // Finish follows even when sending failed, which keeps the active count balanced.
      Record(request);
      bool go_on = Respond(socket, request, keep_alive);
      Finish(request.path);
      if (!go_on) return;
    }
  }

  void Record(const Request& request) {
    std::lock_guard lock(mu);
    log.push_back(request);
    Stats& s = stats[request.path];
    s.active++;
    // Two overlapping requests for one path raise peak to 2, and it stays there after both end,
    // until ClearLog.
    s.peak = std::max(s.peak, s.active);
    cv.notify_all();
  }

  void Finish(const std::string& path) {
    std::lock_guard lock(mu);
    stats[path].active--;
  }

  void CountBytes(const std::string& path, uint64_t n) {
    std::lock_guard lock(mu);
    stats[path].bytes += n;
  }

  // Builds and sends one answer; false when the connection must end.
  template <class Stream>
  bool Respond(Stream& socket, const Request& request, bool keep_alive) {
    auto answer = Plan(request);
    // The client's wish to close, or HTTP/1.0 without keep-alive, adds to the route's own reasons.
    answer->close = answer->close || !keep_alive;
    return Send(socket, request, *answer);
  }

  static void Simple(Answer& a, int status, std::string body) {
    a.status = status;
    a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    a.memory = std::move(body);
    a.length = a.memory.size();
  }

  // Decides status, headers and the part of the source to send, without writing anything to the
  // client. Body bytes are fetched later by Produce, except for in-memory bodies, which are copied
  // or made here.
  std::unique_ptr<Answer> Plan(const Request& request) {
    auto a = std::make_unique<Answer>();
    a->head = request.method == "HEAD";
    std::string file;
    std::shared_ptr<RouteState> state = Find(request.path, &file);
    if (!state) {
      Simple(*a, 404, "not found\n");
      return a;
    }
    const Route& route = state->route;
    a->state = state;
    if (a->head && !route.allow_head) {
      Simple(*a, 405, "");
      return a;
    }
    // With faults = 2, the counter gives 0 and 1 for the first two requests, which misbehave, and
    // 2 for the third, which is normal. A negative number makes every request faulty. A HEAD
    // request refused above does not use one up.
    a->faulty = route.faults < 0 || state->faults_used.fetch_add(1) < route.faults;
    a->framing = route.framing;
    a->status = route.status;
    std::string content_type = route.content_type;
    uint64_t size = 0;
    Headers extra = route.headers;
    bool from_dir = !state->dir.empty();
    Route::Source source = from_dir ? Route::Source::kFile : route.source;
    switch (source) {
      case Route::Source::kBody:
        a->memory = route.body;
        break;
      case Route::Source::kGenerated:
        a->seed = route.seed;
        size = route.generated_size;
        break;
      case Route::Source::kFile: {
        std::string path = from_dir ? file : route.file;
        a->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // A folder or other special file also ends as 404. Clearing the state makes Send treat
        // this as the server's own answer, without the route's delays, throttle or faults.
        if (a->fd < 0 || ::fstat(a->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
          a->framing = Route::Framing::kLength;
          a->state = nullptr;
          Simple(*a, 404, "not found\n");
          return a;
        }
        size = static_cast<uint64_t>(st.st_size);
        if (content_type.empty()) content_type = ContentTypeFor(path);
        break;
      }
      case Route::Source::kHandler: {
        Reply reply = route.handler(request);
        a->status = reply.status;
        a->memory = std::move(reply.body);
        // The route's content type wins over the handler's, while the handler's headers are added
        // after the route's.
        if (content_type.empty()) content_type = reply.content_type;
        extra.insert(extra.end(), reply.headers.begin(), reply.headers.end());
        break;
      }
    }
    // From here on a handler's reply is just bytes in memory, so gzip, ranges and sending treat it
    // like a fixed body.
    a->source = source == Route::Source::kHandler ? Route::Source::kBody : source;
    if (a->source == Route::Source::kBody) {
      if (route.gzip && ContainsFold(request.Header("Accept-Encoding"), "gzip")) {
        a->memory = Gzip(a->memory);
        a->headers.emplace_back("Content-Encoding", "gzip");
        a->headers.emplace_back("Vary", "Accept-Encoding");
      }
      // Measured after compression, so Content-Length and ranges refer to the bytes actually sent.
      size = a->memory.size();
    }

    // A Content-Type among the extra headers replaces the chosen one instead of being sent beside
    // it.
    bool has_type = false;
    for (const auto& [k, v] : extra) has_type = has_type || EqualFold(k, "Content-Type");
    if (!has_type && !content_type.empty()) a->headers.emplace_back("Content-Type", content_type);
    a->headers.insert(a->headers.end(), extra.begin(), extra.end());

    a->first = 0;
    a->length = size;
    // Other statuses ignore Range, so a route that answers 404 or 500 keeps its status.
    if (a->status == 200 && route.ranges) {
      a->headers.emplace_back("Accept-Ranges", "bytes");
      ByteRange range;
      std::string header = request.Header("Range");
      switch (header.empty() ? RangeOutcome::kNone : ParseRange(header, size, &range)) {
        case RangeOutcome::kNone:
          break;
        case RangeOutcome::kRange:
          a->status = 206;
          a->first = range.first;
          // Both ends are inclusive: bytes=100-199 of 1000 gives length 100 and "bytes
          // 100-199/1000".
          a->length = range.last - range.first + 1;
          a->headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" +
                                                       std::to_string(size));
          break;
        case RangeOutcome::kUnsatisfiable:
          a->status = 416;
          a->length = 0;
          a->framing = Route::Framing::kLength;
          a->headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
          break;
      }
    }
    return a;
  }

  // Fills all of out with bytes from offset, counted from the start of the whole source and not of
  // the range. The caller keeps offset plus size within the length Plan found.
  void Produce(const Answer& a, uint64_t offset, std::span<char> out) {
    switch (a.source) {
      case Route::Source::kGenerated:
        FillPattern(a.seed, offset, out);
        break;
      case Route::Source::kFile: {
        size_t done = 0;
        while (done < out.size()) {
          ssize_t n = ::pread(a.fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
          if (n <= 0) {
            // If the file has shrunk or cannot be read, zeros fill the rest, so the number of
            // bytes sent still matches the announced length.
            std::memset(out.data() + done, 0, out.size() - done);
            break;
          }
          done += static_cast<size_t>(n);
        }
        break;
      }
      default:
        std::memcpy(out.data(), a.memory.data() + offset, out.size());
        break;
    }
  }

  // Sends the head, then the body in pieces of up to 64 KiB, applying the faults at exact byte
  // positions. It returns true only if the connection can carry another request.
  template <class Stream>
  bool Send(Stream& socket, const Request& request, Answer& a) {
    const Route* route = a.state ? &a.state->route : nullptr;
    bool faulty = route && a.faulty;
    if (faulty && route->header_delay.count() > 0 &&
        !WaitUntil(SteadyClock::now() + route->header_delay)) {
      return false;
    }
    bool no_body_status = a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200);
    // With this framing no length is sent, so the end of the connection is what marks the end of
    // the body.
    if (a.framing == Route::Framing::kClose) a.close = true;
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(a.status))) +
                       "\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    if (!no_body_status) {
      if (a.framing == Route::Framing::kLength) {
        head += "Content-Length: " + std::to_string(a.length) + "\r\n";
      } else if (a.framing == Route::Framing::kChunked) {
        head += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (a.close) head += "Connection: close\r\n";
    head += "\r\n";
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    if (ec) return false;
    // A HEAD answer still announces the length the body would have, but sends none of it.
    if (a.head || no_body_status) return !a.close;

    std::vector<char> chunk(64 * 1024);
    // Counts body bytes of this answer, so stall_after and close_after are measured from the start
    // of the range. With "bytes=1000-" and close_after 500, the last byte sent is 1499.
    uint64_t sent = 0;
    bool stalled = false;
    SteadyClock::time_point start = SteadyClock::now();
    int64_t throttle = route ? route->throttle : 0;
    while (sent < a.length) {
      uint64_t n = std::min<uint64_t>(chunk.size(), a.length - sent);
      if (faulty && route->stall_after >= 0 && !stalled) {
        uint64_t at = static_cast<uint64_t>(route->stall_after);
        if (sent >= at) {
          // Set once, so a timed stall happens a single time and sending then goes on.
          stalled = true;
          if (route->stall_for.count() > 0) {
            if (!WaitUntil(SteadyClock::now() + route->stall_for)) return false;
            // Moves the start so that the bytes sent so far are due just now. Otherwise the
            // throttle would make up for the stall with a burst.
            start = SteadyClock::now() - ThrottleTime(sent, throttle);
          } else {
            WaitForRelease();
            return false;
          }
        } else {
          // Cuts the piece to stop exactly at the mark. With stall_after 100000, pieces of 65536
          // and 34464 bytes go out, then the stall begins.
          n = std::min(n, at - sent);
        }
      }
      // Tested after the stall, so with equal marks the answer stalls first and then closes.
      if (faulty && route->close_after >= 0) {
        uint64_t at = static_cast<uint64_t>(route->close_after);
        if (sent >= at) return false;
        n = std::min(n, at - sent);
      }
      if (throttle > 0) {
        // Pieces of a twentieth of a second keep the flow even: at 100000 bytes a second, 5000
        // bytes go out every 50 ms. The minimum of 1 keeps very low rates moving.
        n = std::min<uint64_t>(n, std::max<int64_t>(1, throttle / 20));
        if (!WaitUntil(start + ThrottleTime(sent, throttle))) return false;
      }
      Produce(a, a.first + sent, std::span<char>(chunk.data(), n));
      if (a.framing == Route::Framing::kChunked) {
        char size_line[32];
        // A chunk starts with its size in hex: 65536 bytes are announced as 10000.
        int len = std::snprintf(size_line, sizeof size_line, "%llx\r\n",
                                static_cast<unsigned long long>(n));
        asio::write(socket, asio::buffer(size_line, static_cast<size_t>(len)), ec);
        if (!ec) asio::write(socket, asio::buffer(chunk.data(), n), ec);
        if (!ec) asio::write(socket, asio::buffer("\r\n", 2), ec);
      } else {
        asio::write(socket, asio::buffer(chunk.data(), n), ec);
      }
      if (ec) return false;
      sent += n;
      // Counted after each written piece, so BytesSent grows during an answer. Headers and chunk
      // framing are left out.
      CountBytes(request.path, n);
    }
    // Covers a mark equal to the body's length, where the loop ends before its own test. Returning
    // here also withholds the final empty chunk, so a chunked body looks cut off.
    if (faulty && route->close_after >= 0 && sent >= static_cast<uint64_t>(route->close_after) &&
        a.length > 0) {
      return false;
    }
    if (a.framing == Route::Framing::kChunked) {
      asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      if (ec) return false;
    }
    return !a.close;
  }

  // How long the given bytes should take at the rate: 50000 bytes at 200000 a second give 0.25 s.
  // A rate of zero or less means no limit.
  static SteadyClock::duration ThrottleTime(uint64_t bytes, int64_t rate) {
    if (rate <= 0) return SteadyClock::duration::zero();
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
  }
};

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : impl_(std::make_unique<Impl>()) { impl_->Start(options); }

Server::~Server() {
  // The threads must be gone before impl_ is destroyed, since they use it until they end.
  Stop();
  if (!impl_->cert_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->cert_dir, ignored);
  }
}

std::string Server::CertificateFile() const { return impl_->cert_file; }

void Server::Stop() { impl_->Stop(); }

uint16_t Server::Port() const { return impl_->port; }

std::string Server::URL(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// The path is compared with the decoded request path, without the query. Serving a path again
// replaces its route and starts the fault count anew, while answers under way keep the old one.
void Server::Serve(const std::string& path, Route route) {
  auto state = std::make_shared<Impl::RouteState>();
  state->route = std::move(route);
  std::lock_guard lock(impl_->mu);
  impl_->exact[path] = std::move(state);
}

// The prefix is compared as plain text and cut off: "/media/" with the folder "/tmp/x" maps
// "/media/a/b.ts" to "/tmp/x/a/b.ts". The same prefix replaces its earlier entry.
void Server::ServeDir(const std::string& prefix, const std::string& dir, Route options) {
  auto state = std::make_shared<Impl::RouteState>();
  state->route = std::move(options);
  state->dir = dir;
  std::lock_guard lock(impl_->mu);
  auto& folders = impl_->folders;
  std::erase_if(folders, [&](const auto& entry) { return entry.first == prefix; });
  folders.emplace_back(prefix, std::move(state));
}

// Drops both an exact route and a folder with this name. The log and counters stay.
void Server::Remove(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->exact.erase(path);
  std::erase_if(impl_->folders, [&](const auto& entry) { return entry.first == path; });
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<Request> Server::Requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const Request& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t Server::RequestCount(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                           [&](const Request& r) { return r.path == path; }));
}

// Requests already in the log count too, so a call made late does not miss them. Returns false if
// fewer than n have come by the timeout.
bool Server::WaitForRequests(std::string_view path, size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                             [&](const Request& r) { return r.path == path; })) >=
           n;
  });
}

int Server::PeakConcurrent(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->stats.find(path);
  return it == impl_->stats.end() ? 0 : it->second.peak;
}

int Server::Active(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->stats.find(path);
  return it == impl_->stats.end() ? 0 : it->second.active;
}

uint64_t Server::BytesSent(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->stats.find(path);
  return it == impl_->stats.end() ? 0 : it->second.bytes;
}

uint64_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void Server::ClearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
  for (auto& [path, s] : impl_->stats) {
    // Requests still being answered stay counted, so the new peak starts from them instead of
    // zero. The number of connections is not reset.
    s.peak = s.active;
    s.bytes = 0;
  }
}

void Server::ReleaseStalls() {
  std::lock_guard lock(impl_->mu);
  // Frees every answer stalled without a time limit at this moment; each then ends its connection
  // without sending the rest. Timed stalls go on.
  impl_->release_generation++;
  impl_->cv.notify_all();
}

}  // namespace zorv::testserver
