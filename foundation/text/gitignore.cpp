// Parsing and matching git's ignore patterns.
#include "foundation/text/gitignore.h"

#include <utility>

namespace cloud::text {

namespace {

// Trailing blanks go unless the last one is escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t i = end - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

GitignoreList GitignoreList::parse(std::string_view contents, std::string base) {
  GitignoreList list;
  list.base_ = std::move(base);
  if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);
  while (!contents.empty()) {
    const std::size_t nl = contents.find('\n');
    std::string_view line = contents.substr(0, nl);
    contents.remove_prefix(nl == std::string_view::npos ? contents.size() : nl + 1);
    // Git drops the CR of a CRLF line end, also on a last line without LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);
    Pattern pattern;
    if (line.starts_with('!')) {
      pattern.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      pattern.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    pattern.basename_only = line.find('/') == std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    // A pattern git cannot parse matches nothing there; dropping it does
    // the same.
    auto glob = Glob::compile(line, Glob::Syntax::Git);
    if (!glob) continue;
    pattern.glob = std::move(*glob);
    list.patterns_.push_back(std::move(pattern));
  }
  return list;
}

std::optional<bool> GitignoreList::match(std::string_view path, bool is_dir) const {
  if (!base_.empty()) {
    if (path.size() <= base_.size() || !path.starts_with(base_) || path[base_.size()] != '/')
      return std::nullopt;
    path.remove_prefix(base_.size() + 1);
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->basename_only ? name : path)) return !it->negated;
  }
  return std::nullopt;
}

}  // namespace cloud::text
