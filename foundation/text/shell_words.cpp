/*
 * Splits a text in one forward pass over a single index: the outer loop skips separators and
 * comments, the inner one builds a word from bare, escaped and quoted pieces until a separator
 * outside quotes ends it.
 */
#include "foundation/text/shell_words.h"

namespace cloud::text {

namespace {
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }
}  // namespace

std::optional<std::vector<std::string>> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && (is_separator(text[i]) || (text[i] == '\\' && i + 1 < n && text[i + 1] == '\n')))
      i += is_separator(text[i]) ? 1 : 2;
    if (i >= n) break;
    if (text[i] == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    // Getting here is enough to make a word, even if nothing is added: '' yields an empty word,
    // and a'b c'd yields the single word "ab cd".
    std::string word;
    while (i < n && !is_separator(text[i])) {
      char c = text[i++];
      if (c == '\\') {
        if (i >= n) return std::nullopt;
        // A backslash-newline pair joins lines and leaves nothing.
        if (text[i] != '\n') word += text[i];
        ++i;
      } else if (c == '\'') {
        std::size_t close = text.find('\'', i);
        if (close == std::string_view::npos) return std::nullopt;
        // The view is cut at the closing quote, so backslashes and line feeds between single
        // quotes are copied as they are.
        word.append(text.substr(i, close - i));
        i = close + 1;
      } else if (c == '"') {
        for (;;) {
          if (i >= n) return std::nullopt;
          char d = text[i++];
          if (d == '"') break;
          if (d == '\\') {
            if (i >= n) return std::nullopt;
            char e = text[i++];
            if (e == '\n') continue;
            if (e != '"' && e != '$' && e != '`' && e != '\\') word += '\\';
            word += e;
          } else {
            word += d;
          }
        }
      } else {
        word += c;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace cloud::text
