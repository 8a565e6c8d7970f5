// The events the cloud side sends the page: its table, which cloudSide::emit sends through.
#pragma once

#include <tuple>

#include "bind/events.hpp"
#include "devicepages/cloud.hpp"
#include "devicepages/devicepages.hpp"
#include "devicepages/devices.hpp"
#include "devicepages/node.hpp"

namespace zorv::devicepages {

inline constexpr auto kEvents =
    std::tuple(bind::On<Cloud>("cloud:changed"), bind::On<Node>("node:changed"),
               bind::On<Devices>("devices:changed"));

template <bind::Name N>
struct eventPayload {
  using type = bind::PayloadOf<kEvents, N>;
};

}  // namespace zorv::devicepages
