#include "testutil/testutil.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/context.hpp"
#include "base/process.hpp"

namespace zorv::testutil {

std::string RunTool(const std::string& program, std::vector<std::string> args) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto out = base::RunCommand(ctx, base::Command{.program = program, .args = std::move(args)});
  cancel();
  EXPECT_TRUE(out) << program << ": " << out.error().Message();
  if (!out) return "";
  EXPECT_TRUE(out->status.ok()) << program << " " << out->status.String() << ": " << out->err;
  return out->out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  EXPECT_TRUE(out.good()) << "writing " << path;
}

}  // namespace zorv::testutil
