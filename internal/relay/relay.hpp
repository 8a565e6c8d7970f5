// The device relay: this computer's device identity, messages sealed between the account's
// devices, notifications to phones and their Web Push bodies.
#pragma once

#include "relay/client.hpp"
#include "relay/event.hpp"
#include "relay/identity.hpp"
#include "relay/labels.hpp"
#include "relay/node.hpp"
#include "relay/notify.hpp"
#include "relay/push.hpp"
#include "relay/seal.hpp"
