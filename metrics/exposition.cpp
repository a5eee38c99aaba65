#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace ostrel::metrics {

namespace {

// HELP text escapes backslash and line feed; label values also the double
// quote. Both must be UTF-8, and a label value may come from outside (a relay
// address a server named): a malformed byte would make a scraper reject the
// whole exposition, so it is written as U+FFFD.
void append_escaped(std::string& out, std::string_view text, bool quote_too) {
  while (!text.empty()) {
    const char c = text.front();
    const auto rune = decode_rune(text);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote_too) {
      out += "\\\"";
    } else if (rune.valid) {
      out.append(text.substr(0, static_cast<std::size_t>(rune.width)));
    } else {
      append_utf8(out, U'\uFFFD');
    }
    text.remove_prefix(static_cast<std::size_t>(rune.width));
  }
}

template <class Number>
void append_number(std::string& out, Number value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

void TextWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  append_escaped(out_, help, /*quote_too=*/false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void TextWriter::start_sample(std::string_view name, std::initializer_list<Label> labels) {
  out_ += name;
  if (labels.size() > 0) {
    out_ += '{';
    bool first = true;
    for (const auto& label : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += label.name;
      out_ += "=\"";
      append_escaped(out_, label.value, /*quote_too=*/true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  start_sample(name, labels);
  if (std::isnan(value)) {
    out_ += "NaN";
  } else if (std::isinf(value)) {
    out_ += value > 0 ? "+Inf" : "-Inf";
  } else {
    // Shortest text that reads back as the same double.
    append_number(out_, value);
  }
  out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
  start_sample(name, labels);
  append_number(out_, value);
  out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value) {
  start_sample(name, labels);
  append_number(out_, value);
  out_ += '\n';
}

}  // namespace ostrel::metrics
