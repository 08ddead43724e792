// Dockerfile plans: instructions, image references, warnings, names and the
// planner's failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/text/shell_words.h"
#include "images/dockerfile_plan.h"

namespace {

using cloud::sdk::BuildOnlyInstruction;
using cloud::sdk::DockerfilePlan;
using cloud::sdk::ImageReferenceWarningKind;
using cloud::sdk::parse_dockerfile;

using Strings = std::vector<std::string>;

// A failed parse is recorded with EXPECT_TRUE rather than thrown, and an empty plan comes back, so
// a table-driven caller goes on to its next row. No context directory or registered name is
// passed, which leaves the planner to derive both from `path`.
DockerfilePlan plan_of(const std::string& text, const std::string& path = "/src/app/Dockerfile") {
  auto r = parse_dockerfile(path, std::nullopt, text, std::nullopt);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text()) << "\n" << text;
  return r ? *r : DockerfilePlan{};
}

// Success yields "<ok>" instead of an empty string, so a text that parses when it should fail
// shows up as a plain mismatch in the comparison with the expected message.
std::string error_of(const std::string& text) {
  auto r = parse_dockerfile("/src/app/Dockerfile", std::nullopt, text, std::nullopt);
  return r ? std::string("<ok>") : r.error().text();
}

// Gives an empty string when getcwd fails, for instance when the path does not fit the buffer.
std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

TEST(ShellWords, SplitsQuotesEscapesAndComments) {
  struct Case {
    std::string text;
    // nullopt means the text cannot be split, which is distinct from an empty list: "" splits into
    // no words, while an open quote or a final backslash has no result.
    std::optional<Strings> words;
  };
  // A # starts a comment at the start of a word, so "a #rest of line" gives one word but "a#b"
  // stays whole. Single quotes keep a backslash as it is. Inside double quotes it escapes a quote,
  // $, a backtick or another backslash, and stays in the text before other characters such as n.
  // An empty pair of quotes still makes a word.
  const std::vector<Case> cases = {
      {"", Strings{}},
      {"  a \t b\nc  ", Strings{"a", "b", "c"}},
      {"# all comment", Strings{}},
      {"a #rest of line\nb", Strings{"a", "b"}},
      {"a#b", Strings{"a#b"}},
      {"'x y' \"p q\"", Strings{"x y", "p q"}},
      {"a'b'\"c\"d", Strings{"abcd"}},
      {"''", Strings{""}},
      {"a\\ b", Strings{"a b"}},
      {"\\#x", Strings{"#x"}},
      {"'a\\b'", Strings{"a\\b"}},
      {"\"a\\\"b\\$c\\`d\\\\e\"", Strings{"a\"b$c`d\\e"}},
      {"\"a\\nb\"", Strings{"a\\nb"}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"trailing\\", std::nullopt},
      {"\"ends\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::text::split_shell_words(c.text), c.words) << c.text;
}

TEST(DockerfilePlan, ReferencesAndBaseImage) {
  struct Case {
    std::string text;
    std::string base;
    Strings referenced;
    // True when the last FROM names an earlier stage, in which case `base` holds the stage's name
    // and not an image to fetch.
    bool base_is_stage;
  };
  // The last FROM gives the base; other images go to `referenced` once each, without scratch,
  // known stages or the base itself. Order matters: with golang as first stage and COPY
  // --from=tools, the list is tools, then golang. Stage names are case-sensitive, so --from=build
  // does not find the stage Build and counts as an image. FROM removes quotes around its image,
  // while COPY --from keeps them. A reference with a digest or a variable is left out of the list.
  const std::vector<Case> cases = {
      {"FROM scratch", "scratch", {}, false},
      {"from alpine", "alpine", {}, false},
      {"FROM golang AS build\nCOPY --from=tools /a /b\nFROM alpine", "alpine", {"tools", "golang"},
       false},
      {"FROM golang AS build\nFROM build AS x", "build", {"golang"}, true},
      {"FROM alpine as Build\nCOPY --from=build /a /b", "alpine", {"build"}, false},
      {"FROM alpine AS b\nCOPY --from=b /a /b", "alpine", {}, false},
      {"FROM a\nRUN --mount=type=cache,target=/c,from=cachebase make", "a", {"cachebase"}, false},
      {"FROM a\nRUN --mount=type=bind,from= make", "a", {}, false},
      {"FROM a\nRUN echo --mount=from=x", "a", {"x"}, false},
      {"FROM a\nRUN --mount=From=x make", "a", {}, false},
      {"FROM a\nCOPY --from=0 /a /b", "a", {"0"}, false},
      {"FROM a\nCOPY --from=\"q\" /a /b", "a", {"\"q\""}, false},
      {"FROM a\nCOPY --from tools /a /b", "a", {"tools"}, false},
      {"FROM a\nCOPY --from", "a", {}, false},
      {"FROM a\nCOPY --from=", "a", {}, false},
      {"FROM a\nCOPY --from=x /a /b\nCOPY --from=x /c /d", "a", {"x"}, false},
      {"FROM a\nCOPY --from=a /a /b", "a", {}, false},
      {"FROM a\nCOPY --from=SCRATCH /a /b", "a", {}, false},
      {"FROM a\nFROM a", "a", {}, false},
      {"FROM Scratch AS s\nFROM b", "b", {}, false},
      {"FROM x@sha256:1\nFROM $X\nFROM b", "b", {}, false},
      {"FROM a\nCOPY --from=b /x /y\nFROM b", "b", {"a"}, false},
      {"FROM --platform=linux/amd64 python:3.12 AS build", "python:3.12", {}, false},
      {"FROM --platform linux/amd64 python:3.12", "python:3.12", {}, false},
      {"FROM --a=1   --b 2 img", "img", {}, false},
      {"FROM alpine AS one two", "alpine", {}, false},
      {"FROM 'quoted img'", "quoted img", {}, false},
      {"FROM alpine\\", "alpine", {}, false},
      {"FROM a\nADD --from=z /a /b\nENV X=1", "a", {}, false},
  };
  for (const auto& c : cases) {
    auto p = plan_of(c.text);
    EXPECT_EQ(p.base_image, c.base) << c.text;
    EXPECT_EQ(p.referenced_images, c.referenced) << c.text;
    EXPECT_EQ(p.base_is_stage, c.base_is_stage) << c.text;
    // Parsing Dockerfile text leaves this field unset, whatever the instructions are.
    EXPECT_FALSE(p.import_image_reference.has_value());
  }
}

TEST(DockerfilePlan, ReferenceWarnings) {
  struct Warning {
    std::string reference;
    std::uint64_t line;
    ImageReferenceWarningKind kind;
  };
  using K = ImageReferenceWarningKind;
  struct Case {
    std::string text;
    std::vector<Warning> warnings;
    Strings referenced;
  };
  const std::vector<Case> cases = {
      {"FROM ${BASE}", {{"${BASE}", 1, K::BuildArgExpansion}}, {}},
      {"FROM alpine@sha256:abc", {{"alpine@sha256:abc", 1, K::ContentDigest}}, {}},
      {"FROM ${R}@sha256:abc", {{"${R}@sha256:abc", 1, K::BuildArgExpansion}}, {}},
      {"FROM a\n\nCOPY --from=$X /a /b\nRUN --mount=from=y@d x",
       {{"$X", 3, K::BuildArgExpansion}, {"y@d", 4, K::ContentDigest}},
       {}},
      {"FROM \"${A}\"\nFROM b", {{"${A}", 1, K::BuildArgExpansion}}, {}},
  };
  for (const auto& c : cases) {
    auto p = plan_of(c.text);
    // The loop below indexes both vectors by the expected count, so a size mismatch has to end the
    // test before an element is read out of range.
    ASSERT_EQ(p.reference_warnings.size(), c.warnings.size()) << c.text;
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_EQ(p.reference_warnings[i].reference, c.warnings[i].reference) << c.text;
      EXPECT_EQ(p.reference_warnings[i].line, c.warnings[i].line) << c.text;
      EXPECT_EQ(p.reference_warnings[i].kind, c.warnings[i].kind) << c.text;
    }
    EXPECT_EQ(p.referenced_images, c.referenced) << c.text;
  }
}

TEST(DockerfilePlan, LogicalLinesAndBuildOnlyInstructions) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::uint64_t, std::string>> build_only;
  };
  // Instruction names are reported in upper case, and RUN, ENV, ADD and WORKDIR are not listed.
  // Comments and blank lines count towards the numbers: in the first row SHELL is the seventh
  // physical line. A dropped comment that itself ends in a backslash keeps the continuation open,
  // so in the "# note \" row EXPOSE becomes part of RUN and nothing is reported. A no-break space
  // also ends the instruction name.
  const std::vector<Case> cases = {
      {"FROM a\n# c\n\nRUN x\nENV A=1\nADD b c\nSHELL [\"sh\"]\nWORKDIR /\nhealthcheck CMD x",
       {{7, "SHELL"}, {9, "HEALTHCHECK"}}},
      {"FROM a\r\nLABEL a=b\r\nEXPOSE 80\r\n", {{2, "LABEL"}, {3, "EXPOSE"}}},
      // A continued instruction carries its first line's number.
      {"FROM a\nRUN x \\\n   y\nVOLUME /v", {{4, "VOLUME"}}},
      {"FROM a\nLABEL x \\\n  y=z\\\n  w=v\nSTOPSIGNAL 9", {{2, "LABEL"}, {5, "STOPSIGNAL"}}},
      // A blank line ends a continuation; the next line starts anew.
      {"FROM a\nRUN x \\\n\nONBUILD RUN y", {{4, "ONBUILD"}}},
      // A comment inside a continuation is dropped and ends it.
      {"FROM a\nRUN x \\\n# note\nEXPOSE 1", {{4, "EXPOSE"}}},
      {"FROM a\nRUN x \\\n# note \\\n EXPOSE 1", {}},
      // A lone backslash starts a run; blank and comment lines after it wait.
      {"FROM a\n\\\n\n# c\nSHELL x", {{2, "SHELL"}}},
      {"FROM a\nSHELL x\\", {{2, "SHELL"}}},
      {"FROM a\n\t LABEL\u00a0x=y", {{2, "LABEL"}}},
  };
  for (const auto& c : cases) {
    auto p = plan_of(c.text);
    // Copied into pairs so that one comparison checks the count, the order, the line numbers and
    // the names together.
    std::vector<std::pair<std::uint64_t, std::string>> got;
    for (const BuildOnlyInstruction& b : p.build_only_instructions) got.emplace_back(b.line, b.instruction);
    EXPECT_EQ(got, c.build_only) << c.text;
  }
}

TEST(DockerfilePlan, ContinuationJoinsPiecesWithOneSpace) {
  auto p = plan_of("FROM a\nRUN --mount=type=cache,\\\n    from=joined x\nFROM b");
  // The pieces join as "--mount=type=cache, from=joined": the space splits the
  // word, so no source is read from the second piece.
  EXPECT_EQ(p.referenced_images, Strings{"a"});
  // Three physical lines join into "FROM alpine AS st". The second FROM then resolves to that
  // stage, which makes alpine a referenced image instead of the base.
  auto q = plan_of("FROM \\\n  alpine \\\n  AS st\nFROM st");
  EXPECT_EQ(q.base_image, "st");
  EXPECT_TRUE(q.base_is_stage);
  EXPECT_EQ(q.referenced_images, Strings{"alpine"});
}

TEST(DockerfilePlan, Failures) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors about the FROM syntax carry the instruction's line, while those about flags have no
  // line prefix. A flag ends at a space and not at a tab, so "--platform\tx" is quoted as one
  // flag. A flag must also leave something after it: in "--platform linux/amd64" the only word is
  // taken as the value, no image remains, and the flag is reported. ONBUILD FROM does not count as
  // a FROM.
  const std::vector<Case> cases = {
      {"", "Dockerfile must contain a FROM instruction"},
      {"# only\n\n   \n", "Dockerfile must contain a FROM instruction"},
      {"ONBUILD FROM alpine", "Dockerfile must contain a FROM instruction"},
      {"FROM", "line 1: FROM must include a base image"},
      {"\nFROM # nothing", "line 2: FROM must include a base image"},
      {"FROM 'alpine", "line 1: invalid FROM syntax ''alpine'"},
      {"FROM alpine builder", "line 1: unsupported FROM syntax 'alpine builder'"},
      {"FROM alpine ASS x", "line 1: unsupported FROM syntax 'alpine ASS x'"},
      {"FROM a\n\nFROM alpine AS", "line 3: FROM ... AS must include a stage name"},
      {"FROM --platform=linux/amd64", "invalid Dockerfile flag syntax: --platform=linux/amd64"},
      {"FROM --platform\tx y", "missing value for Dockerfile flag '--platform\tx'"},
      {"FROM --platform linux/amd64", "missing value for Dockerfile flag '--platform'"},
      {"FROM --platform=x\timg", "invalid Dockerfile flag syntax: --platform=x\timg"},
      {"RUN x\nFROM a AS b c\nFROM", "line 3: FROM must include a base image"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(DockerfilePlan, ImageNamesAndContextDirectories) {
  struct Case {
    std::string path;
    std::optional<std::string> context;
    // A registered name is used exactly as given, even when empty; nullopt is what makes the
    // planner derive a name from the path.
    std::optional<std::string> registered;
    std::string image_name;
    std::string context_dir;
  };
  const std::string here = cwd();
  // If cwd() failed, rfind gives npos and adding 1 wraps to 0, so substr still gets a valid
  // position and returns an empty name.
  std::string here_name = here.substr(here.rfind('/') + 1);
  // A name before .Dockerfile wins, so web.v2.Dockerfile gives web.v2; Dockerfile and
  // Dockerfile.dev take the directory's name. That name is trimmed, but the context directory
  // keeps its spaces. A blank or non-UTF-8 name, or none at all, falls back to sandbox-image. A
  // given context replaces the directory without changing the name, and relative paths are
  // resolved against the working directory.
  const std::vector<Case> cases = {
      {"/src/app/Dockerfile", {}, {}, "app", "/src/app"},
      {"/src/app/dockerfile.prod", {}, {}, "app", "/src/app"},
      {"/src/app/api.Dockerfile", {}, {}, "api", "/src/app"},
      {"/src/app/Dockerfile.dev", {}, {}, "app", "/src/app"},
      {"/src/app/.Dockerfile", {}, {}, ".Dockerfile", "/src/app"},
      {"/src/app/web.v2.Dockerfile", {}, {}, "web.v2", "/src/app"},
      {"/src/ my app /Dockerfile", {}, {}, "my app", "/src/ my app "},
      {"/src/ \t /Dockerfile", {}, {}, "sandbox-image", "/src/ \t "},
      {"/Dockerfile", {}, {}, "sandbox-image", "/"},
      {"/src/..", {}, {}, "sandbox-image", "/src"},
      {"/", {}, {}, "sandbox-image", "."},
      {"/src/app/\xff.txt", {}, {}, "sandbox-image", "/src/app"},
      {"/src/\xff/Dockerfile", {}, {}, "sandbox-image", "/src/\xff"},
      {"/src/app/Dockerfile", "/ctx", {}, "app", "/ctx"},
      {"/src/app/Dockerfile", "rel/ctx", {}, "app", here + "/rel/ctx"},
      {"/src/app/Dockerfile", {}, "org/Name", "org/Name", "/src/app"},
      {"/src/app/Dockerfile", {}, "", "", "/src/app"},
      {"Dockerfile", {}, {}, here_name, here},
      {"sub/Dockerfile", {}, {}, "sub", here + "/sub"},
      {"./Dockerfile", {}, {}, here_name, here},
      {"/src/app/./Dockerfile", {}, {}, "app", "/src/app"},
      {"/src/app/./", {}, {}, "app", "/src"},
  };
  for (const auto& c : cases) {
    auto r = parse_dockerfile(c.path, c.context, "FROM a", c.registered);
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->image_name, c.image_name) << c.path;
    EXPECT_EQ(r->context_dir, c.context_dir) << c.path;
    EXPECT_EQ(r->dockerfile_text, "FROM a");
  }
}

// The result is the reverse of what the set's own insert reports: false for a new string, true for
// a repeat. Comparison is case-sensitive, so after "a", "a" and "A" the set holds two entries.
TEST(DockerfilePlan, InsertUniqueStringReportsAnEarlierCopy) {
  std::unordered_set<std::string> seen;
  EXPECT_FALSE(cloud::sdk::insert_unique_string(seen, "a"));
  EXPECT_TRUE(cloud::sdk::insert_unique_string(seen, "a"));
  EXPECT_FALSE(cloud::sdk::insert_unique_string(seen, "A"));
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
