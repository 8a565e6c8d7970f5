#include "dupes/find.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "base/unicode.hpp"
#include "look/look.hpp"
#include "meta/meta.hpp"

namespace zorv::dupes {
namespace {

using std::chrono::seconds;

constexpr size_t kReadSize = 1 << 20;
// Files of one size are told apart by their first bytes before any is read whole.
constexpr size_t kHeadSize = 4096;
constexpr base::Duration kNameAllowance = seconds(3);
constexpr base::Duration kSoundAllowance = seconds(3);
constexpr double kSameSound = 0.8;
// The most sound a print decodes, and what a file of unknown length is taken to have.
constexpr base::Duration kPrintedSound = seconds(kPrintSeconds);
// Why a name group is not sure when nothing but the names agree.
constexpr std::string_view kOnlyNames = "Only their names are alike";
constexpr std::string_view kNotSameSound = "They don't sound alike";

std::string kindOf(const std::string& path) { return media::KindOf(path).value_or(""); }

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Files that repeat an earlier file under another path (a folder given twice through a bind mount
// or a link, or a hard link): comparing a file with itself would offer the only copy for the bin.
// Files that can't be looked at stay in; the modes decide what to do with them.
std::vector<bool> repeats(const std::vector<File>& files) {
  std::vector<bool> out(files.size());
  std::set<std::pair<dev_t, ino_t>> seen;
  for (size_t i = 0; i < files.size(); i++) {
    auto st = base::Stat(files[i].Path);
    if (!st) continue;
    out[i] = !seen.emplace(st->st_dev, st->st_ino).second;
  }
  return out;
}

// Reads from fd until buf is full or the file ends; how much buf holds.
base::Result<size_t> fill(int fd, std::string& buf, const std::string& path) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The first kHeadSize + 1 bytes of a file, or all of it when it is shorter: one byte more than a
// head, so that a file which grew since it was listed is not taken for a whole small one.
base::Result<std::string> head(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string buf(kHeadSize + 1, '\0');
  auto got = fill(fd->get(), buf, path);
  if (!got) return std::unexpected(got.error());
  buf.resize(*got);
  return buf;
}

// Links files with the same bytes. Only files that share their size with another are read: first
// their heads, and only files whose size and head are both shared are read whole.
base::Error byBytes(const base::Context& ctx, const std::vector<File>& files,
                    const std::vector<bool>& skip, detail::Forest& forest,
                    const ProgressFunc& progress) {
  std::map<int64_t, std::vector<size_t>> buckets;
  for (size_t i = 0; i < files.size(); i++) {
    if (!skip[i] && files[i].Size > 0) buckets[files[i].Size].push_back(i);
  }
  int64_t total = 0;
  for (const auto& [size, members] : buckets) {
    if (members.size() >= 2) total += static_cast<int64_t>(members.size());
  }
  int64_t done = 0;
  auto settled = [&](size_t count) {
    for (size_t k = 0; k < count; k++) {
      done++;
      if (progress) progress(done, total);
    }
  };
  for (const auto& [size, members] : buckets) {
    if (members.size() < 2) continue;
    std::map<std::string, std::vector<size_t>> heads;
    for (size_t i : members) {
      if (ctx.Done()) return ctx.Err();
      auto got = head(files[i].Path);
      if (got) {
        heads[std::move(*got)].push_back(i);
      } else {
        settled(1);
      }
    }
    for (const auto& [bytes, same] : heads) {
      if (same.size() < 2) {
        settled(same.size());
        continue;
      }
      if (bytes.size() == static_cast<size_t>(size)) {
        // The head was the whole file, as listed.
        for (size_t i : same) forest.Link(i, same.front());
        settled(same.size());
        continue;
      }
      if (same.size() == 2) {
        // Two files (the usual case) are compared with each other, which reads nothing more
        // than hashing them and stops at their first difference.
        auto alike = detail::sameBytes(ctx, files[same[0]].Path, files[same[1]].Path);
        if (ctx.Done()) return ctx.Err();
        settled(2);
        if (alike && *alike) forest.Link(same[1], same[0]);
        continue;
      }
      std::unordered_map<std::string, size_t> first;
      for (size_t i : same) {
        auto digest = detail::hash(ctx, files[i].Path);
        if (ctx.Done()) return ctx.Err();
        settled(1);
        if (!digest) continue;
        auto [it, added] = first.emplace(*digest, i);
        if (!added) forest.Link(i, it->second);
      }
    }
  }
  return {};
}

// The key of the "name" mode: the kind by extension, a zero byte, the name without copy marks.
std::string nameKey(const std::string& path) {
  std::string key = kindOf(path);
  key.push_back('\0');
  key += look::SameName(path);
  return key;
}

// Links files of one kind and one name key with the key's first file, noting pairs whose lengths
// differ by more than 3 seconds. The pairs of a first file and a later one, in input order.
std::vector<std::pair<size_t, size_t>> byName(
    const std::vector<File>& files, const std::vector<bool>& skip, detail::Forest& forest,
    std::map<std::pair<size_t, size_t>, std::string>& notes) {
  std::unordered_map<std::string, size_t> first;
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t i = 0; i < files.size(); i++) {
    if (skip[i]) continue;
    auto [it, added] = first.emplace(nameKey(files[i].Path), i);
    if (added) continue;
    size_t head = it->second;
    forest.Link(i, head);
    pairs.emplace_back(head, i);
    std::string note = detail::lengthNote(files[head].Info.Length, files[i].Info.Length);
    if (!note.empty()) notes[{head, i}] = std::move(note);
  }
  return pairs;
}

// The print of f, its run held to printLimit of f's length (a hung decode fails this file only).
base::Result<Print> printWithin(const base::Context& ctx, const PrintFunc& print, const File& f,
                                base::Duration print_time) {
  auto [limited, release] = base::WithTimeout(ctx, detail::printLimit(f.Info.Length, print_time));
  auto got = print ? print(limited, f.Path) : Fingerprint(limited, "", f.Path);
  release();
  return got;
}

// Names alone don't make copies sure: two songs called "01 Intro" of two albums share them. Each
// pair of a name group that its lengths left alike must also agree by its bytes or its sound;
// one that doesn't is noted, so that its group is offered as likely, not sure.
base::Error confirmNames(const base::Context& ctx, const std::vector<File>& files,
                         const std::vector<std::pair<size_t, size_t>>& pairs,
                         std::map<std::pair<size_t, size_t>, std::string>& notes,
                         const PrintFunc& print, const ProgressFunc& progress,
                         base::Duration print_time) {
  std::vector<std::pair<size_t, size_t>> open;
  for (const auto& pair : pairs) {
    if (!notes.contains(pair)) open.push_back(pair);
  }
  std::map<size_t, std::optional<Print>> prints;  // by file, once asked
  auto printed = [&](size_t i) -> const std::optional<Print>& {
    auto it = prints.find(i);
    if (it != prints.end()) return it->second;
    std::optional<Print>& slot = prints[i];
    if (files[i].Info.Audio) {
      auto got = printWithin(ctx, print, files[i], print_time);
      if (got && !got->empty()) slot = std::move(*got);
    }
    return slot;
  };
  const int64_t total = static_cast<int64_t>(open.size());
  int64_t done = 0;
  for (const auto& [a, b] : open) {
    if (ctx.Done()) return ctx.Err();
    bool same = false;
    if (files[a].Size > 0 && files[a].Size == files[b].Size) {
      auto alike = detail::sameBytes(ctx, files[a].Path, files[b].Path);
      same = alike && *alike;
    }
    std::string_view note;
    if (!same) {
      const std::optional<Print>& pa = printed(a);
      const std::optional<Print>& pb = printed(b);
      if (ctx.Done()) return ctx.Err();
      if (!pa || !pb) {
        note = kOnlyNames;
      } else if (Likeness(*pa, *pb) < kSameSound) {
        note = kNotSameSound;
      }
    }
    if (!note.empty()) notes[{a, b}] = std::string(note);
    if (progress) progress(++done, total);
  }
  return {};
}

bool partners(const File& a, const File& b) {
  base::Duration la = a.Info.Length, lb = b.Info.Length;
  if (la <= base::Duration::zero() || lb <= base::Duration::zero()) return false;
  if (kindOf(a.Path) != kindOf(b.Path)) return false;
  base::Duration shorter = std::min(la, lb);
  base::Duration allowance = std::max(kSoundAllowance, base::Duration(shorter.count() / 50));
  return std::chrono::abs(la - lb) <= allowance;
}

// Links files whose prints are alike. Only files of about the same length and kind are compared,
// and each of those is printed once.
base::Error bySound(const base::Context& ctx, const std::vector<File>& files,
                    const std::vector<bool>& skip, detail::Forest& forest, const PrintFunc& print,
                    const ProgressFunc& progress, base::Duration print_time) {
  std::vector<size_t> order;
  for (size_t i = 0; i < files.size(); i++) {
    if (!skip[i]) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a].Info.Length < files[b].Info.Length; });
  std::vector<std::pair<size_t, size_t>> pairs;
  std::vector<size_t> wanted;
  std::vector<bool> marked(files.size());
  auto mark = [&](size_t i) {
    if (!marked[i]) wanted.push_back(i);
    marked[i] = true;
  };
  for (size_t p = 0; p < order.size(); p++) {
    for (size_t q = p + 1; q < order.size(); q++) {
      if (!partners(files[order[p]], files[order[q]])) break;
      pairs.emplace_back(order[p], order[q]);
      mark(order[p]);
      mark(order[q]);
    }
  }
  std::vector<std::optional<Print>> prints(files.size());
  int64_t total = static_cast<int64_t>(wanted.size());
  int64_t asked = 0;
  for (size_t i : wanted) {
    if (ctx.Done()) return ctx.Err();
    auto got = printWithin(ctx, print, files[i], print_time);
    if (got) prints[i] = std::move(*got);
    asked++;
    if (progress) progress(asked, total);
  }
  for (auto [a, b] : pairs) {
    if (!prints[a] || !prints[b] || prints[a]->empty() || prints[b]->empty()) continue;
    if (Likeness(*prints[a], *prints[b]) >= kSameSound) forest.Link(a, b);
  }
  return {};
}

int64_t extras(const File& f) {
  int64_t n = f.Beside + static_cast<int64_t>(f.Info.Subtitles.size());
  if (f.Info.Cover) n++;
  if (f.Info.Tags.IsSet()) n++;
  return n;
}

int64_t standing(const File& f) { return f.Info.Video ? f.Info.Video->Height : detail::score(f); }

int64_t audioRate(const media::Info& info) {
  if (!info.Audio) return 0;
  return info.Audio->Bitrate != 0 ? info.Audio->Bitrate : info.Bitrate;
}

}  // namespace

bool IsLossless(std::string_view codec) {
  return codec == "flac" || codec == "alac" || codec == "wavpack" || codec == "ape" ||
         codec.starts_with("pcm_");
}

namespace detail {

Forest::Forest(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), size_t{0}); }

size_t Forest::Root(size_t i) {
  while (parent_[i] != i) {
    parent_[i] = parent_[parent_[i]];
    i = parent_[i];
  }
  return i;
}

void Forest::Link(size_t a, size_t b) {
  size_t ra = Root(a), rb = Root(b);
  if (ra != rb) parent_[ra] = rb;
}

int64_t score(const File& f) {
  int64_t n = 0;
  if (f.Info.Audio) {
    n = audioRate(f.Info);
    if (IsLossless(f.Info.Audio->Codec)) n += 100000;
  }
  if (f.Info.Video) n += f.Info.Video->Height * 1000 + f.Info.Video->Bitrate;
  return n;
}

bool better(const File& a, const File& b) {
  if (int64_t sa = standing(a), sb = standing(b); sa != sb) return sa > sb;
  if (bool ca = look::IsCopy(a.Path), cb = look::IsCopy(b.Path); ca != cb) return !ca;
  if (int64_t ea = extras(a), eb = extras(b); ea != eb) return ea > eb;
  if (int64_t sa = score(a), sb = score(b); sa != sb) return sa > sb;
  if (a.Size != b.Size) return a.Size > b.Size;
  if (a.Modified != b.Modified) return a.Modified < b.Modified;
  size_t na = baseName(a.Path).size(), nb = baseName(b.Path).size();
  if (na != nb) return na < nb;
  return a.Path < b.Path;
}

std::string quality(const media::Info& info) {
  if (info.Video && info.Video->Height > 0) return base::Sprintf("%dp", info.Video->Height);
  if (info.Audio && IsLossless(info.Audio->Codec)) {
    std::string_view codec = info.Audio->Codec;
    if (codec.starts_with("pcm_")) codec.remove_prefix(4);
    std::string out(codec);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  if (int64_t rate = audioRate(info); rate > 0) return base::Sprintf("%d kb/s", rate);
  return "";
}

std::string titleOf(const File& f) {
  const meta::Tags& tags = f.Info.Tags;
  if (!f.Info.Video && !tags.Title.empty() && !tags.Artist.empty()) {
    return tags.Title + " · " + tags.Artist;
  }
  if (!tags.Title.empty()) return tags.Title;
  std::string_view name = baseName(f.Path);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

base::Result<bool> sameBytes(const base::Context& ctx, const std::string& a, const std::string& b) {
  auto fa = base::OpenFile(a, O_RDONLY);
  if (!fa) return std::unexpected(fa.error());
  auto fb = base::OpenFile(b, O_RDONLY);
  if (!fb) return std::unexpected(fb.error());
  std::string ba(kReadSize, '\0'), bb(kReadSize, '\0');
  for (;;) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    auto na = fill(fa->get(), ba, a);
    if (!na) return std::unexpected(na.error());
    auto nb = fill(fb->get(), bb, b);
    if (!nb) return std::unexpected(nb.error());
    if (*na != *nb || std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
    if (*na < kReadSize) return true;
  }
}

base::Result<std::string> hash(const base::Context& ctx, const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto hasher = base::Hasher::New("sha256");
  if (!hasher) return std::unexpected(hasher.error());
  std::string buf(kReadSize, '\0');
  for (;;) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    hasher->Update(buf.data(), static_cast<size_t>(n));
  }
  return hasher->Finish();
}

std::string lengthNote(base::Duration a, base::Duration b) {
  base::Duration diff = std::chrono::abs(a - b);
  if (diff <= kNameAllowance) return "";
  // Whole seconds, halves away from zero (the difference is never negative).
  auto secs = (diff + std::chrono::milliseconds(500)) / seconds(1);
  return base::Sprintf("Their lengths differ by %s", base::FormatDuration(seconds(secs)));
}

base::Duration printLimit(base::Duration length, base::Duration print_time) {
  base::Duration decoded =
      length > base::Duration::zero() ? std::min(length, kPrintedSound) : kPrintedSound;
  double share = static_cast<double>(decoded.count()) / static_cast<double>(kPrintedSound.count());
  return print_time + std::chrono::duration_cast<base::Duration>(print_time * share);
}

}  // namespace detail

base::Result<std::vector<Group>> Find(const base::Context& ctx, const std::vector<File>& given,
                                      std::string_view mode, const PrintFunc& print,
                                      const ProgressFunc& progress, base::Duration print_time,
                                      const FactsFunc& facts) {
  std::vector<bool> skip = repeats(given);
  detail::Forest forest(given.size());
  std::map<std::pair<size_t, size_t>, std::string> notes;
  // With a source of facts, the files are copied once and their facts filled as a mode needs
  // them; a file whose facts fail is skipped from then on.
  std::vector<File> filled;
  if (facts) filled = given;
  const std::vector<File>& files = facts ? filled : given;
  auto need = [&](const std::vector<size_t>& which) -> base::Error {
    if (!facts || which.empty()) return {};
    std::vector<std::string> paths;
    paths.reserve(which.size());
    for (size_t i : which) paths.push_back(filled[i].Path);
    base::Error err =
        facts(ctx, paths, [&](size_t k, const media::Info& info, const base::Error& failed) {
          if (failed) {
            skip[which[k]] = true;
          } else {
            filled[which[k]].Info = info;
          }
        });
    if (!err && ctx.Done()) err = ctx.Err();
    return err;
  };
  auto open = [&](auto&& wanted) {
    std::vector<size_t> which;
    for (size_t i = 0; i < files.size(); i++) {
      if (!skip[i] && wanted(i)) which.push_back(i);
    }
    return which;
  };
  if (mode == kModeFile) {
    if (base::Error err = byBytes(ctx, files, skip, forest, progress)) return std::unexpected(err);
    if (facts) {
      std::map<size_t, size_t> count;  // by root
      for (size_t i = 0; i < files.size(); i++) {
        if (!skip[i]) count[forest.Root(i)]++;
      }
      if (base::Error err = need(open([&](size_t i) { return count[forest.Root(i)] >= 2; }))) {
        return std::unexpected(err);
      }
    }
  } else if (mode == kModeName) {
    if (facts) {
      std::unordered_map<std::string, size_t> count;
      std::vector<std::string> keys(files.size());
      for (size_t i = 0; i < files.size(); i++) {
        if (skip[i]) continue;
        keys[i] = nameKey(files[i].Path);
        count[keys[i]]++;
      }
      if (base::Error err = need(open([&](size_t i) { return count[keys[i]] >= 2; }))) {
        return std::unexpected(err);
      }
    }
    auto pairs = byName(files, skip, forest, notes);
    if (base::Error err = confirmNames(ctx, files, pairs, notes, print, progress, print_time)) {
      return std::unexpected(err);
    }
  } else {
    if (base::Error err = need(open([](size_t) { return true; }))) return std::unexpected(err);
    if (base::Error err = bySound(ctx, files, skip, forest, print, progress, print_time)) {
      return std::unexpected(err);
    }
  }

  std::map<size_t, std::vector<size_t>> members;  // by root, each in input order
  for (size_t i = 0; i < files.size(); i++) {
    if (!skip[i]) members[forest.Root(i)].push_back(i);
  }
  std::map<size_t, std::string> why;  // by root; the last noted pair in input order wins
  for (const auto& [pair, note] : notes) why[forest.Root(pair.first)] = note;

  std::vector<Group> groups;
  for (auto& [root, list] : members) {
    if (list.size() < 2) continue;
    std::stable_sort(list.begin(), list.end(),
                     [&](size_t a, size_t b) { return detail::better(files[a], files[b]); });
    const File& best = files[list.front()];
    Group g;
    g.Title = detail::titleOf(best);
    g.Kind = kindOf(best.Path);
    g.Length = best.Info.Length;
    for (size_t i : list) {
      g.Copies.push_back(Copy{.Path = files[i].Path,
                              .Size = files[i].Size,
                              .Quality = detail::quality(files[i].Info),
                              .Best = g.Copies.empty()});
    }
    if (auto it = why.find(root); it != why.end()) {
      g.Sure = false;
      g.Why = it->second;
    }
    groups.push_back(std::move(g));
  }
  std::vector<std::string> keys;
  std::vector<size_t> order(groups.size());
  std::iota(order.begin(), order.end(), size_t{0});
  for (const Group& g : groups) keys.push_back(base::ToLower(g.Title));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (groups[a].Sure != groups[b].Sure) return groups[a].Sure;
    return keys[a] < keys[b];
  });
  std::vector<Group> out;
  out.reserve(groups.size());
  for (size_t i : order) out.push_back(std::move(groups[i]));
  return out;
}

}  // namespace zorv::dupes
