// The window as the browser protocol reaches it: showing a download or a link set, opening a
// page, reading a playlist, and opening a download's file or folder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/engine.hpp"
#include "protocol/protocol.hpp"

namespace zorv::service {

class Window final : public protocol::Window, public protocol::Files {
 public:
  explicit Window(std::shared_ptr<engine::Engine> engine);

  // The window the requests go to; none until the shell attaches one.
  void SetWindow(std::shared_ptr<protocol::Window> window);

  void Show(std::string_view id) override;
  void ShowLinks(std::string_view id) override;
  // Only web pages are opened.
  base::Error OpenPage(std::string_view page) override;
  std::function<void(const std::string&, const base::Error&)> ReadPlaylist(
      std::string_view address) override;

  // A finished download's file, and its file shown in its folder (the folder, made when
  // missing, when the file is gone).
  base::Error Open(std::string_view id) override;
  base::Error Reveal(std::string_view id) override;

 private:
  std::shared_ptr<protocol::Window> window();

  const std::shared_ptr<engine::Engine> engine_;
  std::mutex mu_;  // a leaf, around window_
  std::shared_ptr<protocol::Window> window_;
};

}  // namespace zorv::service
