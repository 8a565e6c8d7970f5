// Tags and covers for songs: reading what a file says about itself, comparing it with catalogue
// candidates, and the song finder's records. The finder's records and IsSure are the package's
// interface; the reading and rating functions live in detail for the finder and its lookups.
#pragma once

#include "retag/apply.hpp"
#include "retag/finder.hpp"
#include "retag/match.hpp"
#include "retag/placeholder.hpp"
