// Helpers shared by tests that make media with ffmpeg or look at files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::testutil {

// Runs a tool to its end within a minute and returns its standard output; a failure to start or
// a non-zero exit fails the calling test, naming what the tool said.
std::string RunTool(const std::string& program, std::vector<std::string> args);

// The whole file ("" when it can't be read).
std::string ReadFile(const std::string& path);

// Replaces the file with data, making missing folders; a failure fails the calling test.
void WriteFile(const std::string& path, std::string_view data);

}  // namespace zorv::testutil
