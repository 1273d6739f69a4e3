/*
 * Wraps the OpenSSL calls for RSA keys, certificates, PEM text and certificate times. OpenSSL
 * records failures in a per-thread error queue. Functions that must succeed drain it into the text
 * of the exception they throw, while the two PEM parsers answer null and clear it, so that a later
 * message does not report their errors.
 */
#include "framework/tls/openssl_util.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <ctime>
#include <stdexcept>

namespace zentill::tls {

namespace {

BioPtr memory_bio_of(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  // The BIO reads the text in place without copying it, so the text must outlive the BIO.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_contents(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return {};
  // The data pointer refers to the BIO's own buffer, so the bytes are copied out before the BIO is
  // freed.
  return std::string(data, static_cast<std::size_t>(size));
}

// Refuses every pass phrase request, so an encrypted key fails to load instead of prompting.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

}  // namespace

std::string take_error_text() {
  std::string text;
  char buffer[256];
  // Each call removes the oldest entry and answers 0 once the queue is empty, so the text runs
  // from oldest to newest.
  while (const unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

void throw_openssl_error(std::string_view what) {
  std::string message(what);
  const std::string detail = take_error_text();
  if (!detail.empty()) message += ": " + detail;
  throw std::runtime_error(message);
}

PkeyPtr generate_rsa_key(int bits) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // These calls can fail with 0 or a negative value, hence <= 0 rather than a test for zero.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) {
    throw_openssl_error("cannot prepare RSA key generation");
  }
  BignumPtr exponent(BN_new());
  if (!exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
    throw_openssl_error("cannot set the RSA public exponent");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0 || raw == nullptr) throw_openssl_error("cannot generate an RSA key");
  return PkeyPtr(raw);
}

std::string private_key_pem_traditional(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted. For an RSA key the traditional form is PKCS#1,
  // headed "BEGIN RSA PRIVATE KEY".
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw_openssl_error("cannot encode the private key as PEM");
  }
  return bio_contents(bio.get());
}

std::string certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) throw_openssl_error("cannot encode the certificate as PEM");
  return bio_contents(bio.get());
}

X509Ptr parse_certificate_pem(std::string_view pem) {
  BioPtr bio = memory_bio_of(pem);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, refuse_pass_phrase, nullptr) : nullptr);
  if (!cert) ERR_clear_error();
  return cert;
}

PkeyPtr parse_unencrypted_private_key_pem(std::string_view pem) {
  BioPtr bio = memory_bio_of(pem);
  // An encrypted key ends as null too, because the callback refuses the pass phrase.
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, nullptr) : nullptr);
  if (!key) ERR_clear_error();
  return key;
}

std::vector<unsigned char> public_key_identifier(X509* cert) {
  const unsigned char* key_bits = nullptr;
  int key_length = 0;
  X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(cert);
  // key_bits points into the certificate and is not freed here. It covers only the key's bit
  // string, without the algorithm, as the usual SHA-1 key identifier requires.
  if (pubkey == nullptr || X509_PUBKEY_get0_param(nullptr, &key_bits, &key_length, nullptr, pubkey) != 1) {
    throw_openssl_error("cannot read the certificate's public key");
  }
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int digest_length = 0;
  if (EVP_Digest(key_bits, static_cast<std::size_t>(key_length), digest.data(), &digest_length, EVP_sha1(), nullptr) !=
      1) {
    throw_openssl_error("cannot hash the public key");
  }
  // The buffer has room for the largest digest; SHA-1 fills 20 bytes.
  digest.resize(digest_length);
  return digest;
}

std::chrono::system_clock::time_point to_time_point(const ASN1_TIME* time) {
  std::tm parts{};
  // Null is tested first, since ASN1_TIME_to_tm would take it to mean the current time.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) throw_openssl_error("cannot read a certificate time");
  using namespace std::chrono;
  // std::tm counts years from 1900 and months from 0: 125 and 0 become January 2025. The fields
  // are UTC, so no zone conversion takes place.
  const sys_days day = year{parts.tm_year + 1900} / month{static_cast<unsigned>(parts.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(parts.tm_mday)};
  return system_clock::time_point(day + hours{parts.tm_hour} + minutes{parts.tm_min} + seconds{parts.tm_sec});
}

void set_asn1_time(ASN1_TIME* target, std::chrono::system_clock::time_point when) {
  // Fractions of a second are dropped toward the past, also before 1970.
  const auto whole = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  if (ASN1_TIME_set(target, static_cast<std::time_t>(whole)) == nullptr) throw_openssl_error("cannot set a certificate time");
}

}  // namespace zentill::tls
