#pragma once
// The application as the start-up assembles it (its routes, its worker pools and its writer) on
// the database file `zentill.db` of a folder, served in this process over TLS on loopback: for
// tests of what requests answer, which need no process of their own. What needs the real
// program (signals, crashes, restarts, its own limits) stays with BackendProcess.
#include "framework/async/workers.hpp"
#include "framework/db/sqlite.hpp"
#include "framework/http/app.hpp"
#include "support/backend_process.hpp"
#include "support/in_process_server.hpp"
#include "support/loop_slot.hpp"
#include "support/scoped_env.hpp"
#include "telegram/alerts.hpp"

#include <filesystem>
#include <memory>

namespace zentill::e2e {

class InProcessBackend {
 public:
  // Serves at once; the tables are made as the program makes them when it starts.
  explicit InProcessBackend(const std::filesystem::path& folder);
  ~InProcessBackend();
  InProcessBackend(const InProcessBackend&) = delete;
  InProcessBackend& operator=(const InProcessBackend&) = delete;

  // One HTTPS request on a new connection, verified as BackendProcess::request verifies.
  HttpReply request(const HttpCall& call) const;
  [[nodiscard]] unsigned short port() const { return server_.port(); }

 private:
  testing::ScopedEnv key_;
  db::Engine engine_;  // the start-up's, on the folder's file; closes after everything below
  testing::ScopedEnv polling_;
  testing::LoopSlot loop_;
  // The app's; gone after the pools have joined and after the app.
  telegram_alerts::Runtime telegram_runtime_;
  std::unique_ptr<http::App> app_;
  // Every pool and the writer, stopped once the server's loop has ended and before the server
  // goes (their running jobs may still hold its requests).
  async::Workers workers_;
  InProcessTlsServer server_;
};

}  // namespace zentill::e2e
