/*
 * Runs renames and removals again while their failure is one that detail::held accepts, and turns
 * a rename that is still busy at the end into an InUseError naming the holders. Each rename or
 * removal copies the process-wide seam under seam_mu and then works on that copy without the lock,
 * so long waits block no other caller. RetryWith is the loop beneath them; RenameWith adds the
 * holder search after it, and Replace joins a rename with a removal on failure.
 */
#include "platform/rename.hpp"

#include <algorithm>
#include <mutex>

#include "base/blocking.hpp"
#include "base/file.hpp"

namespace zorv::platform {

namespace {

constexpr base::Duration kFirstWait = std::chrono::milliseconds(10);
constexpr base::Duration kLongestWait = std::chrono::milliseconds(500);

base::Mutex seam_mu;

detail::Seam& SeamSlot() {
  // Built on first use and shared by the whole process; callers hold seam_mu while they use the
  // reference.
  static detail::Seam seam = detail::SystemSeam();
  return seam;
}

detail::Seam CurrentSeam() {
  std::lock_guard lock(seam_mu);
  return SeamSlot();
}

base::Error RetryWith(const detail::Seam& seam, const std::function<base::Error()>& op,
                      const std::function<bool(const base::Error&)>& test) {
  const base::MonoClock::time_point deadline = seam.now() + seam.limit;
  base::Duration wait = kFirstWait;
  for (;;) {
    base::Error err = op();
    if (!err || !test(err)) return err;
    // The check counts the coming wait, so no sleep is begun that would end past the deadline.
    // With a limit of 5 s and an op that takes no time, waits of 10, 20 ... 320 ms add up to 630
    // ms and eight of 500 ms bring 4630 ms; a ninth would reach 5130 ms, so the 15th error is
    // returned.
    if (seam.now() + wait > deadline) return err;
    seam.sleep(wait);
    wait = std::min(wait * 2, kLongestWait);
  }
}

base::Error RemoveWith(const detail::Seam& seam, const std::string& path) {
  return RetryWith(
      seam, [&] { return seam.remove(path); }, detail::held);
}

}  // namespace

std::string InUseError::Error() const {
  std::string subject;
  if (By.empty()) {
    subject = "another program has";
  } else if (By.size() == 1) {
    subject = By[0] + " has";
  } else {
    for (size_t i = 0; i + 1 < By.size(); i++) {
      if (i > 0) subject += ", ";
      subject += By[i];
    }
    subject += " and " + By.back() + " have";
  }
  return subject + " it open: close it there, then try again";
}

namespace {

// Runs one rename with Rename's retrying, naming the holders of a file that stays held.
base::Error RenameWith(const detail::Seam& seam, const std::string& from, const std::string& to,
                       const std::function<base::Error()>& op) {
  base::Error err = RetryWith(seam, op, detail::held);
  // Here an open file never blocks a rename: only a busy file (a mount point, a running
  // program) may have holders worth naming; access denied is the plain error.
  if (!err || !detail::inUse(err)) return err;
  std::vector<std::string> by = seam.holders({from, to});
  InUseError in_use{std::move(by), err};
  // The text is made before in_use is moved from, since Error reads By.
  std::string text = in_use.Error();
  return base::MakeKind(std::move(in_use), std::move(text), err);
}

}  // namespace

base::Error Rename(const std::string& from, const std::string& to) {
  detail::Seam seam = CurrentSeam();
  return RenameWith(seam, from, to, [&] { return seam.rename(from, to); });
}

base::Error RenameNoReplace(const std::string& from, const std::string& to) {
  // This calls base::RenameNoReplace directly: the seam supplies the clock, the limit and the
  // holder search, but a faked rename has no effect here.
  return RenameWith(CurrentSeam(), from, to, [&] { return base::RenameNoReplace(from, to); });
}

base::Error Replace(const std::string& temporary, const std::string& target) {
  base::Error err = Rename(temporary, target);
  if (err) {
    // The rename's failure is the one to report; a temporary left behind is only litter.
    (void)RemoveWith(CurrentSeam(), temporary);
  }
  return err;
}

base::Error Remove(const std::string& path) { return RemoveWith(CurrentSeam(), path); }

namespace detail {

std::vector<std::string> appNames(const std::vector<Holder>& records, int self) {
  std::vector<std::string> names;
  for (const Holder& record : records) {
    if (record.Pid == self || record.AppName.empty()) continue;
    if (std::find(names.begin(), names.end(), record.AppName) == names.end()) {
      names.push_back(record.AppName);
    }
  }
  return names;
}

base::Error retry(const std::function<base::Error()>& op,
                  const std::function<bool(const base::Error&)>& test) {
  return RetryWith(CurrentSeam(), op, test);
}

Seam SetSeamForTesting(Seam seam) {
  std::lock_guard lock(seam_mu);
  std::swap(SeamSlot(), seam);
  return seam;
}

}  // namespace detail

}  // namespace zorv::platform
