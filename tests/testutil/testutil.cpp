#include "testutil/testutil.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"

namespace zorv::testutil {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  auto made = base::MakeTempDir(parent + "/zorv-test-");
  EXPECT_TRUE(made) << made.error().Message();
  if (made) path_ = std::move(*made);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // A test that left something unremovable behind has failed already or doesn't care.
  (void)base::RemoveAll(path_);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string TempDir::File(std::string_view name, std::string_view data, unsigned mode) const {
  std::string path = *this / name;
  WriteFile(path, data);
  EXPECT_TRUE(base::Chmod(path, static_cast<mode_t>(mode)).ok()) << "chmod " << path;
  return path;
}

std::string TempDir::Sub(std::string_view name) const {
  std::string path = *this / name;
  base::Error err = base::MakeDirs(path, 0700);
  EXPECT_FALSE(err) << err.Message();
  return path;
}

std::string RunTool(const std::string& program, std::vector<std::string> args) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto out = base::RunCommand(ctx, base::Command{.program = program, .args = std::move(args)});
  cancel();
  EXPECT_TRUE(out) << program << ": " << out.error().Message();
  if (!out) return "";
  EXPECT_TRUE(out->status.ok()) << program << " " << out->status.String() << ": " << out->err;
  return out->out;
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (done()) return true;
  }
  return done();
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
