// The one TLS policy of every client connection, the engine's and the
// WebSocket tunnel's: the built-in public root certificates as the only
// trust, TLS 1.2 at least, no renegotiation, and the peer's certificate held
// to the name the connection was opened for.
#pragma once

#include <openssl/types.h>

#include <string_view>

namespace cloud::http {

// Parsed once, never freed; share it with SSL_CTX_set1_cert_store. Null when
// the store cannot be made.
X509_STORE* embedded_root_store();

// Gives `ctx` the embedded roots, peer verification, TLS 1.2 as the lowest
// version and a refusal of renegotiation. False when there are no roots.
bool apply_tls_policy(SSL_CTX* ctx);

// Holds the peer's certificate to `host` (a DNS name, or an IP address, IPv6
// with or without brackets) as RFC 9525 section 6.3 says: matched only
// against subject alternative names of its own type, a wildcard only as the
// whole left-most label, never the subject's common name. False for a name
// the check cannot take. A DNS name is held as `tls_server_name` gives it.
bool hold_to_name(X509_VERIFY_PARAM* param, std::string_view host);

// The DNS name `host` as it is checked and sent by SNI: one final dot (the
// absolute form of the same name) dropped. Empty for a name that is only a
// dot or ends in two, which names no host.
std::string_view tls_server_name(std::string_view host);

}  // namespace cloud::http
