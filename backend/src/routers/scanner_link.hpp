#pragma once
// The scanner link on /ws/{session_token}: a cashier's desk screen and its phone scanner join
// the cashier session by its token (their only credential). Connecting repairs the session row
// (reopens a recently closed one, splits a stale one); scans are checked and answered to every
// socket of the session; presence and two requests are relayed between desk and phone.
//
// Each message's database work runs in a short session of its own, so a socket that lives for
// hours never holds a snapshot. The link's memory of scan ids and presence belongs to the event
// loop.
#include "framework/db/sqlite.hpp"
#include "framework/http/app.hpp"

namespace zentill::routers {

// The link's writes (connect, presence, drop) queue on the app's writer, its lookups on its
// readers, whichever the start-up hands the app later; the loop never waits for them. An app
// without them runs them in place. Each opens its session with `open_session`. The app outlives
// its routes; the sockets the link has admitted are the endpoint's own.
http::WebSocketHandlers websocket_endpoint(const http::App& app, db::SessionOpener open_session);
void register_websocket_route(http::App& app, db::SessionOpener open_session);

}  // namespace zentill::routers
