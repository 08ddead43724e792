#pragma once
// The one full sandbox record the C++ tests build on, read from
// tests/fakes/sandbox_record.json, which the Python fake and tests read too:
// every member in the order and the value form the record's writer uses. As
// it stands it is the written form of the smallest record the platform may
// send (id, namespace, status and resources); a test names only the members
// its point needs. The file holds one member a line, each value in that form,
// so that its text is taken as written rather than written again by the JSON
// kit that the tests check.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json/reader.h"
#include "test_paths.h"

namespace cloud::testing {

struct SandboxMember {
  std::string key;
  std::string value;  // JSON text
};

struct SandboxRecordFile {
  std::string path;
  std::string text;
  std::vector<SandboxMember> members;  // `  "key": value,` a line
  bool one_member_a_line = false;      // the lines give the members the file holds
};

inline const SandboxRecordFile& sandbox_record_file() {
  static const SandboxRecordFile file = [] {
    SandboxRecordFile f;
    f.path = std::string(CLOUD_SDK_SOURCE_DIR) + "/tests/fakes/sandbox_record.json";
    std::ifstream in(f.path);
    f.text.assign(std::istreambuf_iterator<char>(in), {});
    std::string_view rest = f.text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      const auto open = line.find('"');
      const auto close = line.find("\": ", open == std::string_view::npos ? 0 : open + 1);
      if (open == std::string_view::npos || close == std::string_view::npos) continue;
      std::string_view value = line.substr(close + 3);
      if (value.ends_with(',')) value.remove_suffix(1);
      f.members.push_back({std::string(line.substr(open + 1, close - open - 1)), std::string(value)});
    }
    const auto whole = json::parse(f.text);
    f.one_member_a_line = whole && whole->is_object() && !f.members.empty() &&
                          whole->as_object().size() == f.members.size();
    for (std::size_t i = 0; f.one_member_a_line && i < f.members.size(); ++i) {
      const auto& [key, value] = whole->as_object().entries()[i];
      const auto read = json::parse(f.members[i].value);
      f.one_member_a_line = key == f.members[i].key && read && *read == value;
    }
    return f;
  }();
  return file;
}

// The record's compact text with the named members' values (JSON text)
// replaced. A name the record has no member for fails the calling test: it
// would be a new member, not a change. So does a file laid out otherwise.
inline std::string sandbox_record(
    std::initializer_list<std::pair<std::string_view, std::string>> changes = {}) {
  const SandboxRecordFile& file = sandbox_record_file();
  for (const auto& [key, value] : changes)
    if (std::ranges::none_of(file.members, [&](const SandboxMember& m) { return m.key == key; }))
      ADD_FAILURE() << "a sandbox record has no member " << key;
  EXPECT_TRUE(file.one_member_a_line) << file.path << " does not hold one member a line";
  std::string text = "{";
  for (const SandboxMember& m : file.members) {
    std::string_view value = m.value;
    for (const auto& [key, changed] : changes)
      if (key == m.key) value = changed;
    if (text.size() > 1) text += ',';
    text.append("\"").append(m.key).append("\":").append(value);
  }
  return text + "}";
}

}  // namespace cloud::testing
