// File names: safe names from any text, names from addresses and Content-Disposition headers,
// free paths, clip names, the same-episode test and file-name templates.
#pragma once

#include "naming/address.hpp"
#include "naming/episode.hpp"
#include "naming/safe.hpp"
#include "naming/template.hpp"
