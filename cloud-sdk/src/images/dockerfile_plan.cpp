// The Dockerfile planner: physical lines, continued instructions, and the
// few keywords whose image references or build-time effects matter.
#include "images/dockerfile_plan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "foundation/text/shell_words.h"
#include "foundation/text/utf8.h"
#include "foundation/text/white_space.h"

namespace cloud::sdk {

namespace {

using text::is_white_space;
using text::trim_white_space;

// The buffer starts at 256 bytes and doubles while getcwd reports ERANGE, so a deep directory
// still fits. Another errno ends the lookup with that error.
BuildResult<std::string> current_dir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      // getcwd leaves a terminating zero inside the larger buffer. Without this cut, the padding
      // bytes would end up in the middle of a joined path.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return std::unexpected(SandboxImageBuildError::os(errno));
    buf.resize(buf.size() * 2);
  }
}

// An absolute path comes back untouched, so the current directory is looked up only for a relative
// one. Inner components are not resolved: in /src, "docker/../Dockerfile" becomes
// "/src/docker/../Dockerfile".
BuildResult<std::string> make_absolute(std::string path) {
  if (path.starts_with('/')) return path;
  auto cwd = current_dir();
  if (!cwd) return cwd;
  std::string joined = std::move(*cwd);
  // The root directory already ends in a slash, and a second one would give "//Dockerfile".
  if (!joined.ends_with('/')) joined += '/';
  joined += path;
  return joined;
}

// Trailing separators and "." components still name the same directory:
// "/src/app/." is "/src/app".
std::string_view without_trailing_slashes(std::string_view p) {
  for (;;) {
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    if (!p.ends_with("/.")) return p;
    // Only the dot goes here and the next turn takes the slash before it, so "/src/./." shrinks to
    // "/src". "/." ends as "/", which the size test above keeps.
    p.remove_suffix(1);
  }
}

// The parent of an absolute path, or none for the root.
std::optional<std::string_view> parent_of(std::string_view p) {
  p = without_trailing_slashes(p);
  if (p == "/") return std::nullopt;
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string_view{};
  // The second trim handles doubled separators: "/src//app" is cut to "/src/" and then to "/src".
  // For "/app" nothing is left, which means the root.
  std::string_view parent = without_trailing_slashes(p.substr(0, slash));
  return parent.empty() ? std::string_view("/") : parent;
}

// The last component when it is a plain name (not the root, "." or "..").
std::optional<std::string_view> file_name_of(std::string_view p) {
  p = without_trailing_slashes(p);
  std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Only the last extension is cut: "Dockerfile.dev" gives "Dockerfile" and "a.b.c" gives "a.b". A
// name whose only dot comes first, such as ".env", is kept whole.
std::string_view stem_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Folds A to Z only, so the result does not depend on the locale and other bytes must match
// exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lo(x) == lo(y);
  });
}

// The file's stem names the image unless it is just "dockerfile" in some letter case; then the
// directory does. "/src/web.Dockerfile" gives "web", while "/src/app/Dockerfile" and
// "/src/app/Dockerfile.dev" both give "app". "/Dockerfile" has no named parent and gets the
// fallback.
std::string default_image_name(std::string_view dockerfile_path) {
  constexpr std::string_view kFallback = "sandbox-image";
  auto name = file_name_of(dockerfile_path);
  if (!name) return std::string(kFallback);
  std::string_view stem = stem_of(*name);
  if (stem.empty() || !text::is_valid_utf8(stem)) return std::string(kFallback);
  if (!iequals_ascii(stem, "dockerfile")) return std::string(stem);
  auto parent = parent_of(dockerfile_path);
  if (!parent) return std::string(kFallback);
  auto parent_name = file_name_of(*parent);
  if (!parent_name || !text::is_valid_utf8(*parent_name)) return std::string(kFallback);
  std::string_view trimmed = trim_white_space(*parent_name);
  return trimmed.empty() ? std::string(kFallback) : std::string(trimmed);
}

// Byte length of the white-space character at `pos`, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  std::size_t at = pos;
  // A successful decode moves `at` past the character, so the difference is its length in bytes. A
  // malformed sequence counts as no white space.
  auto cp = text::decode_utf8(s, at);
  return cp && is_white_space(*cp) ? at - pos : 0;
}

// The words are views into `s`, which must outlive them.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t w = white_space_at(s, i);
    if (w > 0) {
      if (in_word) words.push_back(s.substr(start, i - start));
      in_word = false;
      i += w;
      continue;
    }
    if (!in_word) start = i;
    in_word = true;
    std::size_t at = i;
    // A byte that does not decode is stepped over as part of the word, so the loop moves on even
    // through malformed text.
    i = text::decode_utf8(s, at) ? at : i + 1;
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

// The text is owned, not a view, because it is joined from several physical lines.
struct Instruction {
  std::uint64_t line;
  std::string text;
};

std::vector<Instruction> logical_lines(std::string_view text) {
  std::vector<Instruction> out;
  std::vector<std::string_view> pieces;
  std::optional<std::uint64_t> run_start;
  auto flush = [&](std::uint64_t line) {
    if (!pieces.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += ' ';
        joined += pieces[i];
      }
      out.push_back({run_start.value_or(line), std::move(joined)});
    }
    pieces.clear();
    run_start.reset();
  };
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line =
        lf == std::string_view::npos ? text.substr(pos) : text.substr(pos, lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Counted before anything is skipped, so blank and comment lines still move the numbers that
    // messages and warnings report.
    ++number;
    if (pieces.empty()) {
      std::string_view t = trim_white_space(line);
      if (t.empty() || t.starts_with('#')) continue;
    }
    std::string_view rest = text::trim_white_space_end(line);
    bool continues = rest.ends_with('\\');
    if (continues) rest.remove_suffix(1);
    rest = trim_white_space(rest);
    if (!rest.empty() && !rest.starts_with('#')) pieces.push_back(rest);
    if (continues) {
      if (!run_start) run_start = number;
      continue;
    }
    flush(number);
  }
  // Text that ends in a backslash leaves an instruction open, and this emits it. With no pieces
  // collected it adds nothing.
  flush(number);
  return out;
}

bool has_char(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

bool is_stage(const std::vector<std::string>& stages, std::string_view name) {
  return std::ranges::find(stages, name) != stages.end();
}

// State carried from instruction to instruction. They must arrive in file order: `base` is the
// image of the latest FROM, and a stage name counts only after its own FROM has been handled.
struct Planner {
  std::vector<std::string> stage_names;
  std::unordered_set<std::string> seen;
  std::optional<std::string> base;
  std::vector<std::string> referenced_images;
  std::vector<ImageReferenceWarning> warnings;
  std::vector<BuildOnlyInstruction> build_only;

  void run(std::uint64_t line, std::string_view args) {
    std::vector<std::string> refs;
    for (std::string_view word : split_white_space(args)) {
      if (!word.starts_with("--mount=")) continue;
      // The mount options are split at commas: "type=bind,from=tools,target=/t" yields the
      // reference "tools". An empty "from=" is passed over.
      std::string_view spec = word.substr(8);
      std::size_t start = 0;
      for (;;) {
        std::size_t comma = spec.find(',', start);
        std::string_view part = spec.substr(start, comma == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : comma - start);
        if (part.starts_with("from=") && part.size() > 5) refs.emplace_back(part.substr(5));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
    note_all(line, std::move(refs));
  }

  void copy(std::uint64_t line, std::string_view args) {
    std::vector<std::string> refs;
    auto words = split_white_space(args);
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i].starts_with("--from=") && words[i].size() > 7) {
        refs.emplace_back(words[i].substr(7));
      } else if (words[i] == "--from" && i + 1 < words.size()) {
        // The separate form takes the next word as its value and steps past it, so that word is
        // not examined as a flag itself. A trailing "--from" has no value and is ignored.
        refs.emplace_back(words[++i]);
      }
    }
    note_all(line, std::move(refs));
  }

  void note_all(std::uint64_t line, std::vector<std::string> refs) {
    for (auto& r : refs)
      note_dockerfile_image_reference(line, std::move(r), stage_names, referenced_images, seen,
                                      warnings);
  }

  // Strips leading flags, then reads the image and an optional stage name. "--platform=linux/amd64
  // golang AS build" leaves "golang AS build", so `base` becomes "golang" and "build" joins the
  // stage names.
  BuildResult<void> from(std::uint64_t line, std::string_view args) {
    auto fail = [](std::string m) { return std::unexpected(SandboxImageBuildError::message(std::move(m))); };
    std::string_view s = text::trim_white_space_start(args);
    while (s.size() >= 2 && s.starts_with("--")) {
      std::size_t space = s.find(' ');
      if (space == std::string_view::npos)
        return fail("invalid Dockerfile flag syntax: " + std::string(args));
      std::string_view option = s.substr(0, space);
      std::string_view remainder = text::trim_white_space_start(s.substr(space + 1));
      // A flag containing "=" carries its own value. For one without it, the following word is
      // taken as the value and dropped too.
      if (has_char(option.substr(2), '=')) {
        s = remainder;
        continue;
      }
      std::size_t value_end = remainder.find(' ');
      if (value_end == std::string_view::npos)
        return fail("missing value for Dockerfile flag '" + std::string(option) + "'");
      s = text::trim_white_space_start(remainder.substr(value_end + 1));
    }
    const std::string at_line = "line " + std::to_string(line) + ": ";
    auto words = text::split_shell_words(s);
    if (!words) return fail(at_line + "invalid FROM syntax '" + std::string(args) + "'");
    if (words->empty()) return fail(at_line + "FROM must include a base image");
    std::optional<std::string> stage;
    if (words->size() >= 2) {
      if (!iequals_ascii((*words)[1], "as"))
        return fail(at_line + "unsupported FROM syntax '" + std::string(args) + "'");
      if (words->size() == 2) return fail(at_line + "FROM ... AS must include a stage name");
      stage = std::move((*words)[2]);
    }
    std::string image = std::move((*words)[0]);

    // The previous base is an image the build needs unless this stage
    // starts from it again or it is not an image at all.
    if (base && *base != image) {
      const std::string& prev = *base;
      // The insertion stands last because it changes the set: a name refused by an earlier test is
      // not marked as seen.
      if (!iequals_ascii(prev, "scratch") && !has_char(prev, '$') && !has_char(prev, '@') &&
          !is_stage(stage_names, prev) && !insert_unique_string(seen, prev))
        referenced_images.push_back(prev);
    }
    // "$" is tested before "@", so a reference holding both is reported once, as a build argument
    // expansion.
    if (has_char(image, '$'))
      warnings.push_back({image, line, ImageReferenceWarningKind::BuildArgExpansion});
    else if (has_char(image, '@'))
      warnings.push_back({image, line, ImageReferenceWarningKind::ContentDigest});
    // `prev` above refers to this same string, so the old base has to be recorded before it is
    // replaced.
    base = std::move(image);
    if (stage) stage_names.push_back(std::move(*stage));
    return {};
  }
};

}  // namespace

// insert reports true for a new value, hence the negation.
bool insert_unique_string(std::unordered_set<std::string>& seen, std::string value) {
  return !seen.insert(std::move(value)).second;
}

// Sorts a reference into one of three outcomes: ignored, warned about, or recorded as a needed
// image. `stage_names` holds the stages seen up to this line, and a name found there needs no
// image of its own.
void note_dockerfile_image_reference(std::uint64_t line, std::string reference,
                                     const std::vector<std::string>& stage_names,
                                     std::vector<std::string>& referenced_images,
                                     std::unordered_set<std::string>& seen,
                                     std::vector<ImageReferenceWarning>& reference_warnings) {
  if (iequals_ascii(reference, "scratch")) return;
  if (has_char(reference, '$')) {
    // Warnings skip the `seen` check, so a reference used on several lines is reported for each of
    // them.
    reference_warnings.push_back(
        {std::move(reference), line, ImageReferenceWarningKind::BuildArgExpansion});
    return;
  }
  if (has_char(reference, '@')) {
    reference_warnings.push_back(
        {std::move(reference), line, ImageReferenceWarningKind::ContentDigest});
    return;
  }
  if (is_stage(stage_names, reference)) return;
  if (insert_unique_string(seen, reference)) return;
  referenced_images.push_back(std::move(reference));
}

// Walks the instructions once and then assembles the plan. For "FROM golang AS build", "FROM
// alpine", "COPY --from=build ..." the base image is "alpine" and the referenced images are just
// "golang": the second FROM records the first base, and "build" is recognised as a stage.
BuildResult<DockerfilePlan> parse_dockerfile(std::string dockerfile_path,
                                             std::optional<std::string> context_dir,
                                             std::string dockerfile_text,
                                             std::optional<std::string> registered_name) {
  auto abs_dockerfile = make_absolute(std::move(dockerfile_path));
  if (!abs_dockerfile) return std::unexpected(std::move(abs_dockerfile.error()));
  std::string context;
  if (context_dir) {
    auto abs = make_absolute(std::move(*context_dir));
    if (!abs) return std::unexpected(std::move(abs.error()));
    context = std::move(*abs);
  } else {
    auto parent = parent_of(*abs_dockerfile);
    // An absolute path lacks a parent only when it is the root itself.
    context = parent ? std::string(*parent) : std::string(".");
  }

  Planner p;
  for (const Instruction& ins : logical_lines(dockerfile_text)) {
    std::string_view t = trim_white_space(ins.text);
    std::size_t end = 0;
    // The keyword runs to the first white space of whatever kind, so a tab after FROM works as
    // well as a space.
    while (end < t.size() && white_space_at(t, end) == 0) {
      std::size_t at = end;
      end = text::decode_utf8(t, at) ? at : end + 1;
    }
    std::string keyword(t.substr(0, end));
    // Instruction names match in either letter case, and the build-only list stores this
    // upper-case form.
    for (char& c : keyword)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string_view args = trim_white_space(t.substr(end));
    if (keyword == "FROM") {
      if (auto r = p.from(ins.line, args); !r) return std::unexpected(std::move(r.error()));
    } else if (keyword == "RUN") {
      p.run(ins.line, args);
    } else if (keyword == "COPY") {
      p.copy(ins.line, args);
    } else if (keyword == "SHELL" || keyword == "LABEL" || keyword == "EXPOSE" ||
               keyword == "VOLUME" || keyword == "ONBUILD" || keyword == "STOPSIGNAL" ||
               keyword == "HEALTHCHECK") {
      p.build_only.push_back({ins.line, std::move(keyword)});
    }
  }
  if (!p.base)
    return std::unexpected(
        SandboxImageBuildError::message("Dockerfile must contain a FROM instruction"));

  DockerfilePlan plan;
  plan.context_dir = std::move(context);
  plan.image_name = registered_name ? std::move(*registered_name)
                                    : default_image_name(*abs_dockerfile);
  plan.dockerfile_text = std::move(dockerfile_text);
  plan.base_image = std::move(*p.base);
  // The final base may also have been recorded by an earlier stage or a COPY --from. It is removed
  // here so that the plan names it only as the base.
  std::erase(p.referenced_images, plan.base_image);
  plan.referenced_images = std::move(p.referenced_images);
  plan.reference_warnings = std::move(p.warnings);
  plan.build_only_instructions = std::move(p.build_only);
  // True for "FROM debian AS common" followed by "FROM common": the base image is then a stage
  // name, not something to pull.
  plan.base_is_stage = is_stage(p.stage_names, plan.base_image);
  return plan;
}

}  // namespace cloud::sdk
