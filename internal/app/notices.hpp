// The desktop notifications of downloads: the categories of action buttons, the notices for a
// finished download, an expired link and an out-of-date browser extension, and the sentence that
// tells where a finished file's checksum was found.
#pragma once

#include <string>
#include <vector>

#include "engine/download.hpp"
#include "ui/notify.hpp"

namespace zorv::app {

inline constexpr std::string_view kCategoryDone = "zorv-download-done";
inline constexpr std::string_view kCategoryDoneCheck = "zorv-download-done-check";
inline constexpr std::string_view kCategoryExpired = "zorv-link-expired";

// The three categories, in the order they are registered.
std::vector<ui::NoticeCategory> noticeCategories();

// "SHA-256 found in a checksum file": the algorithm and where its digest was found.
std::string checksumFound(const engine::Check& c);
// "Download complete · 10 MB", with the checksum sentence on a second line when one is known.
ui::Notice finishedNotice(const engine::Download& d);
// The expired-link notice: with the "Refresh link" button when the download's page is known.
ui::Notice expiredNotice(const engine::Download& d);
// The notice that the browser still runs the extension from before an update.
ui::Notice extensionBehindNotice();

}  // namespace zorv::app
