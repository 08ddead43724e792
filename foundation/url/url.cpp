/*
 * Parses a URL with the state machine of the URL Standard, one byte at a time, and writes it out
 * again. Url::parse cleans the input and gives it to a Parser, which fills the fields of a new
 * Url; the host setters run the same machine from a middle state on an existing Url and stop once
 * their part is read. Components are stored already escaped, so the getters and href only join
 * them. Parts that a relative reference lacks are copied from the base.
 */
#include "foundation/url/url.h"

#include <string>

#include "foundation/text/utf8.h"
#include "foundation/url/host.h"
#include "foundation/url/percent_escape.h"

namespace cloud::url {

std::string_view describe(ParseError error) noexcept {
  switch (error) {
    case ParseError::EmptyHost: return "empty host";
    case ParseError::IdnaError: return "invalid international domain name";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case ParseError::InvalidUrl: break;
  }
  return "invalid URL";
}

// set_port_from_buffer uses this to drop a port that the scheme implies. "file" is special but has
// no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "file" || scheme == "ftp";
}

namespace {

// Setting bit 0x20 folds upper case onto lower case. The end marker -1 stays -1 and so is no
// letter.
constexpr bool is_alpha(int c) noexcept { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
constexpr char lower(int c) noexcept { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Bitmaps of the ASCII bytes each encode set holds; every byte above 0x7E is
// in every set.
struct SetTable {
  bool in[128] = {};
};

// The sets grow from one early return to the next, so the order of the steps decides what each
// holds. Fragment and SpecialQuery are side branches: what they add does not carry over, which is
// why the last step adds the apostrophe again.
constexpr SetTable make_set(EncodeSet set) {
  SetTable t;
  for (int c = 0; c < 0x20; ++c) t.in[c] = true;
  t.in[0x7F] = true;
  auto add = [&](std::string_view chars) {
    for (char c : chars) t.in[static_cast<unsigned char>(c)] = true;
  };
  if (set == EncodeSet::C0Control) return t;
  if (set == EncodeSet::Fragment) {
    add(" \"<>`");
    return t;
  }
  add(" \"#<>");
  if (set == EncodeSet::Query) return t;
  if (set == EncodeSet::SpecialQuery) {
    add("'");
    return t;
  }
  add("?^`{}");
  if (set == EncodeSet::Path) return t;
  add("/:;=@[\\]|");
  if (set == EncodeSet::Userinfo) return t;
  add("$%&+,");
  if (set == EncodeSet::Component) return t;
  add("!'()~");
  return t;
}

// Indexed by the numeric value of EncodeSet, so the entries have to stand in the order of that
// enum.
constexpr SetTable kSets[] = {
    make_set(EncodeSet::C0Control), make_set(EncodeSet::Fragment),  make_set(EncodeSet::Query),
    make_set(EncodeSet::SpecialQuery), make_set(EncodeSet::Path), make_set(EncodeSet::Userinfo),
    make_set(EncodeSet::Component), make_set(EncodeSet::Form),
};

// The first test also keeps the index inside the 128 entries. "%" is only in the Component and
// Form sets, so the parser leaves escapes that are already in the input as they are.
inline void encode_byte(std::string& out, unsigned char c, const SetTable& set) {
  if (c >= 0x80 || set.in[c]) {
    append_percent_escape(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

// Input may spell a drive as "C:" or "C|"; `normalized` accepts only the colon form, which is the
// one stored in a path.
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The drive has to be a whole segment: "C:/x" and "C|" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `a` is lowered, so `b` has to be in lower case already.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// The path keeps escapes as written, so escaped dots have to be recognised too: "/a/%2E%2e/b"
// resolves to "/b".
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

}  // namespace

// Says how the next byte is read. Parser::run moves from one state to another; a parse starts at
// SchemeStart, the setters at Host or Hostname.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
  Hostname, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// Serves a single run, since p_ and buffer_ carry over from byte to byte and are not reset at its
// start. It writes to url_ while it reads.
class Parser {
 public:
  Parser(std::string_view input, Url& url, const Url* base, std::optional<State> override)
      : in_(input), url_(url), base_(base), override_(override) {}

  std::expected<void, ParseError> run(State state);

 private:
  // The end of the input reads as -1, different from every byte, so a state sees it as one more
  // input on which to finish its part.
  int at(std::size_t i) const noexcept {
    return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1;
  }
  std::string_view remaining() const noexcept {
    // The length is tested first because substr throws for a start beyond the end.
    return p_ + 1 < in_.size() ? in_.substr(p_ + 1) : std::string_view{};
  }
  void shorten_path();
  // The path is one string in which each segment carries its own leading slash, so adding an empty
  // segment is what leaves a trailing slash.
  void append_segment(std::string_view seg) {
    url_.path_ += '/';
    url_.path_ += seg;
  }
  std::size_t segment_count() const {
    std::size_t n = 0;
    for (char c : url_.path_) n += c == '/';
    return n;
  }
  bool set_port_from_buffer();
  void copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }
  void copy_base_query() {
    url_.query_ = base_->query_;
    url_.has_query_ = base_->has_query_;
  }
  void clear_query() {
    url_.query_.clear();
    url_.has_query_ = false;
  }
  // The flag is set before any byte arrives, so "a?" has an empty query, which is not the same as
  // none: href still writes its "?".
  void start_query() {
    url_.query_.clear();
    url_.has_query_ = true;
  }
  void start_fragment() {
    url_.fragment_.clear();
    url_.has_fragment_ = true;
  }

  std::string_view in_;
  Url& url_;
  // Null when there is no base. It is not owned and has to stay alive during the run.
  const Url* base_;
  // Set only for a setter; it makes the run return as soon as the wanted part is stored.
  std::optional<State> override_;
  // Stepping back from 0 wraps to the largest value, and the loop's increment brings it to 0
  // again.
  std::size_t p_ = 0;
  // Holds the part being read. A state that is done with it clears it, except when FileHost hands
  // a drive letter on to Path.
  std::string buffer_;
};

void Parser::shorten_path() {
  std::string& path = url_.path_;
  // A drive letter that is the only segment of a file path stays: ".." on "/C:" changes nothing.
  if (url_.scheme_ == "file" && segment_count() == 1 &&
      is_windows_drive_letter(std::string_view(path).substr(1), true))
    return;
  // "/a/b" becomes "/a" and "/a" becomes empty; an already empty path has no slash and is left
  // alone.
  const auto slash = path.rfind('/');
  if (slash != std::string::npos) path.erase(slash);
}

bool Parser::set_port_from_buffer() {
  std::uint32_t port = 0;
  // The Port state buffers digits only. Testing inside the loop stops a long number before it can
  // overflow 32 bits.
  for (char c : buffer_) {
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return false;
  }
  if (default_port(url_.scheme_) == port) url_.port_.reset();
  else url_.port_ = static_cast<std::uint16_t>(port);
  buffer_.clear();
  return true;
}

std::expected<void, ParseError> Parser::run(State state) {
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const SetTable& path_set = kSets[static_cast<int>(EncodeSet::Path)];
  const SetTable& userinfo_set = kSets[static_cast<int>(EncodeSet::Userinfo)];
  // A state that wants its successor to see the same byte steps p_ back, which this increment then
  // undoes.
  for (;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_ += lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p_;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += lower(c);
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          url_.special_ = is_special_scheme(url_.scheme_);
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (url_.special_ && base_ && base_->scheme_ == url_.scheme_) {
            // A scheme equal to the base's can still introduce a relative reference: "http:a" with
            // an http base resolves against that base.
            state = State::SpecialRelativeOrAuthority;
          } else if (url_.special_) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::PathOrAuthority;
            // Skips the slash just looked at, so PathOrAuthority decides on the byte after it: a
            // second slash starts an authority, anything else a path.
            ++p_;
          } else {
            url_.path_.clear();
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          // What was read is no scheme, as in "a/b", so the reading starts over: the position
          // wraps to 0 with the loop's increment.
          buffer_.clear();
          state = State::NoScheme;
          p_ = static_cast<std::size_t>(-1);
        }
        break;

      case State::NoScheme:
        if (!base_) return std::unexpected(ParseError::RelativeUrlWithoutBase);
        // A base such as "mailto:x" has no segments to resolve against, so only a fragment can be
        // added to it.
        if (base_->opaque_path_ && c != '#')
          return std::unexpected(ParseError::RelativeUrlWithCannotBeABaseBase);
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.special_ = base_->special_;
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          copy_base_query();
          start_fragment();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p_;
        } else {
          state = State::File;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          // The path's first slash is already consumed, but append_segment writes one before each
          // segment, so it is not lost.
          state = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        url_.special_ = base_->special_;
        if (c == '/' || (url_.special_ && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // The base supplies what stands before the first part the reference names. "?q" keeps
          // its path, "#f" its path and query, and an empty reference everything but the fragment.
          // Otherwise the last segment goes: "c" against "/a/b" gives "/a/c".
          copy_base_authority();
          url_.path_ = base_->path_;
          copy_base_query();
          if (c == '?') {
            start_query();
            state = State::Query;
          } else if (c == '#') {
            start_fragment();
            state = State::Fragment;
          } else if (c != -1) {
            clear_query();
            shorten_path();
            state = State::Path;
            --p_;
          }
        }
        break;

      case State::RelativeSlash:
        if (url_.special_ && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // After a single slash the authority is the base's, but the path starts empty, so
          // nothing of the base path remains.
          copy_base_authority();
          state = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) ++p_;
        else --p_;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A further "@" shows that the one before belonged to the user info: "a@b@c" gives the
          // user name "a%40b" and the host "c".
          if (at_sign_seen) buffer_.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer_) {
            // Only the first colon divides name from password. Later ones are in the userinfo set
            // and become "%3A" in the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_byte(password_token_seen ? url_.password_ : url_.username_, b, userinfo_set);
          }
          buffer_.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          if (at_sign_seen && buffer_.empty()) return std::unexpected(ParseError::EmptyHost);
          // What is buffered since the last "@" is host and port, not user info. The position
          // returns to its first byte, the extra 1 making up for the loop's increment, and Host
          // reads it again.
          p_ -= buffer_.size() + 1;
          buffer_.clear();
          state = State::Host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::Host:
      case State::Hostname:
        if (override_ && url_.scheme_ == "file") {
          --p_;
          state = State::FileHost;
        } else if (c == ':' && !inside_brackets) {
          if (buffer_.empty()) return std::unexpected(ParseError::EmptyHost);
          // set_hostname accepts no port, while set_host goes on and reads one.
          if (override_ == State::Hostname) return std::unexpected(ParseError::InvalidUrl);
          auto host = detail::parse_host(buffer_, !url_.special_);
          if (!host) return std::unexpected(host.error());
          url_.host_ = std::move(host->text);
          url_.host_kind_ = host->kind;
          buffer_.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\')) {
          --p_;
          // A special scheme needs a host here. File URLs may go without one and are handled in
          // FileHost.
          if (url_.special_ && buffer_.empty()) return std::unexpected(ParseError::EmptyHost);
          // A URL that has credentials or a port cannot have its host emptied, since those would
          // have nothing to belong to.
          if (override_ && buffer_.empty() && (url_.has_credentials() || url_.port_))
            return std::unexpected(ParseError::InvalidUrl);
          auto host = detail::parse_host(buffer_, !url_.special_);
          if (!host) return std::unexpected(host.error());
          url_.host_ = std::move(host->text);
          url_.host_kind_ = host->kind;
          buffer_.clear();
          state = State::PathStart;
          // A setter ignores the rest of its value: set_host("a/b") sets the host "a" and leaves
          // the path alone.
          if (override_) return {};
        } else {
          // A colon between brackets belongs to an IPv6 address and must not start the port.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\') ||
                   override_) {
          if (!buffer_.empty()) {
            if (!set_port_from_buffer()) return std::unexpected(ParseError::InvalidPort);
            if (override_) return {};
          }
          if (override_) return std::unexpected(ParseError::InvalidPort);
          state = State::PathStart;
          --p_;
        } else {
          return std::unexpected(ParseError::InvalidPort);
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.special_ = true;
        // A file URL starts out with an empty host, which the base or FileHost may replace.
        url_.host_.clear();
        url_.host_kind_ = HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.path_ = base_->path_;
          copy_base_query();
          if (c == '?') {
            start_query();
            state = State::Query;
          } else if (c == '#') {
            start_fragment();
            state = State::Fragment;
          } else if (c != -1) {
            clear_query();
            // A reference that begins with a drive letter replaces the whole base path; any other
            // one replaces just the last segment.
            if (!starts_with_windows_drive_letter(in_.substr(p_))) shorten_path();
            else url_.path_.clear();
            state = State::Path;
            --p_;
          }
        } else {
          state = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            if (!starts_with_windows_drive_letter(in_.substr(p_))) {
              std::string_view bp = base_->path_;
              if (!bp.empty()) {
                const auto next = bp.find('/', 1);
                const auto first = bp.substr(1, next == std::string_view::npos ? bp.npos : next - 1);
                if (is_windows_drive_letter(first, true)) append_segment(first);
              }
            }
          }
          state = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (!override_ && is_windows_drive_letter(buffer_, false)) {
            state = State::Path;  // the buffer is kept: it starts the path
          } else if (buffer_.empty()) {
            url_.host_.clear();
            url_.host_kind_ = HostKind::Empty;
            if (override_) return {};
            state = State::PathStart;
          } else {
            auto host = detail::parse_host(buffer_, false);
            if (!host) return std::unexpected(host.error());
            if (host->text == "localhost") {
              host->text.clear();
              host->kind = HostKind::Empty;
            }
            url_.host_ = std::move(host->text);
            url_.host_kind_ = host->kind;
            if (override_) return {};
            buffer_.clear();
            state = State::PathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (url_.special_) {
          state = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (!override_ && c == '?') {
          start_query();
          state = State::Query;
        } else if (!override_ && c == '#') {
          start_fragment();
          state = State::Fragment;
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p_;
        } else if (override_ && !url_.has_host()) {
          append_segment("");
        }
        break;

      case State::Path:
        if (c == -1 || c == '/' || (url_.special_ && c == '\\') || (!override_ && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (url_.special_ && c == '\\');
          if (is_double_dot(buffer_)) {
            // If no slash follows, an empty segment keeps the trailing slash: "/a/b/.." becomes
            // "/a/". If one follows, the next segment brings its own.
            shorten_path();
            if (!slash) append_segment("");
          } else if (is_single_dot(buffer_) && !slash) {
            append_segment("");
          } else if (!is_single_dot(buffer_)) {
            // A leading "C|" in a file path is stored as "C:", the only form shorten_path
            // protects.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_, false))
              buffer_[1] = ':';
            append_segment(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            start_query();
            state = State::Query;
          } else if (c == '#') {
            start_fragment();
            state = State::Fragment;
          }
        } else {
          // Bytes are escaped on their way into the buffer, so the segment is stored later without
          // another pass.
          encode_byte(buffer_, static_cast<unsigned char>(c), path_set);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          start_query();
          state = State::Query;
        } else if (c == '#') {
          start_fragment();
          state = State::Fragment;
        } else if (c == ' ') {
          // Only a space right before "?" or "#" is escaped. Left bare, it would end the text once
          // query and fragment were dropped, and be trimmed on the next parse.
          const int next = at(p_ + 1);
          if (next == '?' || next == '#') url_.path_ += "%20";
          else url_.path_ += ' ';
        } else if (c != -1) {
          encode_byte(url_.path_, static_cast<unsigned char>(c), kSets[0]);
        }
        break;

      case State::Query: {
        // Bytes go straight into the query: the encoding is always UTF-8.
        const SetTable& set = kSets[static_cast<int>(url_.special_ ? EncodeSet::SpecialQuery : EncodeSet::Query)];
        // In a parse only "#" ends the query; a further "?" is kept as it is.
        if ((!override_ && c == '#') || c == -1) {
          if (c == '#') {
            start_fragment();
            state = State::Fragment;
          }
        } else {
          encode_byte(url_.query_, static_cast<unsigned char>(c), set);
        }
        break;
      }

      case State::Fragment:
        // Nothing ends a fragment but the input itself, and a second "#" is not in its set, so it
        // stays unescaped.
        if (c != -1) encode_byte(url_.fragment_, static_cast<unsigned char>(c), kSets[static_cast<int>(EncodeSet::Fragment)]);
        break;
    }
    // The round at the end of the input has run when p_ reaches the size. A state that stepped
    // back there gets another round, and a wrapped p_ means a restart at 0, not the end.
    if (p_ != static_cast<std::size_t>(-1) && p_ >= in_.size()) break;
  }
  return {};
}

namespace {

// Leading and trailing C0 controls and spaces go, and so does every tab and
// newline; invalid UTF-8 becomes U+FFFD as in a USVString.
std::string_view preprocess(std::string_view input, std::string& storage, bool trim) {
  // The setters do not trim, so a space next to a host name stays and the host parser refuses it.
  if (trim) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  }
  bool dirty = input.find_first_of("\t\n\r") != std::string_view::npos;
  bool ascii = true;
  for (unsigned char c : input) ascii = ascii && c < 0x80;
  const bool bad_utf8 = !ascii && !text::is_valid_utf8(input);
  // Usually the result is a view of the caller's own text and nothing is copied. Otherwise it
  // points into `storage`, which has to outlive it.
  if (!dirty && !bad_utf8) return input;
  storage.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') storage += c;
  // Repaired after the removal, so the bytes of a character that a line feed had split are judged
  // together again.
  if (bad_utf8) storage = text::to_utf8_lossy(storage);
  return storage;
}

}  // namespace

std::expected<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
  std::string storage;
  const std::string_view in = preprocess(input, storage, true);
  Url url;
  Parser parser(in, url, base, std::nullopt);
  // A failed run may have filled some fields already; that Url is dropped and only the error is
  // returned.
  if (auto r = parser.run(State::SchemeStart); !r) return std::unexpected(r.error());
  return url;
}

// Tells an absent query from an empty one, which search() does not: for "a:b?" this gives an empty
// text, for "a:b" nullopt. The view points into this Url.
std::optional<std::string_view> Url::query() const noexcept {
  if (!has_query_) return std::nullopt;
  return query_;
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!has_fragment_) return std::nullopt;
  return fragment_;
}

std::string Url::protocol() const { return scheme_ + ':'; }

std::string Url::host() const {
  if (!port_) return host_;
  return host_ + ':' + std::to_string(*port_);
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::search() const {
  if (!has_query_ || query_.empty()) return {};
  return '?' + query_;
}

std::string Url::hash() const {
  if (!has_fragment_ || fragment_.empty()) return {};
  return '#' + fragment_;
}

namespace {

void serialize(const Url& u, bool credentials, std::string& out) {
  out += u.scheme();
  out += ':';
  if (u.has_host()) {
    out += "//";
    if (credentials && u.has_credentials()) {
      out += u.username();
      if (!u.password().empty()) {
        out += ':';
        out += u.password();
      }
      out += '@';
    }
    out += u.hostname();
    if (u.port_number()) {
      out += ':';
      out += std::to_string(*u.port_number());
    }
  } else if (!u.has_opaque_path() && u.pathname().starts_with("//")) {
    // Without a host, a path that starts with "//" would be read as an authority on the next
    // parse. The "/." in front prevents that and is resolved away again: "a:/.//b" keeps the path
    // "//b".
    out += "/.";
  }
  out += u.pathname();
  // Written whenever present, even if empty, so a bare "?" or "#" survives parsing and
  // serialising.
  if (auto q = u.query()) {
    out += '?';
    out += *q;
  }
  if (auto f = u.fragment()) {
    out += '#';
    out += *f;
  }
}

}  // namespace

std::string Url::href() const {
  std::string out;
  // Separators and a five-digit port add at most 13 bytes to the parts, so the text is built
  // without growing the buffer.
  out.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
              query_.size() + fragment_.size() + 16);
  serialize(*this, true, out);
  return out;
}

std::string Url::href_without_credentials() const {
  std::string out;
  serialize(*this, false, out);
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp")
    return scheme_ + "://" + host();
  return "null";
}

bool Url::set_host(std::string_view value) {
  // A URL with an opaque path, such as "mailto:x", has no authority to change.
  if (opaque_path_) return false;
  std::string storage;
  const std::string_view in = preprocess(value, storage, false);
  Parser parser(in, *this, nullptr, State::Host);
  return parser.run(State::Host).has_value();
}

bool Url::set_hostname(std::string_view value) {
  if (opaque_path_) return false;
  std::string storage;
  const std::string_view in = preprocess(value, storage, false);
  Parser parser(in, *this, nullptr, State::Hostname);
  return parser.run(State::Hostname).has_value();
}

// Whether existing escapes survive depends on the set: "%41" stays the same with Path and becomes
// "%2541" with Component.
std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  const SetTable& table = kSets[static_cast<int>(set)];
  for (unsigned char c : input) encode_byte(out, c, table);
  return out;
}

std::string without_userinfo(std::string_view text) {
  // A scheme as the parser reads one: a letter, then letters, digits, "+",
  // "-" or ".", then ":", kept only where slashes follow it: in
  // "name:secret@host" the "scheme" is a user name. Without one the text has
  // no known start of authority, so nothing before its last "@" is kept.
  std::size_t start = 0;
  if (!text.empty() && is_alpha(static_cast<unsigned char>(text[0]))) {
    std::size_t i = 1;
    while (i < text.size() && (is_alpha(static_cast<unsigned char>(text[i])) ||
                               is_digit(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
      ++i;
    if (i + 1 < text.size() && text[i] == ':' && (text[i + 1] == '/' || text[i + 1] == '\\')) {
      // All slashes and backslashes after the colon count as part of the prefix to keep, as the
      // parser skips them for special schemes.
      start = i + 1;
      while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
    }
  }
  // A text that failed to parse has no reliable end of authority: a password
  // may hold "/", "?" or "#" unescaped. Everything up to the last "@" goes.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::string out(text.substr(0, start));
  out += "***";
  out += text.substr(at);
  return out;
}

}  // namespace cloud::url
