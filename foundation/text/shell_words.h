// POSIX-shell-style word splitting without expansions: quotes, backslash
// escapes and comments, as used for command lines and FROM words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::text {

// Words separated by runs of space, tab and line feed. A "#" where a word
// would begin comments out the rest of its line. Outside quotes a backslash
// makes the next character literal; inside single quotes everything is
// literal; inside double quotes a backslash only escapes '"', '$', '`' and
// '\' and is kept before anything else. A backslash-newline pair vanishes,
// outside quotes and inside double quotes alike. nullopt for an unterminated quote or
// a backslash at the very end.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace cloud::text
