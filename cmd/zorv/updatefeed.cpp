/*
 * Holds the build's two feed texts as strings made once, at first use.
 */
#include "updatefeed.hpp"

namespace zorv::cmd {

const std::string& FeedURL() {
  static const std::string url = ZORV_FEED_URL_TEXT;
  return url;
}

const std::string& FeedKey() {
  static const std::string key = ZORV_FEED_KEY_TEXT;
  return key;
}

}  // namespace zorv::cmd
