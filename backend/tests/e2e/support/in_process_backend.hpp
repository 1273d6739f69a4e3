#pragma once
// The application as the start-up assembles it (its routes, its worker pools and its writer) on
// the database file `zentill.db` of a folder, served in this process over TLS on loopback: for
// tests of what requests answer, which need no process of their own. What needs the real
// program (signals, crashes, restarts, its own limits) stays with BackendProcess.
#include "framework/async/worker_pool.hpp"
#include "framework/async/writer.hpp"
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
  // The app's; stopped (stop_handlers) before the pools join, and gone after them and the app.
  telegram_alerts::Runtime telegram_runtime_;
  std::unique_ptr<http::App> app_;
  async::WorkerPool readers_, checks_, report_readers_, large_bodies_, slow_, hashing_, telegram_;
  std::unique_ptr<async::Writer> writer_;
  InProcessTlsServer server_;  // stops first: the pools finish what it handed them
};

}  // namespace zentill::e2e
