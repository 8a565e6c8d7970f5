// zorv: the desktop download manager. Until the desktop start-up exists, it computes its paths
// and says where its files live.
#include <cstdio>
#include <string_view>

#include "platform/paths.hpp"

int main(int argc, char** argv) {
  // The only argument so far is the one the login entry passes; anything else is refused rather
  // than silently ignored.
  for (int i = 1; i < argc; i++) {
    if (std::string_view(argv[i]) == "--at-login") continue;
    std::fprintf(stderr, "zorv: unknown argument \"%s\" (the only one so far is --at-login)\n",
                 argv[i]);
    return 2;
  }
  auto paths = zorv::platform::DefaultPaths();
  if (!paths) {
    std::fprintf(stderr, "zorv: %s\n", paths.error().Message().c_str());
    return 1;
  }
  const struct {
    const char* what;
    const std::string& where;
  } lines[] = {
      {"settings", paths->Config},   {"download list", paths->State},
      {"work folders", paths->Work}, {"downloads", paths->Downloads},
      {"tools", paths->Tools},       {"browser extension", paths->Extension},
      {"pictures", paths->Art},      {"socket", paths->Socket},
  };
  std::puts("zorv: the desktop program is not built yet. Its files live here:");
  for (const auto& line : lines) std::printf("  %-18s %s\n", line.what, line.where.c_str());
  return 0;
}
