// What the work folder's "stream.json" knows of a download's HLS formats: the playlist's shape
// when the download began (so that pieces of another version are never joined to it) and the
// exact size counted with the site (so that a later run asks the site nothing again).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "engine/runner.hpp"
#include "net/browser.hpp"
#include "streamdl/stream.hpp"

namespace zorv::streamdl::detail {

namespace fs = std::filesystem;

namespace {

// The one place that names the file, so reading and writing can't drift apart on its path.
std::string KnownFile(const std::string& folder) {
  return (fs::path(folder) / "stream.json").string();
}

}  // namespace

// Built on the first call and shared from then on, so the playlist checks and counts of all
// streams in the process reuse the same idle connections, at most six of them.
const net::Client& httpClient() {
  static const net::Client client({.timeout = std::chrono::seconds(20), .max_idle_connections = 6});
  return client;
}

// Gates both checkShape and countSize: a format fetched any other way, or without an address, gets
// no row here and keeps its plain estimate.
bool countable(const ytdlp::Format& format) {
  return format.Protocol == "m3u8_native" && !format.URL.empty();
}

// Takes no lock itself; the methods of knownFile call it with mu_ held. A missing file and an
// unreadable one both give an empty map, so a damaged record costs a new count and doesn't stop
// the run.
std::map<std::string, known> readKnown(const std::string& folder) {
  std::map<std::string, known> out;
  auto text = base::ReadFile(KnownFile(folder));
  if (!text) return out;
  // A failed parse may have filled some rows already; half a record is dropped whole.
  if (base::json::Unmarshal(*text, &out)) out.clear();
  return out;
}

std::map<std::string, known> knownFile::Rows() {
  std::lock_guard lock(mu_);
  return readKnown(folder_);
}

// An unknown format gives a default row, which callers recognise by its zero Bytes or Inode.
known knownFile::Of(const std::string& format_id) {
  std::lock_guard lock(mu_);
  auto rows = readKnown(folder_);
  auto it = rows.find(format_id);
  return it == rows.end() ? known{} : it->second;
}

void knownFile::Write(const std::map<std::string, known>& rows) {
  std::lock_guard lock(mu_);
  write(rows);
}

// Expects mu_ to be held by Write or Change. A failure is logged and not returned, as the download
// itself can go on without the record.
void knownFile::write(const std::map<std::string, known>& rows) {
  // The work folder goes when the download ends: a late write must not bring it back.
  base::Error err = base::AtomicWrite(KnownFile(folder_), base::json::Marshal(rows),
                                      base::AtomicOptions{.make_folders = false});
  if (!err || base::ErrnoOf(err) == ENOENT) return;
  log_.Warn("couldn't keep what is known of a stream", {{"dir", folder_}, {"err", err}});
}

// Reads, changes and writes under one lock, so that two counts ending together can't overwrite
// each other's row. The callback returns whether to write; it must not call this object's other
// locking methods, which would lock mu_ again.
void knownFile::Change(const std::function<bool(std::map<std::string, known>& rows)>& change) {
  std::lock_guard lock(mu_);
  auto rows = readKnown(folder_);
  if (change(rows)) write(rows);
}

// Takes the shape the count began with, and drops the result when the row is gone or differs.
void knownFile::KeepCount(const std::string& format_id, const hls::Shape& shape, int64_t bytes) {
  Change([&](std::map<std::string, known>& rows) {
    auto it = rows.find(format_id);
    // A row whose shape changed since the count began belongs to another version.
    if (it == rows.end() || !hls::Shape{it->second.Pieces, it->second.Seconds}.Same(shape)) {
      return false;
    }
    it->second.Bytes = bytes;
    return true;
  });
}

// Device, inode and birth time together tell a file from a later one at the same path, since a
// freed inode number can be used again. A symlink is identified as itself, not as its target.
std::optional<known> identity(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) {
    return std::nullopt;
  }
  known id{.Device = ::makedev(st.stx_dev_major, st.stx_dev_minor), .Inode = st.stx_ino};
  // Not every filesystem keeps a birth time, so the mask is asked first. The value is in
  // nanoseconds: 5 s and 7 ns become 5,000,000,007.
  if (st.stx_mask & STATX_BTIME) {
    id.Born = st.stx_btime.tv_sec * 1'000'000'000LL + st.stx_btime.tv_nsec;
  }
  return id;
}

void knownFile::keepIdentity(std::string_view key, const std::string& file) {
  std::optional<known> id = identity(file);
  // A file that can't be looked at leaves the row as it was.
  if (!id) return;
  Change([&](std::map<std::string, known>& rows) {
    rows[std::string(key)] = *id;
    return true;
  });
}

bool knownFile::sameIdentity(std::string_view key, const std::string& file) {
  known kept = Of(std::string(key));
  std::optional<known> id = identity(file);
  // A zero inode means nothing was recorded under the key, which must not match.
  return kept.Inode != 0 && id && id->Device == kept.Device && id->Inode == kept.Inode &&
         id->Born == kept.Born;
}

void knownFile::KeepLink(const std::string& file) { keepIdentity(kLinkKey, file); }
bool knownFile::OwnLink(const std::string& file) { return sameIdentity(kLinkKey, file); }
void knownFile::KeepPlaced(const std::string& file) { keepIdentity(kPlacedKey, file); }
bool knownFile::Placed(const std::string& file) { return sameIdentity(kPlacedKey, file); }

hls::Client stream::site(const ytdlp::Format& format) {
  hls::Client c;
  c.HTTP = &httpClient();
  for (const auto& [name, value] : format.HTTPHeaders)
    c.Headers[net::canonicalHeader(name)] = value;
  // Set after the format's own headers, so the job's win; canonical names make differently cased
  // spellings share one entry.
  for (const auto& [name, value] : headersFor(job_, format.URL))
    c.Headers[net::canonicalHeader(name)] = value;
  c.Cookies = job_.Cookies;
  c.Tasks = &tasks_;
  return c;
}

base::Error stream::checkShape(const base::Context& ctx, const ytdlp::Format& format) {
  if (!countable(format)) return {};
  auto shape = site(format).Shape(ctx, format.URL);
  // A playlist that can't be fetched proves nothing about its version, so the run goes on.
  if (!shape) return {};
  std::string said;  // set when the playlist is another version
  known_rows_.Change([&](std::map<std::string, known>& rows) {
    known& row = rows[format.FormatID];
    hls::Shape had{row.Pieces, row.Seconds};
    bool same = had.Same(*shape);
    // A new row, or a changed playlist with nothing fetched yet, takes the current shape and
    // resets the count to 0. With content on disk, 120 recorded pieces against 118 now leave the
    // row alone and end in the wrong link error.
    if (row.Pieces == 0 || (!same && !started_with_content_)) {
      row = {shape->Pieces, shape->Seconds, 0};
      return true;
    }
    if (!same) {
      said = base::Sprintf(
          "The link's playlist has %d pieces, %.1f seconds long; the download began on %d, %.1f "
          "seconds",
          shape->Pieces, shape->Seconds, had.Pieces, had.Seconds);
    }
    return false;
  });
  if (said.empty()) return {};
  report_.Said(said);
  return engine::NewWrongLink(
      "the link plays another version of the video, which can't carry on from where this one "
      "stopped");
}

// Relies on the row checkShape wrote: without it KeepCount has nowhere to put the result. The task
// holds into by reference, so the estimate must live until endCounts returns.
void stream::countSize(const base::Context& ctx, sizeEstimate& into, int workers,
                       const std::string& name, const ytdlp::Format& format) {
  if (!countable(format)) return;
  known row = known_rows_.Of(format.FormatID);
  if (row.Bytes > 0) {
    into.counted = row.Bytes;
    return;
  }
  hls::Shape shape{row.Pieces, row.Seconds};
  // A count the group refuses (it never closes while runs last) leaves the estimate as it is.
  (void)counts_.Go([this, ctx, &into, workers, name, format, shape] {
    hls::Client client = site(format);
    // Guesses steer the estimate while counting; once counted is set, sizeEstimate::update prefers
    // it to them.
    auto total =
        client.Count(ctx, format.URL, workers, [&into](int64_t guess) { into.guessed = guess; });
    if (!total) {
      // A stopped run is no news about the size, so nothing is said.
      if (ctx.Done()) return;
      report_.Said(base::Sprintf("The %s's size stays an estimate: %v", name, total.error()));
      return;
    }
    into.counted = *total;
    known_rows_.KeepCount(format.FormatID, shape, *total);
    report_.Said(base::Sprintf("Counted the %s's size with the site, piece by piece: %d bytes",
                               name, *total));
  });
}

void stream::endCounts() { counts_.Wait(); }

}  // namespace zorv::streamdl::detail
