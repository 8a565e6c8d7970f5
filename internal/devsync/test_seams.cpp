/*
 * Passes each call of a TestSeams straight on to the syncer behind it, adding no checks or locking
 * here; Seams() makes one from the syncer it is called on, for tests to use.
 */
#include "devsync/test_seams.hpp"

#include <utility>

namespace zorv::devsync {

TestSeams Syncer::Seams() { return TestSeams(*this); }

base::Chan<bool>& TestSeams::kick() { return s_.kick(); }

bool TestSeams::due(const std::string& id) { return s_.due(id); }

memory TestSeams::memoryCopy(const std::string& id) { return s_.memoryCopy(id); }

void TestSeams::setServing(const std::string& id, serving s) { s_.setServing(id, std::move(s)); }

void TestSeams::setRunning(const std::string& key, bool running) { s_.setRunning(key, running); }

void TestSeams::setBaseSaving(base::Duration interval, int count) {
  s_.setBaseSaving(interval, count);
}

}  // namespace zorv::devsync
