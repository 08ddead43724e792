// The TLS policy (tls_policy.h), and how the engine's transfers apply it:
// the embedded root certificates, parsed once into the store every TLS
// context shares, and the name each end of a connection is held to.
#include "foundation/http/tls_policy.h"

#include "foundation/http/client/tls_roots.h"

#include "foundation/http/client/lane.h"
#include "foundation/http/client/transfer.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <string>

namespace cloud::http {

extern const char kRootCertificatesPem[];
extern const std::size_t kRootCertificatesPemSize;

// The embedded roots, parsed once; shared by reference by every TLS context.
X509_STORE* embedded_root_store() {
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(kRootCertificatesPem, static_cast<int>(kRootCertificatesPemSize));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(s, cert);
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the bundle reads as an error
    // What curl sets on a store it builds itself.
    X509_STORE_set_flags(s, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return s;
  }();
  return store;
}

bool apply_tls_policy(SSL_CTX* ctx) {
  X509_STORE* store = embedded_root_store();
  if (store == nullptr) return false;
  SSL_CTX_set1_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // RFC 8996 forbids TLS 1.0 and 1.1 to every client.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  // A renegotiation could switch to a certificate that no one held to the
  // connection's name.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return true;
}

std::string_view tls_server_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.ends_with('.')) return {};
  return host;
}

bool hold_to_name(X509_VERIFY_PARAM* param, std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string address(host);
  bool held = false;
  if (X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) == 1) {
    held = X509_VERIFY_PARAM_set1_host(param, nullptr, 0) == 1;
  } else {
    const std::string_view name = tls_server_name(host);
    held = !name.empty() && X509_VERIFY_PARAM_set1_ip(param, nullptr, 0) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1;
  }
  ERR_clear_error();  // an address that did not parse
  return held;
}

namespace detail {

namespace {

// The origin's end: the host of the URL the transfer is at (a redirect that
// curl follows changes it).
std::string origin_host(CURL* easy) {
  char* at = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &at) != CURLE_OK || at == nullptr) return {};
  CURLU* url = curl_url();
  if (url == nullptr) return {};
  std::string host;
  char* part = nullptr;
  if (curl_url_set(url, CURLUPART_URL, at, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &part, CURLU_PUNYCODE) == CURLUE_OK) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(url);
  return host;
}

// The proxy's end, when its certificate is checked: curl sends a proxy's
// DNS name as the server name; a proxy it reached at an address has none,
// and the context's callback has held it to that address.
int hold_proxy_to_its_name(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  const char* sent = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  if (sent != nullptr) {
    if (!hold_to_name(param, sent)) return 0;
  } else {
    char* address = X509_VERIFY_PARAM_get1_ip_asc(param);
    const bool held = address != nullptr;
    OPENSSL_free(address);
    if (!held) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
      return 0;
    }
  }
  return X509_verify_cert(store);
}

// The two ends' version ranges are the same in effect; the proxy's maximum is
// given as the library's highest and the origin's as TLS 1.3, because curl
// tells the context's callback nothing else of which end it is for.
constexpr long kOriginVersions = long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_3};
constexpr long kProxyVersions = long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_DEFAULT};

// CURLOPT_SSL_CTX_FUNCTION, for each new TLS connection (an https proxy's
// included): the policy, the end's name, and the lane's watch of its records.
CURLcode apply_policy(CURL* easy, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!apply_tls_policy(ctx)) return CURLE_SSL_CACERT_BADFILE;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (SSL_CTX_get_max_proto_version(ctx) == TLS1_3_VERSION) {
    const std::string host = origin_host(easy);
    if (!hold_to_name(param, host)) {
      Transfer* t = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t) == CURLE_OK && t != nullptr) t->refused_tls_name = host;
      return CURLE_PEER_FAILED_VERIFICATION;
    }
  } else {
    char* address = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr && *address)
      (void)hold_to_name(param, address);
    SSL_CTX_set_cert_verify_callback(ctx, &hold_proxy_to_its_name, nullptr);
  }
  Lane::watch_tls(easy, ctx);
  return CURLE_OK;
}

}  // namespace

void set_tls_options(CURL* easy) {
  // Trust only the embedded roots, never the operating system's store: no
  // file, directory or blob reaches curl, and every TLS context gets the one
  // store parsed from the embedded bundle. (A CAINFO blob would be copied into
  // every transfer curl sets up and parsed again for every TLS connection.)
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &apply_policy);
  for (CURLoption file : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
    curl_easy_setopt(easy, file, nullptr);
  for (CURLoption peer : {CURLOPT_SSL_VERIFYPEER, CURLOPT_PROXY_SSL_VERIFYPEER}) curl_easy_setopt(easy, peer, 1L);
  for (CURLoption host : {CURLOPT_SSL_VERIFYHOST, CURLOPT_PROXY_SSL_VERIFYHOST}) curl_easy_setopt(easy, host, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, kOriginVersions);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, kProxyVersions);
}

}  // namespace detail

}  // namespace cloud::http
