/*
 * Implements log entries as a logger pointer plus a shared list of fields that is not changed once
 * an entry holds it. Deriving an entry copies the list, edits the copy and shares that instead.
 * Logging compares the level first, formats if needed, and passes message and fields to
 * Logger::write.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "log/log.h"

namespace ostrel::log {

namespace {

const std::shared_ptr<const std::vector<Field>>& no_fields() {
  // One shared empty list serves every new entry, so fields_ is never null and a plain entry
  // allocates nothing.
  static const auto empty = std::make_shared<const std::vector<Field>>();
  return empty;
}

void set_field(std::vector<Field>& fields, std::string_view key, Value value) {
  // The binary search needs the list sorted by name, and inserting at its result keeps it so: "b"
  // goes between "a" and "c".
  auto it = std::lower_bound(fields.begin(), fields.end(), key,
                             [](const Field& f, std::string_view k) { return f.first < k; });
  if (it != fields.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    fields.insert(it, Field(std::string(key), std::move(value)));
  }
}

std::string vformat(const char* format, va_list args) {
  // Measuring uses up an argument list, so it works on a copy and leaves args for the real
  // formatting.
  va_list measure;
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A negative count is a formatting error; it gives an empty message, as empty output does.
  if (needed <= 0) return {};
  // vsnprintf also writes a terminating NUL, so "abc" needs four bytes before the resize to three.
  std::string out(static_cast<std::size_t>(needed) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

}  // namespace

// The logger is not owned and must outlive the entry and all entries derived from it.
Entry::Entry(Logger& logger) : logger_(&logger), fields_(no_fields()) {}

Entry Entry::with_field(std::string_view key, Value value) const {
  auto fields = std::make_shared<std::vector<Field>>(*fields_);
  set_field(*fields, key, std::move(value));
  Entry derived = *this;
  derived.fields_ = std::move(fields);
  return derived;
}

Entry Entry::with_fields(std::initializer_list<Field> more) const {
  auto fields = std::make_shared<std::vector<Field>>(*fields_);
  // Applied in order, so the last of several equal names wins and also replaces an inherited
  // field.
  for (const auto& [key, value] : more) set_field(*fields, key, value);
  Entry derived = *this;
  derived.fields_ = std::move(fields);
  return derived;
}

Entry Entry::with_error(const ostrel::Error& err) const { return with_field("error", err); }

const std::vector<Field>& Entry::fields() const { return *fields_; }

void Entry::log(Level level, std::string_view msg) const {
  // Larger numbers are more verbose: with the level at Info (4), Debug (5) is dropped and Error
  // (2) passes.
  if (level > logger_->level()) return;
  logger_->write(level, msg, *fields_);
}

// A macro because va_start must run in the variadic function itself; it expects a last parameter
// called format. The level test comes first, so a dropped record costs no formatting.
#define OSTREL_LOG_FORMATTED(lvl)                    \
  if ((lvl) > logger_->level()) return;              \
  va_list args;                                      \
  va_start(args, format);                            \
  const std::string msg = vformat(format, args);     \
  va_end(args);                                      \
  logger_->write((lvl), msg, *fields_);

void Entry::logf(Level level, const char* format, ...) const { OSTREL_LOG_FORMATTED(level) }
void Entry::errorf(const char* format, ...) const { OSTREL_LOG_FORMATTED(Level::Error) }
void Entry::warnf(const char* format, ...) const { OSTREL_LOG_FORMATTED(Level::Warning) }
void Entry::infof(const char* format, ...) const { OSTREL_LOG_FORMATTED(Level::Info) }
void Entry::debugf(const char* format, ...) const { OSTREL_LOG_FORMATTED(Level::Debug) }

#undef OSTREL_LOG_FORMATTED

}  // namespace ostrel::log
