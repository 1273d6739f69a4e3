#pragma once
// The scanner link on /ws/{session_token}: a cashier's desk screen and its phone scanner join
// the cashier session by its token (their only credential). Connecting repairs the session row
// (reopens a recently closed one, splits a stale one); scans are checked and answered to every
// socket of the session; presence and two requests are relayed between desk and phone.
//
// Each message's database work runs in a short session of its own, so a socket that lives for
// hours never holds a snapshot. The link's memory of scan ids and presence belongs to the event
// loop.
#include "framework/http/router.hpp"

namespace zentill::async {
class Writer;
class WorkerPool;
}

namespace zentill::routers {

http::WebSocketHandlers websocket_endpoint();
void register_websocket_route(http::Router& router);
// The link's writes (connect, presence, drop) queue on `writer`, its lookups on `readers`; the
// loop never waits for them. Null: they run in place.
void run_scanner_link_on(async::Writer* writer, async::WorkerPool* readers);

}  // namespace zentill::routers
