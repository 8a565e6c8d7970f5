/*
 * Finds copies of the same song or video by comparing each file only with earlier files that share
 * its content key or name key. Pairs with near lengths are joined in a union-find, and a second
 * pass writes out the sets of two or more. Joins chain: with one name key and lengths of 10, 11.5
 * and 13 seconds, the first and last share a group through the middle one.
 */
#include <chrono>
#include <numeric>
#include <unordered_map>

#include "base/path.hpp"
#include "look/look.hpp"

namespace zorv::look {

namespace {

struct SizeKeyHash {
  size_t operator()(const detail::sizeKey& k) const {
    size_t h = std::hash<int64_t>()(k.size);
    h = h * 31 + std::hash<std::string>()(k.ext);
    return h * 31 + std::hash<std::string>()(k.sum);
  }
};

// Sets of positions joined by union by size with path halving.
class UnionFind {
 public:
  explicit UnionFind(size_t n) : parent_(n), size_(n, 1) {
    std::iota(parent_.begin(), parent_.end(), size_t{0});
  }

  size_t Root(size_t i) {
    while (parent_[i] != i) {
      // Pointing to the grandparent shortens the path for later lookups; a root is its own parent,
      // so this can't step past it.
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }

  void Join(size_t a, size_t b) {
    a = Root(a);
    b = Root(b);
    if (a == b) return;
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }

 private:
  std::vector<size_t> parent_;
  std::vector<size_t> size_;
};

}  // namespace

std::vector<std::vector<File>> Groups(const std::vector<File>& files) {
  using std::chrono::seconds;
  UnionFind sets(files.size());
  std::unordered_map<detail::sizeKey, std::vector<size_t>, SizeKeyHash> by_content;
  std::unordered_map<std::string, std::vector<size_t>> by_name;

  for (size_t j = 0; j < files.size(); j++) {
    const File& f = files[j];
    // Skipped files enter neither map, so each stays alone in its set and is left out below.
    if (f.Err || f.Size == 0) continue;
    auto& same_content = by_content[detail::sizeKey{
        .size = f.Size, .ext = detail::lowerText(base::Extension(f.Path)), .sum = f.Sum}];
    for (size_t i : same_content) {
      if (detail::near(files[i].Info.Length, f.Info.Length, seconds(1))) sets.Join(i, j);
    }
    same_content.push_back(j);

    std::string name_key = f.Kind;
    // The zero byte marks where the kind ends, so kind and name can't run together into another
    // pair's key.
    name_key += '\0';
    name_key += SameName(f.Name);
    auto& same_name = by_name[name_key];
    for (size_t i : same_name) {
      if (detail::near(files[i].Info.Length, f.Info.Length, seconds(2))) sets.Join(i, j);
    }
    same_name.push_back(j);
  }

  // A group takes its place when its first member is reached; members keep file order.
  std::vector<size_t> root(files.size());
  std::vector<size_t> members(files.size(), 0);
  for (size_t j = 0; j < files.size(); j++) members[root[j] = sets.Root(j)]++;
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> slot(files.size(), kNone);
  std::vector<std::vector<File>> groups;
  for (size_t j = 0; j < files.size(); j++) {
    if (members[root[j]] < 2) continue;
    if (slot[root[j]] == kNone) {
      slot[root[j]] = groups.size();
      groups.emplace_back().reserve(members[root[j]]);
    }
    groups[slot[root[j]]].push_back(files[j]);
  }
  return groups;
}

}  // namespace zorv::look
