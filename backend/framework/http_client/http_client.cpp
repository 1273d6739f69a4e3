/*
 * Makes one blocking HTTP call with libcurl: perform describes the request to an easy handle,
 * transfer drives it, and the outcome becomes a response or a ClientError. The caller's flags are
 * looked at before the start, between waits and in curl's progress callback, and each of these
 * ends the call as "cancelled". Curl works on pointers into the request, the response and the
 * local lists, so these must outlive the transfer.
 */
#include "framework/http_client/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace zentill::http_client {

namespace {

void global_init() {
  // Threads that arrive during the first call wait here until curl is ready.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Called once for each piece of the body as it arrives. Returning any other count than was handed
// in would make curl fail the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// How long a wait for the other end lasts before the flags are looked at again.
constexpr int kFlagCheckMs = 100;

// A null flag counts as not set.
bool abandoned(const ClientRequest& request) {
  return (request.cancelled && request.cancelled->load()) || (request.stopping && request.stopping->load());
}

// A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which kind_of
// turns into "cancelled".
int progress(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return abandoned(*static_cast<const ClientRequest*>(request)) ? 1 : 0;
}

std::string kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "timeout";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "connect_error";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return "tls_error";
    case CURLE_ABORTED_BY_CALLBACK: return "cancelled";
    default: return "network_error";
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer of `c` through a multi handle, whose waits end every kFlagCheckMs so that a
// flag set meanwhile abandons the call at once (curl_easy_perform looks at it only as often as
// its progress calls come, which a silent peer slows to one a second).
CURLcode transfer(CURL* c, const ClientRequest& request) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  // Declared after `multi`, so it is destroyed first: on every return the easy handle leaves the
  // multi handle before either is cleaned up.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), c};
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_RECV_ERROR;
    // Tested before the flags, so a transfer that has just finished keeps its result. A failed one
    // also stops running; its error is read from the messages below.
    if (running == 0) break;
    if (abandoned(request)) return CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_poll(multi.get(), nullptr, 0, kFlagCheckMs, nullptr) != CURLM_OK) return CURLE_RECV_ERROR;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == c) result = message->data.result;
  }
  return result;
}

}  // namespace

ClientResponse perform(const ClientRequest& request) {
  if (abandoned(request)) throw ClientError("cancelled");
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw ClientError("network_error");
  CURL* c = curl.get();
  ClientResponse response;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which is needed when calls run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Zero would mean no time-out to curl.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  // Curl leaves the progress callback uncalled unless this is turned off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<ClientRequest*>(&request));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // Append returns the head of the same list, so ownership is released first; otherwise reset
    // would free the list still in use. Curl copies the line.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // No "Expect: 100-continue" pause before larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      // The explicit size lets a file's bytes contain zeros.
      curl_mime_data(p, part.value.data(), part.value.size());
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (request.method != "GET") {
    // Curl does not copy the body. With size 0 and a non-null pointer, an empty body is still sent
    // as an empty POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method != "GET" && request.method != "POST") {
    // Replaces only the method word: a PUT with a body goes out as the POST set up above, named
    // PUT.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = transfer(c, request);
  // An HTTP error status is no curl error: a 404 passes here and is returned with its body.
  if (code != CURLE_OK) throw ClientError(kind_of(code));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace zentill::http_client
