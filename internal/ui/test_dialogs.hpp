// File and folder dialogs for tests: a shell given them (Options::Dialogs) shows nothing; each
// dialog answers with the path queued for it and is kept with what it was asked.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/ui.hpp"

namespace zorv::ui {

class TestDialogs final : public Dialogs {
 public:
  // What a dialog was asked.
  struct Asked {
    std::string Title;
    std::vector<Filter> Filters;  // a file dialog's
    std::string Start;            // a folder dialog's folder to open in
    bool CanCreate = false;       // a folder dialog may make a folder
    bool Multiple = false;        // a file dialog may choose several files
    bool operator==(const Asked&) const = default;
  };

  // The next dialog answers with path (empty: the user cancelled). A dialog with no answer queued
  // is cancelled.
  void AnswerNext(std::string path) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(path));
  }
  // Every dialog asked, oldest first, and the last one.
  std::vector<Asked> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::optional<Asked> LastAsked() {
    std::lock_guard lock(mu_);
    if (seen_.empty()) return std::nullopt;
    return seen_.back();
  }

  std::vector<std::string> OpenFiles(const std::string& title, const std::vector<Filter>& filters,
                                     bool multiple) override {
    std::string path = take({title, filters, "", false, multiple});
    if (path.empty()) return {};
    return {path};
  }
  std::string ChooseFolder(const std::string& title, const std::string& start,
                           bool can_create) override {
    return take({title, {}, start, can_create});
  }

 private:
  std::string take(Asked asked) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(asked));
    if (answers_.empty()) return "";
    std::string path = std::move(answers_.front());
    answers_.pop_front();
    return path;
  }

  std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<Asked> seen_;
};

}  // namespace zorv::ui
