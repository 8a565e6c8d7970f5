#include <cstdio>

#include "tool.hpp"

int main(int argc, char** argv) {
  std::string out, err;
  int code = zorv::feedtool::Main(std::vector<std::string>(argv + 1, argv + argc), &out, &err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return code;
}
