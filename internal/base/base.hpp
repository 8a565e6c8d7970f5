// The program's small standard library: errors, formatting, contexts, queues, logging, time, JSON,
// UTF-8 and Unicode, hashes and child processes.
#pragma once

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/number.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
