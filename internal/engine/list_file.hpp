// list.json as the engine's Store: the store's JSON file, which reads a missing file as an empty
// list and moves a damaged one aside, plus one rule of its own: after a load that failed, the
// file that could not be read is moved aside before the first save, so that a list that was
// there is never overwritten without a copy being kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/download.hpp"
#include "store/store.hpp"

namespace zorv::engine {

class ListFile : public Store {
 public:
  explicit ListFile(std::string path);
  base::Error Load(std::vector<Download>* list) override;
  base::Error Save(const std::vector<Download>& list) override;
  base::Error SaveText(const std::string& text) override;

 private:
  store::File<std::vector<Download>> file_;
  std::mutex mu_;                  // one save at a time: it serialises the file's writes
  bool keep_before_save_ = false;  // the last load failed

  // Before the first save after a failed load: sets the unreadable file aside; an error when it
  // could not be, and the file must not be written over.
  base::Error keepUnreadable();
};

std::shared_ptr<Store> NewListFile(std::string path);

}  // namespace zorv::engine
