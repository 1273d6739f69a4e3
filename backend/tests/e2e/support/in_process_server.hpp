#pragma once
// The server framework run in this process on a free loopback port, over the local certificate
// authority and loopback server pair that the tests of this build share, put in a folder of the
// test's: for tests that drive an app of their own (or the app's routes with the clock set by the
// test) through real TLS clients.
#include "framework/http/server.hpp"
#include "services/store/local_ssl_service.hpp"
#include "support/backend_process.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

namespace zentill::e2e {

class InProcessTlsServer {
 public:
  // Makes (or reuses) the certificates in `folder`; start() serves `app` from them.
  explicit InProcessTlsServer(const std::filesystem::path& folder) {
    local_ssl_service::SslEnvironment env;
    env.now = [] { return std::chrono::system_clock::now(); };
    env.candidate_addresses = [] { return std::vector<std::string>{}; };
    give_shared_loopback_tls(folder, env);
    ssl_ = local_ssl_service::ensure_local_ssl(folder, env);
  }
  ~InProcessTlsServer() { stop(); }
  InProcessTlsServer(const InProcessTlsServer&) = delete;
  InProcessTlsServer& operator=(const InProcessTlsServer&) = delete;

  // Every time-out of the server set to `timeouts`; answers once the port is bound.
  void start(const http::App& app, std::chrono::seconds timeouts = std::chrono::seconds(30)) {
    http::ServerConfig config;
    config.handshake_timeout = timeouts;
    config.request_timeout = timeouts;
    config.idle_timeout = timeouts;
    config.host = "127.0.0.1";
    config.port = 0;
    config.cert_file = ssl_.server_cert_path;
    config.key_file = ssl_.server_key_path;
    config.access_log = false;
    server_ = std::make_unique<http::Server>(config, app);
    thread_ = std::thread([this] { server_->run(); });
    for (int i = 0; i < 2000 && server_->bound_port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (server_->bound_port() == 0) throw std::runtime_error("the in-process server did not start");
  }

  // Ends the loop and lets the server go.
  void stop() {
    end_loop();
    server_.reset();
  }
  // Ends the loop and keeps the server (its connections' requests), for pools still to be stopped.
  void end_loop() {
    if (!server_ || !thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }

  // The running server's loop (see Server::loop).
  [[nodiscard]] http::Loop loop() const { return server_ ? server_->loop() : http::Loop{}; }
  [[nodiscard]] unsigned short port() const { return server_ ? server_->bound_port() : 0; }
  [[nodiscard]] const std::filesystem::path& root_ca() const { return ssl_.root_ca_path; }

 private:
  local_ssl_service::LocalSslState ssl_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace zentill::e2e
