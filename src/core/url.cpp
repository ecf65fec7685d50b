#include "core/url.h"

#include "core/text.h"

namespace vel::core {
namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2525" becomes "%25" and not "%". Only form-encoded text passes
// plusIsSpace; elsewhere a plus sign stands for itself.
Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the text, so "%4" at the end is an error. The message
      // quotes at most three characters from the percent sign.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return fail(
            errorf("invalid URL escape %q", s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The path set adds delimiters that may stand unescaped within a segment. A slash is in neither
// set, which is why toString() escapes paths piece by piece.
bool shouldKeep(unsigned char c, bool path) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '-' || c == '_' || c == '.' || c == '~') return true;
  if (path) {
    return c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
           c == '@';
  }
  return false;
}

std::string escape(std::string_view s, bool path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes above 0x7f would otherwise give a negative index into digits
  // after the shift.
  for (unsigned char c : s) {
    if (shouldKeep(c, path)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && !path) {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// An empty port passes, so "host:" is accepted.
bool validPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Characters a host may hold as written: letters, digits, the unreserved and the
// sub-delimiters, ":" and the brackets of IPv6, and any byte of an international
// name. Anything else (a blank, a control character, "\\", "{") makes no host.
bool hostByte(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// A host's escapes decode to bytes of an international name only (or to "%" itself):
// an escaped "/", "@" or ":" would make a host other than the one it seems to be.
Result<std::string> unescapeHost(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (!hostByte(c)) return fail(errorf("invalid character %q in host name", host.substr(i, 1)));
    if (c == '%' && i + 2 < host.size() && unhex(host[i + 1]) >= 0 && unhex(host[i + 1]) < 8 &&
        host.substr(i, 3) != "%25") {
      return fail(errorf("invalid URL escape %q", host.substr(i, 3)));
    }
  }
  return unescape(host, false);
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail(err("missing ']' in host"));
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !validPort(after.substr(1)))) {
      return fail(errorf("invalid port %q after host", after));
    }
    for (char c : host) {
      if (!hostByte(static_cast<unsigned char>(c))) {
        return fail(errorf("invalid character %q in host name", std::string(1, c)));
      }
    }
    return std::string(host);
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return fail(err("brackets in a host name outside an IPv6 address"));
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validPort(host.substr(colon + 1))) {
    return fail(errorf("invalid port %q after host", host.substr(colon)));
  }
  return unescapeHost(host);
}

}  // namespace

std::string Url::hostname() const {
  if (auto hp = splitHostPort(host)) return hp->host;
  // splitHostPort also refuses a bracketed host with no port, such as "[::1]", so the brackets are
  // taken off here.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string Url::port() const {
  if (auto hp = splitHostPort(host)) return hp->port;
  return "";
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        size_t colon = user.find(':');
        if (colon == std::string::npos) {
          out += escape(user, true) + "@";
        } else {
          out += escape(user.substr(0, colon), true) + ":" + escape(user.substr(colon + 1), true) +
                 "@";
        }
      }
      // A name's "%" was an escape once (IPv6 addresses are kept as written).
      out += host.starts_with("[") ? host : replaceAll(host, "%", "%25");
    }
    std::string escapedPath;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '/') {
        escapedPath += '/';
      } else {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        escapedPath += escape(path.substr(i, j - i), true);
        i = j - 1;
      }
    }
    if (!escapedPath.empty() && escapedPath[0] != '/' && !host.empty()) out += '/';
    // Without an authority, a path starting "//" would read as one, and a relative
    // path whose first segment holds a colon as a scheme.
    if (scheme.empty() && host.empty() && !has_user) {
      if (escapedPath.starts_with("//")) escapedPath.replace(1, 1, "%2F");
      size_t end = std::min(escapedPath.find('/'), escapedPath.size());
      for (size_t at = escapedPath.find(':'); at < end; at = escapedPath.find(':', at)) {
        escapedPath.replace(at, 1, "%3A");
        end += 2;
      }
    }
    out += escapedPath;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + escape(fragment, true);
  return out;
}

Result<Url> parseUrl(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail(err("net/url: invalid control character in URL"));
  }
  Url u;
  std::string_view rest = raw;
  // The fragment goes first, so a "?" or ":" after the "#" is not taken for a query or scheme
  // delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = TRY(unescape(rest.substr(hash + 1), false));
    rest = rest.substr(0, hash);
  }
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign in first place means there is no scheme, which is not an error by itself.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(err("missing protocol scheme"));
      u.scheme = toLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Remembers a bare "?" so that toString() can tell "/a?" from "/a".
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      // Something like "mailto:x" has no host or path to split, so the rest is kept undecoded.
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, "1a:b" is refused because its colon comes before any slash, while "a/b:c"
    // is a plain path.
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail(err("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    // The last "@" ends the user information, so an earlier one stays part of it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      u.user = TRY(unescape(authority.substr(0, at), false));
      authority = authority.substr(at + 1);
    }
    u.host = TRY(parseHost(authority));
  }
  u.path = TRY(unescape(rest, false));
  return u;
}

QueryValues parseQuery(std::string_view rawQuery) {
  QueryValues out;
  for (const auto& pair : split(rawQuery, '&')) {
    // Empty pairs, as in "a=1&&b=2", and pairs holding a semicolon are skipped without an error.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    // With no "=", eq is npos and substr takes the whole pair as the key, with an empty value.
    // "a=b=c" splits at the first sign into "a" and "b=c".
    std::string_view k = std::string_view(pair).substr(0, eq);
    std::string_view v =
        eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1);
    auto key = unescape(k, true);
    auto value = unescape(v, true);
    if (!key || !value) continue;
    out[*key].push_back(*value);
  }
  return out;
}

// A missing key and a key with an empty value both give "", so callers that must tell them apart
// need the map itself.
std::string firstValue(const QueryValues& q, std::string_view key) {
  auto it = q.find(std::string(key));
  if (it == q.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string encodeQuery(const QueryValues& q) {
  std::string out;
  for (const auto& [k, values] : q) {
    for (const auto& v : values) {
      // Each written pair holds at least "=", so an empty out means this is the first pair. A key
      // with no values writes nothing.
      if (!out.empty()) out += '&';
      out += queryEscape(k) + "=" + queryEscape(v);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  return escape(s, false);
}
std::string pathEscape(std::string_view s) {
  std::string out;
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    // Uses the narrow set, so "&", "=" and "+" are escaped too, and a space falls through to %20
    // instead of the plus sign that escape() would write.
    if (shouldKeep(c, false)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}
Result<std::string> queryUnescape(std::string_view s) {
  return unescape(s, true);
}

std::optional<HostPort> splitHostPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    // The last colon must directly follow the bracket; in "[::1]" it lies inside, so there is no
    // port to split off.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    out.host = std::string(hostport.substr(1, close - 1));
  } else {
    out.host = std::string(hostport.substr(0, colon));
    // An unbracketed host with a further colon, such as "a:b:80", is ambiguous and refused. The
    // port text is not checked for digits here.
    if (out.host.find(':') != std::string::npos) return std::nullopt;
  }
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

}  // namespace vel::core
