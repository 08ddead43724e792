// The embedded root certificates, parsed once into the store every TLS
// context of the engine shares.
#include "foundation/http/embedded_roots.h"

#include "foundation/http/client/tls_roots.h"

#include "foundation/http/client/lane.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>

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

namespace detail {

CURLcode use_embedded_roots(CURL* easy, void* ssl_ctx, void*) {
  X509_STORE* store = embedded_root_store();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  Lane::watch_tls(easy, static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

}  // namespace detail

}  // namespace cloud::http
