// Certificates a TLS client must take or refuse, issued at run time from the
// committed issuing root (tests/data/tls/issuer.pem and its key; trusted
// where the test roots are linked in, as in test_tls_root), and a loopback
// TLS server that presents one of them: one table of cases that every TLS
// road of the module runs (the engine, an https proxy, the WebSocket tunnel,
// the agent's Secret Service step).
//
// The table's DNS names under .test and .invalid, and "platform", resolve to
// 127.0.0.1 in the programs that link tls_names.cpp.
#pragma once

#include "test_paths.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cloud::testing::tls {

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

inline Key own(EVP_PKEY* k) {
  if (k == nullptr) throw std::runtime_error("no key");
  return Key(k, EVP_PKEY_free);
}
inline Cert own(X509* c) {
  if (c == nullptr) throw std::runtime_error("no certificate");
  return Cert(c, X509_free);
}

// EC keys are quick to make; the RSA ones are made once a process.
inline Key ec_key() { return own(EVP_EC_gen("P-256")); }
inline Key rsa_key(unsigned bits) { return own(EVP_RSA_gen(bits)); }
inline const Key& rsa2048() {
  static const Key k = rsa_key(2048);
  return k;
}

// A certificate, its key, and the certificates between it and the root.
struct Chain {
  Cert cert;
  Key key;
  std::vector<Cert> between;  // nearest first
};

inline const Chain& issuing_root() {
  static const Chain root = [] {
    const std::string dir = std::string(CLOUD_SDK_SOURCE_DIR) + "/tests/data/tls/";
    auto read = [](const std::string& path, auto reader) {
      FILE* f = std::fopen(path.c_str(), "r");
      if (f == nullptr) throw std::runtime_error("cannot open " + path);
      auto* got = reader(f, nullptr, nullptr, nullptr);
      std::fclose(f);
      return got;
    };
    return Chain{own(read(dir + "issuer.pem", PEM_read_X509)), own(read(dir + "issuer.key", PEM_read_PrivateKey)), {}};
  }();
  return root;
}

enum class San { Dns, Ip };

struct Spec {
  std::string cn;  // empty: none
  std::vector<std::pair<San, std::string>> sans;  // a DNS name's bytes as given, a NUL among them
  long not_before_days = -1;
  long not_after_days = 30;
  // Extensions in OpenSSL's configuration form; empty: left out.
  std::string basic_constraints = "critical,CA:FALSE";
  std::string ext_key_usage = "serverAuth";
  std::string name_constraints;
  bool unknown_critical = false;
  const EVP_MD* (*digest)() = EVP_sha256;
  Key key;  // empty: a fresh EC key
};

// `s` issued by `by`; null `by`: signed by its own key.
inline Chain issue(Spec s, const Chain* by) {
  Key key = s.key ? s.key : ec_key();
  Cert c = own(X509_new());
  X509_set_version(c.get(), X509_VERSION_3);
  static long serial = static_cast<long>(::getpid()) << 16;
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), s.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), s.not_after_days * 86400);
  X509_NAME* name = X509_get_subject_name(c.get());
  if (!s.cn.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1,
                               0);
  X509_set_issuer_name(c.get(), by ? X509_get_subject_name(by->cert.get()) : name);
  X509_set_pubkey(c.get(), key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, by ? by->cert.get() : c.get(), c.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    if (value.empty()) return;
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (e == nullptr) throw std::runtime_error("bad extension " + value);
    X509_add_ext(c.get(), e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, s.basic_constraints);
  add(NID_ext_key_usage, s.ext_key_usage);
  add(NID_name_constraints, s.name_constraints);
  add(NID_subject_key_identifier, "hash");
  if (!s.sans.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const auto& [type, text] : s.sans) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      if (type == San::Dns) {
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size()));
        GENERAL_NAME_set0_value(g, GEN_DNS, dns);
      } else {
        GENERAL_NAME_set0_value(g, GEN_IPADD, a2i_IPADDRESS(text.c_str()));
      }
      sk_GENERAL_NAME_push(names, g);
    }
    X509_add1_ext_i2d(c.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  if (s.unknown_critical) {
    // An extension no verifier knows (under the documentation's enterprise
    // number), marked critical; its value is a DER NULL.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.32473.1", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
    X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
    X509_add_ext(c.get(), e, -1);
    X509_EXTENSION_free(e);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
  }
  if (X509_sign(c.get(), by ? by->key.get() : key.get(), s.digest()) == 0)
    throw std::runtime_error("cannot sign the certificate");
  Chain out{c, key, {}};
  if (by && by != &issuing_root()) {
    out.between.push_back(by->cert);
    out.between.insert(out.between.end(), by->between.begin(), by->between.end());
  }
  return out;
}

inline Spec ca(std::string cn, std::string constraints = "critical,CA:TRUE") {
  Spec s;
  s.cn = std::move(cn);
  s.basic_constraints = std::move(constraints);
  s.ext_key_usage.clear();
  return s;
}

// A leaf for localhost and 127.0.0.1, as every well-behaved server has.
inline Spec good() {
  Spec s;
  s.sans = {{San::Dns, "localhost"}, {San::Ip, "127.0.0.1"}};
  return s;
}

// What a server presents, and how it speaks TLS.
struct Served {
  Chain chain;
  int min_version = TLS1_2_VERSION;
  int max_version = 0;  // the library's highest
  std::string ciphers;  // TLS 1.2 and lower; empty: the library's
  // After the request: a renegotiation to this certificate, then the answer.
  std::optional<Chain> renegotiate_to;
};

inline Served served(Chain chain, int min_version = TLS1_2_VERSION, int max_version = 0, std::string ciphers = {}) {
  Served s;
  s.chain = std::move(chain);
  s.min_version = min_version;
  s.max_version = max_version;
  s.ciphers = std::move(ciphers);
  return s;
}

// A leaf with these names (an empty `cn`: none), issued by the issuing root.
inline Served from_root(std::string cn, std::vector<std::pair<San, std::string>> sans) {
  Spec s;
  s.cn = std::move(cn);
  s.sans = std::move(sans);
  return served(issue(s, &issuing_root()));
}

// An intermediate that may issue for allowed.invalid and 10.0.0.0/8 only.
inline Chain constrained_ca() {
  Spec s = ca("constrained");
  s.name_constraints = "critical,permitted;DNS:allowed.invalid,permitted;IP:10.0.0.0/255.0.0.0";
  return issue(s, &issuing_root());
}

inline Served from_constrained_ca(std::string cn, std::vector<std::pair<San, std::string>> sans) {
  Spec s;
  s.cn = std::move(cn);
  s.sans = std::move(sans);
  const Chain nc = constrained_ca();
  return served(issue(s, &nc));
}

// Each of the table's rows: what the client connects to, and whether the
// connection must succeed.
struct Case {
  const char* name;
  const char* host;
  bool taken;
  Served (*serve)();
  // A proxy's name reaches the check only as curl sends it by SNI, one final
  // dot dropped: a row on the name's final dots cannot be told apart there.
  bool by_proxy = true;
};

inline std::vector<Case> cases() {
  return {
      // Taken: the checks below refuse for the reason they name, not for any.
      {"name_in_san", "localhost", true, [] { return served(issue(good(), &issuing_root())); }},
      {"address_in_san", "127.0.0.1", true, [] { return served(issue(good(), &issuing_root())); }},
      {"wildcard_as_whole_label", "foo.example.test", true,
       [] { return from_root("", {{San::Dns, "*.example.test"}}); }},
      {"through_an_intermediate", "localhost", true,
       [] {
         const Chain mid = issue(ca("intermediate"), &issuing_root());
         return served(issue(good(), &mid));
       }},
      {"within_name_constraints", "host.allowed.invalid", true,
       [] { return from_constrained_ca("", {{San::Dns, "host.allowed.invalid"}}); }},
      // Host names by RFC 9525 section 6.3.
      {"name_only_in_cn", "localhost", false,
       [] { return from_root("localhost", {}); }},
      {"address_only_in_cn", "127.0.0.1", false,
       [] { return from_root("127.0.0.1", {}); }},
      {"address_sans_beside_a_cn_with_the_name", "localhost", false,
       [] { return from_root("localhost", {{San::Ip, "10.1.2.3"}}); }},
      {"partial_wildcard", "foo.example.test", false,
       [] { return from_root("", {{San::Dns, "f*.example.test"}}); }},
      {"name_constraints_bypassed_by_cn_localhost", "localhost", false,
       [] { return from_constrained_ca("localhost", {}); }},
      {"name_constraints_bypassed_by_cn_platform", "platform", false,
       [] { return from_constrained_ca("platform", {}); }},
      {"san_for_another_name", "localhost", false,
       [] { return from_root("", {{San::Dns, "other.invalid"}}); }},
      {"nul_in_san", "localhost", false,
       [] { return from_root("", {{San::Dns, std::string("localhost\0.other.invalid", 24)}}); }},
      {"wildcard_over_a_top_level_label", "foo.test", false,
       [] { return from_root("", {{San::Dns, "*.test"}}); }},
      {"wildcard_inside_the_name", "a.b.test", false,
       [] { return from_root("", {{San::Dns, "a.*.test"}}); }},
      // The absolute form of a name, with its final dot, is the same name.
      {"name_with_its_final_dot", "api.example.test.", true,
       [] { return from_root("", {{San::Dns, "api.example.test"}}); }},
      {"wildcard_with_the_final_dot", "foo.example.test.", true,
       [] { return from_root("", {{San::Dns, "*.example.test"}}); }},
      {"two_final_dots", "api.example.test..", false,
       [] { return from_root("", {{San::Dns, "api.example.test"}}); }, false},
      {"only_a_dot", ".", false, [] { return from_root("", {{San::Dns, "api.example.test"}}); }},
      // Protocol versions below TLS 1.2 (RFC 8996), with a cipher suite they
      // can still agree on.
      {"tls_1_0", "localhost", false,
       [] {
         Spec s = good();
         s.key = rsa2048();
         return served(issue(s, &issuing_root()), TLS1_VERSION, TLS1_VERSION, "AES128-SHA:@SECLEVEL=0");
       }},
      {"tls_1_1", "localhost", false,
       [] {
         Spec s = good();
         s.key = rsa2048();
         return served(issue(s, &issuing_root()), TLS1_1_VERSION, TLS1_1_VERSION, "AES128-SHA:@SECLEVEL=0");
       }},
      // A good handshake, then a switch to a certificate for another name.
      {"renegotiation_to_another_name", "localhost", false,
       [] {
         Spec other;
         other.sans = {{San::Dns, "other.invalid"}};
         Served s = served(issue(good(), &issuing_root()), TLS1_2_VERSION, TLS1_2_VERSION);
         s.renegotiate_to = issue(other, &issuing_root());
         return s;
       }},
      // Any renegotiation: the name it switches to is checked nowhere else.
      {"renegotiation_to_the_same_name", "localhost", false,
       [] {
         Served s = served(issue(good(), &issuing_root()), TLS1_2_VERSION, TLS1_2_VERSION);
         s.renegotiate_to = issue(good(), &issuing_root());
         return s;
       }},
      // The chain.
      {"expired", "localhost", false,
       [] {
         Spec s = good();
         s.not_before_days = -30;
         s.not_after_days = -1;
         return served(issue(s, &issuing_root()));
       }},
      {"not_yet_valid", "localhost", false,
       [] {
         Spec s = good();
         s.not_before_days = 1;
         return served(issue(s, &issuing_root()));
       }},
      {"unknown_root", "localhost", false,
       [] {
         const Chain stranger = issue(ca("cloud-sdk test stranger root"), nullptr);
         return served(issue(good(), &stranger));
       }},
      {"self_signed", "localhost", false,
       [] {
         Spec s = good();
         s.cn = "localhost";
         return served(issue(s, nullptr));
       }},
      {"sha1_signature", "localhost", false,
       [] {
         Spec s = good();
         s.digest = EVP_sha1;
         return served(issue(s, &issuing_root()));
       }},
      {"md5_signature", "localhost", false,
       [] {
         Spec mid = ca("rsa intermediate");
         mid.key = rsa2048();
         const Chain rsa = issue(mid, &issuing_root());
         Spec s = good();
         s.digest = EVP_md5;
         return served(issue(s, &rsa));
       }},
      {"rsa_1024_key", "localhost", false,
       [] {
         Spec s = good();
         s.key = rsa_key(1024);
         return served(issue(s, &issuing_root()));
       }},
      {"issuer_not_a_ca", "localhost", false,
       [] {
         const Chain mid = issue(ca("not a ca", "critical,CA:FALSE"), &issuing_root());
         return served(issue(good(), &mid));
       }},
      {"path_length_exceeded", "localhost", false,
       [] {
         const Chain top = issue(ca("pathlen 0", "critical,CA:TRUE,pathlen:0"), &issuing_root());
         const Chain below = issue(ca("below pathlen 0"), &top);
         return served(issue(good(), &below));
       }},
      {"client_auth_only", "localhost", false,
       [] {
         Spec s = good();
         s.ext_key_usage = "clientAuth";
         return served(issue(s, &issuing_root()));
       }},
      {"unknown_critical_extension", "localhost", false,
       [] {
         Spec s = good();
         s.unknown_critical = true;
         return served(issue(s, &issuing_root()));
       }},
  };
}

// A TLS server on 127.0.0.1 that serves one connection after another on a
// thread of its own. It answers a WebSocket upgrade with 101 and any other
// request with 401; as a proxy it answers CONNECT by tunnelling to the port
// asked for on 127.0.0.1.
class Server {
 public:
  explicit Server(Served served, bool proxy = false) : served_(std::move(served)), proxy_(proxy) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Serves what no client should take: the server itself checks nothing.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, served_.min_version);
    SSL_CTX_set_max_proto_version(ctx_, served_.max_version);
    if (!served_.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, served_.ciphers.c_str());
    if (SSL_CTX_use_certificate(ctx_, served_.chain.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, served_.chain.key.get()) != 1)
      throw std::runtime_error("the server cannot use its certificate");
    for (const Cert& c : served_.chain.between) SSL_CTX_add1_chain_cert(ctx_, c.get());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("the server cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // A client that hung up makes a write fail, not end the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(fd);
        ::close(fd);
      }
    });
  }
  ~Server() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // The name the latest handshake's client sent by SNI (empty: none).
  std::string server_name() const {
    std::lock_guard lock(mutex_);
    return server_name_;
  }

 private:
  // Bounded waits: a client that went away never holds the thread long.
  static bool wait(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 10000) == 1;
  }

  static bool write_all(SSL* ssl, const std::string& text) {
    return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }

  // The request's head, or empty when the client ended first.
  static std::string read_head(SSL* ssl) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return {};
      head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
  }

  // A renegotiation to the other certificate, run to its end; false when the
  // client refused it.
  bool renegotiate(SSL* ssl, int fd) {
    const Chain& to = *served_.renegotiate_to;
    if (SSL_use_certificate(ssl, to.cert.get()) != 1 || SSL_use_PrivateKey(ssl, to.key.get()) != 1) return false;
    // A full handshake: a resumed session would present no certificate.
    SSL_set_options(ssl, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return false;  // the HelloRequest
    // The client's new handshake runs inside reads; it sends no data after.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool done = false;
    for (;;) {
      char c;
      const int n = SSL_read(ssl, &c, 1);
      if (!SSL_renegotiate_pending(ssl)) {
        done = true;
        break;
      }
      if (n > 0) continue;
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ ? !wait(fd, POLLIN) : err != SSL_ERROR_WANT_WRITE || !wait(fd, POLLOUT)) break;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return done;
  }

  static std::string header(const std::string& head, std::string_view name) {
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return {};
    auto from = head.find_first_not_of(' ', at + name.size() + 3);
    return head.substr(from, head.find("\r\n", from) - from);
  }

  static void answer(SSL* ssl, const std::string& head) {
    const std::string key = header(head, "sec-websocket-key");
    if (key.empty()) {
      write_all(ssl, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
      return;
    }
    const std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, sizeof digest);
    write_all(ssl, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n");
  }

  // "CONNECT host:PORT HTTP/1.1": bytes both ways until either end stops.
  static void tunnel(SSL* ssl, int fd, const std::string& head) {
    const auto line_end = head.find(' ', 8);
    const auto colon = head.rfind(':', line_end);
    const int target = colon == std::string::npos ? 0 : std::atoi(head.c_str() + colon + 1);
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.sin_port = htons(static_cast<std::uint16_t>(target));
    if (!head.starts_with("CONNECT ") || ::connect(up, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0 ||
        !write_all(ssl, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      ::close(up);
      return;
    }
    char buf[16384];
    for (bool open = true; open;) {
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(p, 2, 10000) <= 0) break;
        if (p[1].revents != 0) {
          const ssize_t n = ::recv(up, buf, sizeof buf, 0);
          open = n > 0 && SSL_write(ssl, buf, static_cast<int>(n)) == n;
        }
        if (p[0].revents == 0) continue;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      open = open && n > 0 && ::send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    }
    ::close(up);
  }

  void serve(int fd) {
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard lock(mutex_);
        server_name_ = sent != nullptr ? sent : "";
      }
      const std::string head = read_head(ssl);
      if (!head.empty() && (!served_.renegotiate_to || renegotiate(ssl, fd))) {
        if (proxy_) {
          tunnel(ssl, fd, head);
        } else {
          answer(ssl, head);
        }
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  Served served_;
  bool proxy_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string server_name_;
  std::thread thread_;
};

// Runs every case by one road: `road(host, port)` connects to a server of
// the case and gives the refusal's text, or nothing when the exchange
// completed. With `proxy` the case's server is an https proxy instead, and
// the road goes through it to a good server.
template <class Road>
void run_cases(Road road, bool proxy = false) {
  for (const Case& c : cases()) {
    if (proxy && !c.by_proxy) continue;
    SCOPED_TRACE(c.name);
    Server server(c.serve(), proxy);
    const std::optional<std::string> refused = road(c.host, server.port());
    if (c.taken) {
      EXPECT_FALSE(refused) << "refused: " << *refused;
    } else {
      EXPECT_TRUE(refused) << "taken";
    }
  }
}

}  // namespace cloud::testing::tls
