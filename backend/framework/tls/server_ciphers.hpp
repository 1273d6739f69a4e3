#pragma once
// The cipher policy of the HTTPS server's TLS context.
struct ssl_ctx_st;

namespace zentill::tls {

// TLS 1.2: ECDHE key exchange with AEAD ciphers only, in this order of preference.
inline constexpr const char* kServerTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Installs kServerTls12Ciphers and makes the server's order win over the client's; the TLS 1.3
// suites stay OpenSSL's (all of them AEAD). Throws std::runtime_error when OpenSSL refuses.
void restrict_server_ciphers(ssl_ctx_st* ctx);

}  // namespace zentill::tls
