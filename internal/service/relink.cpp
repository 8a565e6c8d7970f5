/*
 * Looks at what a pasted link leads to before the engine takes it for a download, with the
 * refusals that need no network first and then the look that suits the download's kind.
 */
#include "service/relink.hpp"

#include "base/format.hpp"
#include "base/texts.hpp"
#include "engine/actions.hpp"
#include "engine/download_actions.hpp"
#include "service/links.hpp"
#include "web/web.hpp"

namespace zorv::service {

namespace {
const base::Error kNoAnswer = base::New("that link didn't answer");
const base::Error kWebPage = base::New("that link opens a web page, not the file");
const base::Error kNoVideo =
    base::New("there's no video at that link: copy the stream's own link, or get it from the page");
}  // namespace

Relinking::Relinking(std::shared_ptr<engine::Engine> engine, std::shared_ptr<probe::Prober> prober)
    : engine_(std::move(engine)), prober_(std::move(prober)) {}

base::Error Relinking::Relink(const base::Context& ctx, std::string_view id,
                              std::string_view link) {
  auto d = engine_->Get(id);
  if (!d) return d.error();
  if (!web::Address(link).second) return engine::ErrNotALink;
  if (!engine::Refreshable(*d)) return engine::ErrCantRefresh;
  if (d->Kind == engine::kKindHTTP) {
    net::Client client(LookClient());
    protocol::Look l = LookAt(ctx, client, link, d->Headers, d->Cookies);
    if (!l.Reached) return kNoAnswer;
    if (l.Page) return kWebPage;
    // Sizes are compared only when both are known and the download's is no estimate: for an exact
    // 1000 bytes a link of 1200 is refused, while a link that tells no size passes.
    if (l.Size > 0 && d->Size > 0 && !d->Estimated && l.Size != d->Size) {
      return base::Errorf("that link is for another file (%s, not %s)", base::SizeText(l.Size),
                          base::SizeText(d->Size));
    }
  } else if (d->Kind == engine::kKindStream) {
    if (!prober_->IsStream(ctx, link)) return kNoVideo;
  }
  // A download of any other kind gets here without its link being looked at.
  return engine_->Actions().Relink(id, link);
}

}  // namespace zorv::service
