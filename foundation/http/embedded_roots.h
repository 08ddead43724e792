// The built-in public root certificates, the only trust of every TLS client.
#pragma once

#include <openssl/types.h>

namespace cloud::http {

// Parsed once, never freed; share it with SSL_CTX_set1_cert_store. Null when
// the store cannot be made.
X509_STORE* embedded_root_store();

}  // namespace cloud::http
