#pragma once
// The WebSocket session a connection hands its stream to (websocket_session.cpp). Part of the
// server's insides (server_detail.hpp).
#include "framework/http/router.hpp"
#include "framework/http/server_detail.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace zentill::http::detail {

// A request read whole that asks to upgrade to the WebSocket at `handlers`: the route's check
// (WebSocketHandlers::before_accept), whose refusal is answered on the stream before the
// connection ends; else the handshake, and the session until it closes.
net::awaitable<void> run_websocket(Server::Impl& server, TlsStream stream, Watchdog& watchdog, std::string& head,
                                   const WebSocketHandlers& handlers,
                                   boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                   Request request);

}  // namespace zentill::http::detail
