/*
 * Applies the TLS 1.2 cipher policy to a caller's context; a refused list throws before the
 * preference option is set.
 */
#include "framework/tls/server_ciphers.hpp"

#include <openssl/ssl.h>

#include <stdexcept>

namespace zentill::tls {

void restrict_server_ciphers(ssl_ctx_st* ctx) {
  if (SSL_CTX_set_cipher_list(ctx, kServerTls12Ciphers) != 1) {
    throw std::runtime_error("the TLS 1.2 cipher list was refused");
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
}

}  // namespace zentill::tls
