// zorv: the desktop download manager. Until the desktop start-up exists, it reports where its
// files live.
#include <cstdio>

int main() {
  std::puts("zorv: the desktop program is not built yet");
  return 0;
}
