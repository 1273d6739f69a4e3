#pragma once
// A blocking HTTP(S) client over libcurl for calls to outside services: JSON or multipart bodies,
// a whole-call time-out, and flags that abandon a call in flight (looked at every 100 ms at most,
// however quiet the other end is). Certificates are always checked; redirects are not followed;
// only http and https are spoken.
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zentill::http_client {

struct FormPart {
  std::string name;
  std::string value;                       // the text, or the file's bytes
  std::optional<std::string> file_name;    // set for a file part
  std::optional<std::string> content_type;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;             // sent when `form` is empty and the method is not GET
  std::vector<FormPart> form;   // multipart/form-data when not empty
  std::chrono::milliseconds timeout{10000};
  const std::atomic<bool>* cancelled = nullptr;  // set to true to abandon the call
  // The same, from whoever owns the thread the call runs on (the server's stop), so that no call
  // holds the exit for its time-out.
  const std::atomic<bool>* stopping = nullptr;
};

struct ClientResponse {
  int status = 0;
  std::string body;
};

// A call that got no answer. `kind` names what went wrong ("timeout", "connect_error",
// "tls_error", "cancelled", "network_error"); the message is the kind again, never the address.
struct ClientError : std::runtime_error {
  std::string kind;
  explicit ClientError(std::string k) : std::runtime_error(k), kind(std::move(k)) {}
};

// Any status the server answers is a response; throws ClientError otherwise.
ClientResponse perform(const ClientRequest& request);

}  // namespace zentill::http_client
