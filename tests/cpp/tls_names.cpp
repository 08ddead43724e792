// The TLS programs' name lookups: the names of the certificate cases
// (tls_cases.h) under the reserved .test and .invalid domains, and the
// single label "platform", are 127.0.0.1, with any final dots and a name of
// dots alone too (so that the certificate check is what refuses those), for
// every caller in the process
// (curl's resolver threads and the WebSocket tunnel's lookups alike). Every
// other name goes to the system's resolver.
#include <dlfcn.h>
#include <netdb.h>

#include <string_view>

namespace {

bool loopback_name(std::string_view name) {
  const bool dotted = name.ends_with('.');
  while (name.ends_with('.')) name.remove_suffix(1);
  return name.ends_with(".test") || name.ends_with(".invalid") || name == "platform" || (dotted && name.empty());
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto system = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (system == nullptr) return EAI_SYSTEM;
  if (node != nullptr && loopback_name(node)) node = "127.0.0.1";
  return system(node, service, hints, found);
}
