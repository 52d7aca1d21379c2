// File names in the one-line notices on standard error. A name may hold any byte but "/"
// and NUL; a newline or another control character in it would split the line or move the
// cursor, and a script reading the notices would misread them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvane::cli {

// The name as given when it holds no control character; otherwise quoted as GNU tools
// quote names for a shell ('a'$'\n''b'), so that it stays on one line and can be pasted
// back into a command.
std::string quotedName(std::string_view name);

// text with every occurrence of each of names replaced by its quoted form.
std::string withQuotedNames(std::string text, std::initializer_list<std::string_view> names);

// The last line of defence for text that is not a name: each control character as a C
// escape (\n, \t, \033).
std::string withEscapedControls(std::string_view text);

}  // namespace tolvane::cli
