// Small texts for people and for the log: a byte count, and an error text without the queries of
// the addresses in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::base {

// A byte count for people: "0 B", "2 KB", "1.0 MB", "10 MB".
std::string SizeText(int64_t bytes);

// The text with the query and fragment cut from every web address in it: errors may name signed
// links, whose tokens must not reach the log.
std::string WithoutQueries(std::string_view text);

}  // namespace zorv::base
