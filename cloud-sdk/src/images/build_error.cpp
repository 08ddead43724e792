// Texts of sandbox image build errors.
#include "images/build_error.h"

namespace cloud::sdk {

using E = SandboxImageBuildError;

// The source is moved to the heap behind a shared_ptr because Payload cannot hold its own
// enclosing class by value. Copies of the wrapper then share one immutable source.
E E::in_builder_sandbox(E source, std::string builder_sandbox_id, std::string build_id) {
  return E(InBuilderSandbox{std::make_shared<const E>(std::move(source)),
                            std::move(builder_sandbox_id), std::move(build_id)});
}
E E::with_diagnostics(E source, std::string diagnostics) {
  return E(WithDiagnostics{std::make_shared<const E>(std::move(source)), std::move(diagnostics)});
}
E E::invalid_input(std::string text) { return E(InvalidInput{std::move(text)}); }
E E::configuration(std::string text) { return E(Configuration{std::move(text)}); }
E E::http_request(http::Error e) { return E(std::move(e)); }
E E::io(IoError e) { return E(std::move(e)); }
// Ends up as the same Io alternative that io() makes, so its text also gets the "IO error: "
// prefix.
E E::os(int code) { return E(IoError::from_errno(code)); }
E E::json(json::Error e) { return E(std::move(e)); }
E E::client(ClientError e) { return E(std::move(e)); }
E E::message(std::string text) { return E(Message{std::move(text)}); }

// Wrappers recurse into their source first and add their own part after it, so the innermost cause
// leads the text. A message "a" with diagnostics "b", wrapped for sandbox s1 and build b1, reads
// "a", a line break, then "b (builder sandbox: s1, build: b1)".
std::string E::text() const {
  struct Visit {
    std::string operator()(const InBuilderSandbox& v) const {
      return v.source->text() + " (builder sandbox: " + v.builder_sandbox_id +
             ", build: " + v.build_id + ")";
    }
    std::string operator()(const WithDiagnostics& v) const {
      return v.source->text() + "\n" + v.diagnostics;
    }
    std::string operator()(const InvalidInput& v) const { return v.text; }
    std::string operator()(const Configuration& v) const { return v.text; }
    std::string operator()(const http::Error& v) const { return "HTTP request failed: " + v.text; }
    std::string operator()(const IoError& v) const { return "IO error: " + v.text; }
    std::string operator()(const json::Error& v) const { return v.text(); }
    std::string operator()(const ClientError& v) const { return v.display(); }
    std::string operator()(const Message& v) const { return v.text; }
  };
  // Visit has no catch-all, so a new Payload alternative needs an overload here, and an enumerator
  // at the same position in Variant, which is cast from the index.
  return std::visit(Visit{}, payload_);
}

}  // namespace cloud::sdk
