// The pieces of Engine::Have, reachable by tests.
#pragma once

#include <string>
#include <string_view>

#include "engine/download.hpp"
#include "engine/files.hpp"

namespace zorv::engine::detail {

// "1080p" for "Best (1080P)"; a label without such a run gives itself trimmed and lower-cased.
std::string qualityKey(std::string_view label);
// Whether the download stands for the queried thing.
bool haveMatch(const Download& d, const HaveQuery& q);
// 4 running or queued, 3 waiting, 2 done, 1 failed, 0 anything else.
int haveRank(std::string_view status);
// Whether a beats b: a higher rank, else created later.
bool haveBetter(const Download& a, const Download& b);

}  // namespace zorv::engine::detail
