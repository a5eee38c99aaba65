// Quoting of text values: the log's field values and the flag listing's
// string defaults share one quoted form.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::log {

// True when `s` can be written bare: every byte an ASCII letter, digit or one
// of - . _ / @ ^ +. The empty text counts as bare.
bool is_bare(std::string_view s);

// `s` between double quotes: " and \ escaped with a backslash, printable
// characters kept as they are, the rest as \a \b \f \n \r \t \v, \xNN (ASCII
// controls and bytes that are not valid UTF-8), \uNNNN or \UNNNNNNNN.
std::string quote_text(std::string_view s);

// The value as a log record writes it: bare when is_bare, else quote_text.
std::string log_value_text(std::string_view s);

}  // namespace ostrel::log
