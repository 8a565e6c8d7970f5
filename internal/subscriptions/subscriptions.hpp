// Followed lists: the subscription record and its filters, the store that keeps them in
// subscriptions.json, and the checker that looks at them again on their schedule.
#pragma once

#include "subscriptions/checker.hpp"
#include "subscriptions/listed.hpp"
#include "subscriptions/store.hpp"
#include "subscriptions/subscription.hpp"
