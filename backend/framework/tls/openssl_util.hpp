#pragma once
// Owning handles and small helpers around the OpenSSL C API: keys, certificates, PEM text, times.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zentill::tls {

template <auto FreeFn>
struct OpensslFree {
  template <typename T>
  void operator()(T* p) const noexcept {
    FreeFn(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<&EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslFree<&X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpensslFree<&X509_NAME_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpensslFree<&X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpensslFree<&X509_STORE_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslFree<&EVP_PKEY_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslFree<&BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpensslFree<&BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, OpensslFree<&ASN1_INTEGER_free>>;
using Asn1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpensslFree<&ASN1_OCTET_STRING_free>>;
using Asn1BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, OpensslFree<&ASN1_BIT_STRING_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpensslFree<&GENERAL_NAMES_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, OpensslFree<&BASIC_CONSTRAINTS_free>>;
using ExtendedKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, OpensslFree<&EXTENDED_KEY_USAGE_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, OpensslFree<&AUTHORITY_KEYID_free>>;

// Drains OpenSSL's error queue of this thread into one line (empty when nothing was queued).
std::string take_error_text();
// Throws std::runtime_error with `what` and whatever OpenSSL queued.
[[noreturn]] void throw_openssl_error(std::string_view what);

// RSA key with public exponent 65537.
PkeyPtr generate_rsa_key(int bits);

// Private key as unencrypted PEM in the traditional form ("BEGIN RSA PRIVATE KEY" for RSA).
std::string private_key_pem_traditional(EVP_PKEY* key);
std::string certificate_pem(X509* cert);

// Both answer null when the text holds no such PEM object; an encrypted key also gives null
// (no pass phrase is ever asked for).
X509Ptr parse_certificate_pem(std::string_view pem);
PkeyPtr parse_unencrypted_private_key_pem(std::string_view pem);

// Key identifier of a certificate's public key: SHA-1 of the subjectPublicKey bits.
std::vector<unsigned char> public_key_identifier(X509* cert);

std::chrono::system_clock::time_point to_time_point(const ASN1_TIME* time);
// Sets `target` to the whole second at or before `when`.
void set_asn1_time(ASN1_TIME* target, std::chrono::system_clock::time_point when);

}  // namespace zentill::tls
