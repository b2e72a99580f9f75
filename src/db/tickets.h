// One-time WebSocket tickets: issued for a session, consumed once within their lifetime
// (StoreOptions::ws_ticket_lifetime).
#pragma once

#include <string_view>

#include "base/error.h"
#include "db/account_types.h"
#include "db/store.h"

namespace vesk::db {

Result<WSTicket> IssueWSTicket(Store& store, const SessionContext& caller);
Result<WSTicketContext> ConsumeWSTicket(Store& store, std::string_view ticket);

}  // namespace vesk::db
