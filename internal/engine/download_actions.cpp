#include "engine/download_actions.hpp"

#include <utility>

namespace zorv::engine {

DownloadActions Engine::Actions() { return DownloadActions(*this); }

base::Error DownloadActions::Confirm(std::string_view id, const Engine::ConfirmRequest& request) {
  return e_.Confirm(id, request);
}

base::Error DownloadActions::UseFound(std::string_view id, std::string_view link) {
  return e_.UseFound(id, link);
}

base::Error DownloadActions::Pause(std::string_view id) { return e_.Pause(id); }

base::Error DownloadActions::Resume(std::string_view id) { return e_.Resume(id); }

base::Error DownloadActions::Remove(std::string_view id, bool delete_file) {
  return e_.Remove(id, delete_file);
}

void DownloadActions::PauseAll() { e_.PauseAll(); }

void DownloadActions::ResumeAll() { e_.ResumeAll(); }

void DownloadActions::ClearDone() { e_.ClearDone(); }

base::Error DownloadActions::Refresh(std::string_view id) { return e_.Refresh(id); }

base::Error DownloadActions::Relink(std::string_view id, std::string_view link) {
  return e_.Relink(id, link);
}

base::Error DownloadActions::Check(std::string_view id, std::string_view pasted) {
  return e_.Check(id, pasted);
}

base::Result<Download> DownloadActions::Redownload(std::string_view id) {
  return e_.Redownload(id);
}

base::Result<Download> DownloadActions::Upgrade(std::string_view id, std::string_view format,
                                                std::string_view sort, std::string_view label) {
  return e_.Upgrade(id, format, sort, label);
}

base::Result<Engine::Added> DownloadActions::AddInPlaceOf(AddRequest request,
                                                          const std::vector<std::string>& paths) {
  return e_.AddInPlaceOf(std::move(request), paths);
}

}  // namespace zorv::engine
