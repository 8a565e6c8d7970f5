// Reading and writing freedesktop desktop entries (.desktop files) and the key files that share
// their form (mimeapps.list): the keys of one group, and the program of an Exec line.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zorv::platform::detail {

// The keys of one [group] of a key file, values unescaped (\s \n \t \r \\). Comments, other
// groups and repeated keys after the first are left out.
std::map<std::string, std::string> keyFileGroup(std::string_view text, std::string_view group);

// The program of an Exec value: its first argument with quoting undone; empty when the value
// can't be read.
std::string execProgram(std::string_view exec);

// One argument written for an Exec value: in double quotes with its special characters escaped,
// percent signs doubled, and escaped again as a key file value (line breaks and tabs too).
std::string execArgument(std::string_view arg);

}  // namespace zorv::platform::detail
