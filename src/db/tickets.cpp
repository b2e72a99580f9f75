// One-time WebSocket tickets: issued for a session, consumed once within their lifetime.
#include "db/tickets.h"

#include "base/ids.h"

namespace vesk::db {

// Issues random WebSocket tickets and redeems each at most once. The caller gets the plain ticket,
// while the table holds only its hash, so consuming hashes the presented text and looks that up.
// The checks and the consumed mark share one transaction.
Result<WSTicket> IssueWSTicket(Store& store, const SessionContext& caller) {
  WSTicket ticket;
  ticket.ticket = RandomID();
  Time now = store.Now();
  ticket.expires_at = now + store.options().ws_ticket_lifetime;
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_RETURN_IF_ERROR(conn.Exec(
      "INSERT INTO ws_tickets (id, session_id, paired_client_id, expires_at, created_at) VALUES "
      "(?, ?, ?, ?, ?)",
      {HashToken(ticket.ticket), caller.session_id, caller.paired_client_id,
       ToTS(ticket.expires_at), ToTS(now)}));
  return ticket;
}

Result<WSTicketContext> ConsumeWSTicket(Store& store, std::string_view ticket) {
  std::string hash = HashToken(ticket);
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  WSTicketContext ctx;
  std::string ticket_id;
  {
    // The inner joins drop the row when its session, user or paired client is gone, so that reads
    // as an unknown ticket.
    VESK_ASSIGN_OR_RETURN(
        Stmt st,
        tx.Query("SELECT t.id, t.session_id, t.paired_client_id, t.expires_at, t.consumed_at, "
                 "s.revoked_at, u.id, u.username, u.role_id, u.role_name, u.is_enabled, "
                 "p.revoked_at FROM ws_tickets t JOIN sessions s ON s.id = t.session_id "
                 "JOIN users u ON u.id = s.user_id JOIN paired_clients p ON p.id = "
                 "t.paired_client_id WHERE t.id = ?",
                 {hash}));
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Fail(kSessionNotFound);
    // Consumed ticket, revoked session, revoked client and disabled user all give the same error
    // as an unknown ticket.
    if (!st.IsNull(4) || !st.IsNull(5) || !st.IsNull(11) || st.Int(10) != 1) {
      return Fail(kSessionNotFound);
    }
    VESK_ASSIGN_OR_RETURN(Time expires, ParseStoredTime(st.Text(3)));
    // A ticket is still accepted at the exact instant it expires.
    if (store.Now() > expires) return Fail(kSessionExpired);
    ticket_id = st.Text(0);
    ctx.session_id = st.Text(1);
    ctx.paired_client_id = st.Text(2);
    ctx.user = AuthUser{st.Text(6), st.Text(7), st.Text(8), st.Text(9), true};
  }
  // An early return above rolls back, leaving the ticket unconsumed.
  VESK_RETURN_IF_ERROR(tx.Exec("UPDATE ws_tickets SET consumed_at = ? WHERE id = ?",
                               {ToTS(store.Now()), ticket_id}));
  VESK_RETURN_IF_ERROR(tx.Commit());
  return ctx;
}

}  // namespace vesk::db
