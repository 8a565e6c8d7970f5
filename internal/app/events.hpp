// The events the page receives: the window application's own table, and the one table of every
// event, which the page's generated interface declares (an Events map from name to payload type).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/sheet.hpp"
#include "app/subscriptions.hpp"
#include "app/updates.hpp"
#include "app/view.hpp"
#include "app/windows.hpp"
#include "bind/events.hpp"
#include "config/config.hpp"
#include "devicepages/events.hpp"
#include "service/queues.hpp"
#include "toolspages/events.hpp"

namespace zorv::app {

// The events App::emit sends.
inline constexpr auto kEvents = std::tuple(
    bind::On<std::vector<Download>>("downloads:reset"), bind::On<Download>("downloads:changed"),
    bind::On<std::string>("downloads:removed"), bind::On<config::Config>("settings:changed"),
    bind::On<bool>("browser:connected"), bind::On<bool>("browser:behind"),
    bind::On<std::vector<::zorv::service::QueueState>>("queues:changed"),
    bind::On<std::optional<::zorv::service::Countdown>>("queue:countdown"),
    bind::On<std::vector<Subscription>>("subscriptions:changed"), bind::On<Sheet>("sheet:changed"),
    bind::On<Updates>("updates:changed"), bind::On<FilesDropped>("files:dropped"),
    bind::On<std::string>("tool:show"));

// Every event the page receives: the window application's, the Tools page's and the cloud side's.
inline constexpr auto kPageEvents =
    std::tuple_cat(kEvents, toolspages::kEvents, devicepages::kEvents);
static_assert(bind::Distinct(kPageEvents), "two page events share a name");

}  // namespace zorv::app
