/*
 * Quotes file names for one-line notices, and escapes control characters in other text. isControl
 * marks bytes below 0x20 and DEL; bytes from 0x80 upward pass through, so UTF-8 names stay
 * readable.
 */
#include "cli/quoted_name.h"

#include <algorithm>
#include <cstdio>

namespace tolvane::cli {
namespace {

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool hasControl(std::string_view text) { return std::any_of(text.begin(), text.end(), isControl); }

// Named C escapes come first; any other control byte becomes a three-digit octal escape, ESC
// (0x1B) giving "\033". The buffer of 5 holds the backslash, three digits and the NUL.
std::string escaped(char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  char octal[5];
  std::snprintf(octal, sizeof octal, "\\%03o",
                static_cast<unsigned>(static_cast<unsigned char>(c)));
  return octal;
}

}  // namespace

std::string quotedName(std::string_view name) {
  if (!hasControl(name)) return std::string(name);
  std::string quoted;
  // The name is cut into alternating runs: "a\nb" becomes 'a'$'\n''b'. Inside a plain run, a
  // single quote becomes '\'' (close, escaped quote, reopen).
  for (std::size_t at = 0; at < name.size();) {
    std::size_t end = at;
    if (isControl(name[at])) {
      // A run of control characters is one $'...' word.
      quoted += "$'";
      for (; end < name.size() && isControl(name[end]); ++end) quoted += escaped(name[end]);
      quoted += '\'';
    } else {
      quoted += '\'';
      for (; end < name.size() && !isControl(name[end]); ++end)
        quoted += name[end] == '\'' ? std::string("'\\''") : std::string(1, name[end]);
      quoted += '\'';
    }
    at = end;
  }
  return quoted;
}

std::string withQuotedNames(std::string text, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (name.empty() || !hasControl(name)) continue;
    const std::string quoted = quotedName(name);
    // The search resumes at at + quoted.size(), past the text just inserted, so a replacement is
    // never searched again.
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + quoted.size()))
      text.replace(at, name.size(), quoted);
  }
  return text;
}

// Used where a name's occurrences cannot be located: each control byte is escaped by itself, with
// no shell quoting.
std::string withEscapedControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += isControl(c) ? escaped(c) : std::string(1, c);
  return out;
}

}  // namespace tolvane::cli
