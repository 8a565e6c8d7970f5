// Checking a pasted link before the engine takes it in place of a download's expired one.
#include "base/format.hpp"
#include "base/texts.hpp"
#include "engine/actions.hpp"
#include "service/service.hpp"
#include "web/web.hpp"

namespace zorv::service {

namespace {
const base::Error kNoAnswer = base::New("that link didn't answer");
const base::Error kWebPage = base::New("that link opens a web page, not the file");
const base::Error kNoVideo =
    base::New("there's no video at that link: copy the stream's own link, or get it from the page");
}  // namespace

base::Error Service::Relink(const base::Context& ctx, std::string_view id, std::string_view link) {
  auto d = Engine->Get(id);
  if (!d) return d.error();
  if (!web::Address(link).second) return engine::ErrNotALink;
  if (!engine::Refreshable(*d)) return engine::ErrCantRefresh;
  if (d->Kind == engine::kKindHTTP) {
    net::Options o;
    o.timeout = std::chrono::seconds(10);
    net::Client client(o);
    protocol::Look l = look(ctx, client, link, d->Headers, d->Cookies);
    if (!l.Reached) return kNoAnswer;
    if (l.Page) return kWebPage;
    if (l.Size > 0 && d->Size > 0 && !d->Estimated && l.Size != d->Size) {
      return base::Errorf("that link is for another file (%s, not %s)", base::SizeText(l.Size),
                          base::SizeText(d->Size));
    }
  } else if (d->Kind == engine::kKindStream) {
    if (!Prober->IsStream(ctx, link)) return kNoVideo;
  }
  return Engine->Relink(id, link);
}

}  // namespace zorv::service
