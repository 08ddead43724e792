// The URL parser against the web-platform-tests URL data.
#include "test_paths.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/url/url.h"
#include "testdata.h"

namespace {

using cloud::url::Url;

// The data files are JSON; the interpreter flattens them into lines of
// hex-coded fields separated by spaces so that this test reads them without a
// JSON reader of its own. Lone surrogates become U+FFFD,
// as they do when a browser turns the text into a USVString.
constexpr const char* kFlatten = R"PY(
import json, sys
def usv(s):
    return s.encode('utf-16', 'surrogatepass').decode('utf-16', 'replace')
def field(v):
    if v is None: return '\x00null'
    if v is True: return '\x00true'
    return usv(str(v))
kind, path = sys.argv[1], sys.argv[2]
data = json.load(open(path, encoding='utf-8'))
out = []
if kind == 'urltestdata':
    keys = ['input', 'base', 'failure', 'href', 'origin', 'protocol', 'username', 'password',
            'host', 'hostname', 'port', 'pathname', 'search', 'hash']
    for case in data:
        if isinstance(case, dict):
            out.append([field(case.get(k)) for k in keys])
elif kind == 'setters':
    for setter in ('host', 'hostname'):
        for case in data[setter]:
            exp = case['expected']
            row = [setter, case['href'], case['new_value']]
            for k in ('href', 'host', 'hostname', 'port', 'pathname'):
                row.append(field(exp.get(k, '\x00absent')))
            out.append([usv(x) for x in row])
elif kind == 'percent':
    for case in data:
        if isinstance(case, dict):
            out.append([usv(case['input']), usv(case['output']['utf-8'])])
sys.stdout.write(''.join(' '.join(f.encode('utf-8').hex() + '.' for f in r) + '\n' for r in out))
)PY";

std::vector<std::vector<std::string>> load(const std::string& kind, const std::string& file) {
  // One script per process and kind: ctest runs these tests in parallel.
  const std::string script_path = testing::TempDir() + "flatten_wpt_" + std::to_string(getpid()) +
                                  "_" + kind + ".py";
  if (FILE* f = std::fopen(script_path.c_str(), "w")) {
    std::fputs(kFlatten, f);
    std::fclose(f);
  }
  const std::string cmd = std::string("'") + CLOUD_SDK_PYTHON + "' '" + script_path + "' " + kind +
                          " '" + CLOUD_SDK_TESTDATA_DIR + "/wpt-url/" + file + "'";
  std::string text;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
  }
  std::remove(script_path.c_str());
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      rows.emplace_back();
    } else if (c == '.') {
      rows.back().push_back(std::move(field));
      field.clear();
    } else if (c != ' ' && i + 1 < text.size()) {
      field += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
      ++i;
    }
  }
  rows.pop_back();
  return rows;
}

// A newer UTS #46 revision than libidn2 2.3 (and Node 20) implements accepts a
// label "xn--" with empty Punycode and "xn--pokxncvks", whose Punycode decodes
// to characters that mapping would change; libidn2 refuses both. These inputs
// are left out, each by name.
const std::set<std::string> kIdnaGaps = {
    "http://a.b.c.xn--pokxncvks", "http://10.0.0.xn--pokxncvks", "http://a.b.c.XN--pokxncvks",
    "http://a.b.c.Xn--pokxncvks", "http://10.0.0.XN--pokxncvks", "http://10.0.0.xN--pokxncvks",
    "file://xn--/p",              "https://xn--/",
};
// The same gap in the setter data: the new value "xn--" (host and hostname).
const std::set<std::string> kIdnaGapSetterValues = {"xn--"};

const std::string kNull("\0null", 5);
const std::string kTrue("\0true", 5);
const std::string kAbsent("\0absent", 7);

}  // namespace

TEST(WptUrl, UrlTestData) {
  REQUIRE_TESTDATA(cloud::testing::testdata_dir("wpt-url"));
  const auto rows = load("urltestdata", "urltestdata.json");
  ASSERT_GT(rows.size(), 800u) << "the test data could not be read";
  int checked = 0;
  std::set<std::string> gaps_seen;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 14u);
    const std::string& input = r[0];
    if (kIdnaGaps.contains(input)) {
      gaps_seen.insert(input);
      continue;
    }
    SCOPED_TRACE("input: " + input + " base: " + (r[1] == kNull ? std::string("(none)") : r[1]));
    std::optional<Url> base;
    if (r[1] != kNull) {
      auto b = Url::parse(r[1]);
      if (!b) {
        ADD_FAILURE() << "base does not parse";
        continue;
      }
      base = *b;
    }
    auto url = Url::parse(input, base ? &*base : nullptr);
    ++checked;
    if (r[2] == kTrue) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed: " << cloud::url::describe(url.error());
      continue;
    }
    EXPECT_EQ(url->href(), r[3]);
    if (r[4] != kNull) {
      EXPECT_EQ(url->origin(), r[4]);
    }
    EXPECT_EQ(url->protocol(), r[5]);
    EXPECT_EQ(url->username(), r[6]);
    EXPECT_EQ(url->password(), r[7]);
    EXPECT_EQ(url->host(), r[8]);
    EXPECT_EQ(url->hostname(), r[9]);
    EXPECT_EQ(url->port(), r[10]);
    EXPECT_EQ(url->pathname(), r[11]);
    EXPECT_EQ(url->search(), r[12]);
    EXPECT_EQ(url->hash(), r[13]);
    // What the parser writes, it reads back unchanged.
    auto again = Url::parse(url->href());
    EXPECT_TRUE(again && again->href() == url->href()) << "serialised as " << url->href();
  }
  EXPECT_GT(checked, 700);
  EXPECT_EQ(gaps_seen, kIdnaGaps) << "a listed gap is no longer in the data";
}

TEST(WptUrl, HostAndHostnameSetters) {
  REQUIRE_TESTDATA(cloud::testing::testdata_dir("wpt-url"));
  const auto rows = load("setters", "setters_tests.json");
  ASSERT_GT(rows.size(), 50u);
  int gaps = 0;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 8u);
    if (kIdnaGapSetterValues.contains(r[2])) {
      ++gaps;
      continue;
    }
    SCOPED_TRACE(r[0] + " setter on " + r[1] + " with " + r[2]);
    auto url = Url::parse(r[1]);
    ASSERT_TRUE(url.has_value());
    if (r[0] == "host") url->set_host(r[2]);
    else url->set_hostname(r[2]);
    if (r[3] != kAbsent) {
      EXPECT_EQ(url->href(), r[3]);
    }
    if (r[4] != kAbsent) {
      EXPECT_EQ(url->host(), r[4]);
    }
    if (r[5] != kAbsent) {
      EXPECT_EQ(url->hostname(), r[5]);
    }
    if (r[6] != kAbsent) {
      EXPECT_EQ(url->port(), r[6]);
    }
    if (r[7] != kAbsent) {
      EXPECT_EQ(url->pathname(), r[7]);
    }
  }
  EXPECT_EQ(gaps, 2);
}

// Only the UTF-8 column applies: queries are always encoded as UTF-8 here.
TEST(WptUrl, PercentEncodingOfQueryAndFragment) {
  REQUIRE_TESTDATA(cloud::testing::testdata_dir("wpt-url"));
  const auto rows = load("percent", "percent-encoding.json");
  ASSERT_GT(rows.size(), 5u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    auto url = Url::parse("https://doesnotmatter.invalid/?" + r[0] + "#" + r[0]);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->search(), "?" + r[1]);
    EXPECT_EQ(url->hash(), "#" + r[1]);
  }
}
