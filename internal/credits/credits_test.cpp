/*
 * Checks the notices against the program they describe. Besides the decoded document's structure,
 * it reads the needed libraries from the program's ELF file, asks dpkg-query which packages hold
 * them, and looks for those packages in the notes of the "Libraries" group. Linking a new library
 * thus fails the test until a notice names its package. The lookup needs a system with Debian's
 * package database.
 */
#include "credits/credits.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"

namespace zorv::credits {
namespace {

// The libraries a program names as needed (its DT_NEEDED entries), read from its ELF file.
std::vector<std::string> Needed(const std::string& path) {
  auto bytes = base::ReadFile(path);
  EXPECT_TRUE(bytes) << path;
  // ASSERT macros can't be used in a function that returns a value, so the failure is recorded
  // above and an empty list returned.
  if (!bytes) return {};
  const std::string& b = *bytes;
  Elf64_Ehdr eh;
  if (b.size() < sizeof eh) return {};
  // Headers are copied out because bytes inside a string needn't be aligned for these structs.
  std::memcpy(&eh, b.data(), sizeof eh);
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    // The step between section headers is the size the file states: with 64-byte entries, section
    // 2 starts 128 bytes after e_shoff.
    std::memcpy(&sh, b.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < eh.e_shnum; i++) {
    Elf64_Shdr dyn = section(i);
    if (dyn.sh_type != SHT_DYNAMIC) continue;
    // For a dynamic section, sh_link is the index of the string table its names are kept in.
    Elf64_Shdr strings = section(dyn.sh_link);
    for (size_t off = 0; off + sizeof(Elf64_Dyn) <= dyn.sh_size; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      std::memcpy(&d, b.data() + dyn.sh_offset + off, sizeof d);
      // d_val is an offset into that string table; the name there ends at its zero byte, where the
      // string's constructor stops.
      if (d.d_tag == DT_NEEDED) out.emplace_back(b.data() + strings.sh_offset + d.d_un.d_val);
    }
  }
  return out;
}

// The Debian packages holding each of the shared libraries, by file name (one library can come in
// several packages, for other architectures).
std::map<std::string, std::set<std::string>> DebianPackages(const std::vector<std::string>& libs) {
  base::Command cmd{"dpkg-query", {"-S"}};
  for (const auto& lib : libs) cmd.args.push_back("*/" + lib);
  auto out = base::RunCommand(base::Context::Background(), cmd);
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  std::map<std::string, std::set<std::string>> found;
  if (!out) return found;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    // A line looks like "libc6:amd64: /usr/lib/x86_64-linux-gnu/libc.so.6". Searching for the
    // colon with its space skips the one before the architecture.
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string file = line.substr(line.rfind('/') + 1);
    std::istringstream pkgs(line.substr(0, colon));
    for (std::string pkg; std::getline(pkgs, pkg, ',');) {
      pkg.erase(0, pkg.find_first_not_of(' '));
      // Cutting at the colon drops the architecture, so "libc6:amd64, libc6:i386" adds the single
      // name "libc6".
      found[file].insert(pkg.substr(0, pkg.find(':')));
    }
  }
  return found;
}

TEST(CreditsTest, TheNoticesDecodeWithTheirGroupsAndEachTextOnce) {
  auto n = Load();
  ASSERT_TRUE(n) << n.error().Message();
  std::vector<std::string> titles;
  for (const auto& g : n->Groups) {
    titles.push_back(g.Title);
    EXPECT_FALSE(g.Parts.empty()) << g.Title;
    for (const auto& p : g.Parts) {
      EXPECT_FALSE(p.License.empty()) << p.Name;
      // These two must be ASSERTs: the index is used on Texts right after them.
      ASSERT_GE(p.Text, 0) << p.Name;
      ASSERT_LT(p.Text, static_cast<int64_t>(n->Texts.size())) << p.Name;
      EXPECT_GT(n->Texts[p.Text].size(), 100u) << p.Name;
    }
  }
  // The order counts as well, since the checks below take Groups[0] for the programs and Groups[1]
  // for the fonts.
  EXPECT_EQ(titles, (std::vector<std::string>{"Programs", "Fonts", "Libraries", "Data"}));
  EXPECT_EQ(std::set<std::string>(n->Texts.begin(), n->Texts.end()).size(), n->Texts.size());
  std::vector<std::string> programs;
  for (const auto& p : n->Groups[0].Parts) programs.push_back(p.Name);
  EXPECT_EQ(programs, (std::vector<std::string>{"yt-dlp", "FFmpeg"}));
  EXPECT_NE(n->Texts[n->Groups[1].Parts[0].Text].find("SIL OPEN FONT LICENSE"), std::string::npos);
}

TEST(CreditsTest, EveryLinkedLibraryHasANotice) {
  auto n = Load();
  ASSERT_TRUE(n);
  std::string noted;
  for (const auto& g : n->Groups) {
    if (g.Title != "Libraries") continue;
    // The space before and the comma after let whole names be searched for: "liba1, libb2" becomes
    // " liba1, libb2,", in which " libb," isn't found.
    for (const auto& p : g.Parts) noted += " " + p.Note + ",";
  }
  // The C and C++ runtimes (and the sanitizers of test builds) come with the compiler.
  const std::set<std::string> runtimes = {"libc6",    "libstdc++6", "libgcc-s1",
                                          "libasan8", "libubsan1",  "libtsan2"};
  auto needed = Needed(ZORV_PROGRAM);
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(needed.empty());
  auto packages = DebianPackages(needed);
  for (const auto& lib : needed) {
    const auto& pkgs = packages[lib];
    ASSERT_FALSE(pkgs.empty()) << lib << " comes from no Debian package";
    bool found = false;
    for (const auto& pkg : pkgs) {
      found = found || runtimes.contains(pkg) || noted.find(" " + pkg + ",") != std::string::npos;
    }
    EXPECT_TRUE(found) << lib << " has no part in \"Libraries\"";
  }
}

TEST(CreditsTest, TheAgreementIsTheRepositorysFileWhole) {
  auto file = base::ReadFile(std::string(ZORV_SOURCE_DIR) + "/LICENSE-AGREEMENT.txt");
  ASSERT_TRUE(file);
  // Compared byte for byte, so even a changed line ending or a missing last newline fails.
  EXPECT_EQ(License(), *file);
}

}  // namespace
}  // namespace zorv::credits
