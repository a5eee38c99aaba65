/*
 * Builds the member list through chained calls that return the same Schema, then answers key
 * lookups by scanning it in the order added. The targets are borrowed pointers, so they must
 * outlive every use of the schema and its copies.
 */
#include "json/json.h"

namespace ostrel::json {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A-Z compare exactly, whatever the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Schema& Schema::string(std::string key, std::string* target) {
  members_.push_back(Member{std::move(key), Member::Kind::String, target, nullptr, nullptr});
  return *this;
}

Schema& Schema::string_list(std::string key, std::vector<std::string>* target) {
  members_.push_back(Member{std::move(key), Member::Kind::StringList, nullptr, target, nullptr});
  return *this;
}

Schema& Schema::object(std::string key, Schema nested) {
  // Copies of the outer schema share this one nested schema, which is const.
  members_.push_back(Member{std::move(key), Member::Kind::Object, nullptr, nullptr,
                            std::make_shared<const Schema>(std::move(nested))});
  return *this;
}

const Schema::Member* Schema::find(std::string_view key) const {
  for (const auto& m : members_) {
    // The pointer goes into members_, so adding a member afterwards can invalidate it.
    if (m.key == key) return &m;
  }
  // Runs only once no member matched exactly, so an earlier near match cannot hide a later exact
  // one.
  for (const auto& m : members_) {
    if (equal_ignoring_ascii_case(m.key, key)) return &m;
  }
  return nullptr;
}

}  // namespace ostrel::json
