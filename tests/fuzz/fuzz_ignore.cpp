// The ignore-file readers: git's patterns and the build context's
// ".dockerignore", and the check on in-memory context file names. The last
// line is a path, the lines before it the file. A list below a base gives
// for "base/path" what the same list gives at the root for "path"; a last
// line naming the path exactly (escaped) decides it, "!" the other way; an
// accepted context name is clean and stays as it is when checked again.
#include <string>

#include "foundation/text/gitignore.h"
#include "foundation/text/utf8.h"
#include "fuzz_check.h"
#include "images/build_context.h"

namespace text = cloud::text;
namespace sdk = cloud::sdk;

namespace {
bool exact_line_applies(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string_view::npos) {
    return false;
  }
  // The readers drop trailing blanks and a CR before the line's end.
  const unsigned char last = static_cast<unsigned char>(path.back());
  return last > ' ' || last == ' ';
}

void gitignore(std::string_view contents, std::string_view path, bool is_dir) {
  const auto root = text::GitignoreList::parse(contents, "");
  const auto below = text::GitignoreList::parse(contents, "base");
  const auto verdict = root.match(path, is_dir);
  FUZZ_CHECK(below.match("base/" + std::string(path), is_dir) == verdict);
  if (!path.starts_with("base/")) FUZZ_CHECK(!below.match(path, is_dir).has_value());
  if (!exact_line_applies(path)) return;
  const std::string line = cloud::fuzz::escape_each_character(path);
  const std::string with = std::string(contents) + "\n" + line;
  FUZZ_CHECK(text::GitignoreList::parse(with, "").match(path, false) == std::optional<bool>(true));
  FUZZ_CHECK(text::GitignoreList::parse(with + "\n!" + line, "").match(path, false) == std::optional<bool>(false));
}

void dockerignore(std::string_view contents, std::string_view path, bool is_dir) {
  const auto m = sdk::ContextIgnoreMatcher::compile(contents, ".dockerignore");
  if (!m) {
    FUZZ_CHECK(!m.error().text().empty());
    return;
  }
  const bool ignored = m->ignores(path, is_dir);
  FUZZ_CHECK(sdk::ContextIgnoreMatcher::compile(contents, ".dockerignore")->ignores(path, is_dir) == ignored);
  if (!exact_line_applies(path) || !text::is_valid_utf8(path) || path.find('\r') != std::string_view::npos) return;
  const std::string line = "/" + cloud::fuzz::escape_each_character(path);
  const std::string with = std::string(contents) + "\n" + line;
  const auto ignoring = sdk::ContextIgnoreMatcher::compile(with, ".dockerignore");
  FUZZ_CHECK(ignoring.has_value() && ignoring->ignores(path, false));
  const auto keeping = sdk::ContextIgnoreMatcher::compile(with + "\n!" + line, ".dockerignore");
  FUZZ_CHECK(keeping.has_value() && !keeping->ignores(path, false));
}

void context_name(std::string_view path) {
  const auto name = sdk::validate_build_context_path(path);
  if (!name) {
    FUZZ_CHECK(!name.error().text().empty());
    return;
  }
  FUZZ_CHECK(!name->empty() && name->front() != '/' && name->back() != '/');
  FUZZ_CHECK(name->find("//") == std::string::npos && name->find('\0') == std::string::npos);
  FUZZ_CHECK(text::is_valid_utf8(*name));
  const std::string wrapped = "/" + *name + "/";
  FUZZ_CHECK(wrapped.find("/./") == std::string::npos && wrapped.find("/../") == std::string::npos);
  const auto again = sdk::validate_build_context_path(*name);
  FUZZ_CHECK(again.has_value() && *again == *name);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool is_dir = (data[0] & 1u) != 0;
  const std::string_view all = cloud::fuzz::as_text(data + 1, size - 1);
  const std::size_t nl = all.rfind('\n');
  const std::string_view contents = nl == std::string_view::npos ? std::string_view() : all.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? all : all.substr(nl + 1);
  gitignore(contents, path, is_dir);
  dockerignore(contents, path, is_dir);
  context_name(path);
  return 0;
}
