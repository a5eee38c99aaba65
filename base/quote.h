// Quoting of text values: the log's field values and the flag parser's
// defaults and complaints share one quoted form.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// True when `s` can be written bare: every byte an ASCII letter, digit or one
// of - . _ / @ ^ +. The empty text counts as bare.
bool is_bare(std::string_view s);

// `s` between double quotes: " and \ escaped with a backslash, printable
// characters kept as they are, and the rest in five forms only: \n \r \t;
// \xNN for other ASCII controls and for bytes that are not valid UTF-8; \uNNNN
// for other characters of the Basic Multilingual Plane. A non-printable
// character past U+FFFF is written as its UTF-8 bytes, each as \xNN.
std::string quote_text(std::string_view s);

// The value as a log record writes it: bare when is_bare, else quote_text.
std::string bare_or_quoted(std::string_view s);

// The two forms above, appended to `out`: a record is built in one buffer.
void append_quoted(std::string& out, std::string_view s);
void append_bare_or_quoted(std::string& out, std::string_view s);

}  // namespace ostrel
