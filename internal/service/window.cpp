/*
 * Passes the browser protocol's requests to the attached window and opens downloads' files and
 * folders through the platform. Each request copies the window's pointer under the lock and calls
 * it after releasing the lock, so the window stays alive for the call even if another replaces it
 * meanwhile.
 */
#include "service/window.hpp"

#include "base/file.hpp"
#include "base/oserror.hpp"
#include "engine/actions.hpp"
#include "platform/open.hpp"
#include "web/web.hpp"

namespace zorv::service {

namespace {
const base::Error kOnlyWebPages = base::New("only web pages are opened");
const base::Error kNoWindow = base::New("no window to open the page from");
}  // namespace

Window::Window(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

void Window::SetWindow(std::shared_ptr<protocol::Window> window) {
  std::lock_guard lock(mu_);
  window_ = std::move(window);
}

std::shared_ptr<protocol::Window> Window::window() {
  std::lock_guard lock(mu_);
  return window_;
}

void Window::Show(std::string_view id) {
  if (auto w = window()) w->Show(id);
}

void Window::ShowLinks(std::string_view id) {
  if (auto w = window()) w->ShowLinks(id);
}

base::Error Window::OpenPage(std::string_view page) {
  // Checked before the window, so a refused address gives the same error whether or not one is
  // attached.
  if (!web::Address(page).second) return kOnlyWebPages;
  auto w = window();
  if (!w) return kNoWindow;
  return w->OpenPage(page);
}

std::function<void(const std::string&, const base::Error&)> Window::ReadPlaylist(
    std::string_view address) {
  if (auto w = window()) return w->ReadPlaylist(address);
  // Callers can invoke the result without a check; calling an empty std::function would throw.
  return [](const std::string&, const base::Error&) {};
}

base::Error Window::Open(std::string_view id) {
  auto d = engine_->Get(id);
  if (!d) return d.error();
  if (d->Status != engine::kStatusDone) return engine::ErrNotFinished;
  return platform::Open(d->Path);
}

base::Error Window::Reveal(std::string_view id) {
  auto d = engine_->Get(id);
  if (!d) return d.error();
  // Lstat doesn't follow links, so a link whose target is gone is still shown.
  if (!d->Path.empty() && base::Lstat(d->Path)) return platform::Reveal(d->Path);
  if (base::Error err = base::MakeDirs(d->Directory, 0777)) {
    return base::Errorf("making %s: %s", d->Directory, base::ErrnoText(base::ErrnoOf(err)));
  }
  return platform::Open(d->Directory);
}

}  // namespace zorv::service
