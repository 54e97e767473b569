// The output lines: whatever the texts and secrets, every line is one JSON
// object on one line in the writer's own form, its "t" is the protocol's own
// word, and no secret the run hid (4 bytes or more) is left in it, as written
// or JSON-escaped, except where a "[redacted]" that replaced something
// overlaps it. Stripe tokens are gone the same way.
//
// And the scrubbing of a text, secrets overlapping or not, is what a plain
// model makes of it: every byte that an occurrence of a secret or a token
// covers is gone, one "[redacted]" for each stretch that overlapping
// occurrences join. Where no two occurrences overlap it is what replacing one
// secret after another made.
#include "scrub.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "check.h"
#include "json.h"
#include "plugin.h"

using namespace stripePlugin;

namespace {

constexpr std::string_view marker = "[redacted]";
constexpr std::size_t mostSecrets = 8;
constexpr std::string_view tokenPrefixes[] = {"sk_test_", "sk_live_", "rk_test_", "rk_live_",
                                              "pk_test_", "pk_live_", "whsec_"};

// One member of a line: a decoded text (with where its escaped form stands
// in the line), a boolean, or an object.
struct member {
  std::string name;
  enum { text, flag, object } kind = text;
  std::string value;
  std::size_t from = 0, to = 0;
  bool truth = false;
  std::vector<member> inner;
};

// Reads the compact form only: no white space anywhere, and only the value
// kinds the writer has.
struct lineReader {
  std::string_view s;
  std::size_t pos = 0;

  bool at(char c) const { return pos < s.size() && s[pos] == c; }

  bool string(std::string& out, std::size_t& from, std::size_t& to) {
    if (!at('"')) return false;
    std::size_t start = pos++;
    while (pos < s.size() && s[pos] != '"') pos += s[pos] == '\\' ? 2 : 1;
    if (pos >= s.size()) return false;
    from = start + 1;
    to = pos++;
    return json::decode(s.substr(start, pos - start), out);
  }

  bool objectBody(std::vector<member>& out) {
    if (!at('{')) return false;
    ++pos;
    if (at('}')) return ++pos, true;
    for (;;) {
      member m;
      std::size_t a, b;
      if (!string(m.name, a, b) || !at(':')) return false;
      ++pos;
      if (at('"')) {
        if (!string(m.value, m.from, m.to)) return false;
      } else if (s.substr(pos).starts_with("true")) {
        m.kind = member::flag, m.truth = true, pos += 4;
      } else if (s.substr(pos).starts_with("false")) {
        m.kind = member::flag, pos += 5;
      } else {
        m.kind = member::object;
        if (!objectBody(m.inner)) return false;
      }
      out.push_back(std::move(m));
      if (at(',')) {
        ++pos;
      } else if (at('}')) {
        return ++pos, true;
      } else {
        return false;
      }
    }
  }
};

json::object rebuild(const std::vector<member>& members) {
  json::object o;
  for (const auto& m : members) {
    if (m.kind == member::text) o.emplace_back(m.name, m.value);
    if (m.kind == member::flag) o.emplace_back(m.name, m.truth);
    if (m.kind == member::object) o.emplace_back(m.name, rebuild(m.inner));
  }
  return o;
}

bool overlapsMarker(std::string_view hay, std::size_t at, std::size_t len) {
  std::size_t from = at >= marker.size() ? at - marker.size() + 1 : 0;
  for (std::size_t m = hay.find(marker, from); m != std::string_view::npos && m < at + len;
       m = hay.find(marker, m + 1)) {
    if (m + marker.size() > at) return true;
  }
  return false;
}

// Where the characters of an escaped text begin: an escape is one character.
std::vector<bool> starts(std::string_view escaped) {
  std::vector<bool> out(escaped.size() + 1, false);
  for (std::size_t i = 0; i < escaped.size();) {
    out[i] = true;
    i += escaped[i] != '\\' ? 1 : (i + 1 < escaped.size() && escaped[i + 1] == 'u') ? 6 : 2;
  }
  out[escaped.size()] = true;
  return out;
}

bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool tokenByte(char c) {
  return wordByte(c) ? c != '_' : c == '*';
}

// Every occurrence of the secrets and every token in the text as given,
// marked on the bytes: what is covered, and which neighbours one occurrence
// joins. Then each joined stretch becomes one marker, and the token pattern
// runs once more.
std::string modelScrub(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<int> cover(text.size() + 1), join(text.size() + 1);  // differences
  auto mark = [&](std::size_t at, std::size_t len) {
    ++cover[at], --cover[at + len];
    ++join[at + 1], --join[at + len];
  };
  for (const auto& s : secrets)
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1))
      mark(at, s.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && wordByte(text[i - 1])) continue;
    for (std::string_view prefix : tokenPrefixes) {
      std::size_t end = i + prefix.size();
      if (!text.substr(i).starts_with(prefix) || end >= text.size() || !tokenByte(text[end]))
        continue;
      while (end < text.size() && tokenByte(text[end])) ++end;
      mark(i, end - i);
      i = end - 1;
      break;
    }
  }
  std::string out;
  int covered = 0, joined = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    covered += cover[i], joined += join[i];
    if (covered == 0) {
      out += text[i];
    } else if (i == 0 || joined == 0) {
      out += marker;
    }
  }
  return scrubTokens(out);
}

// Each secret in turn replaced, left to right, in what the ones before left;
// tells whether a secret was found in a marker an earlier one made.
std::string oneAfterAnother(std::string_view text, const std::vector<std::string>& secrets,
                            bool& inMarkers) {
  std::string s(text);
  std::vector<bool> made(s.size());  // the byte belongs to a marker
  for (const auto& secret : secrets) {
    std::string out;
    std::vector<bool> outMade;
    std::size_t from = 0;
    for (std::size_t at; (at = s.find(secret, from)) != std::string::npos;) {
      for (std::size_t i = at; i < at + secret.size(); ++i) inMarkers = inMarkers || made[i];
      out.append(s, from, at - from);
      outMade.insert(outMade.end(), made.begin() + from, made.begin() + at);
      out += marker;
      outMade.insert(outMade.end(), marker.size(), true);
      from = at + secret.size();
    }
    out.append(s, from);
    outMade.insert(outMade.end(), made.begin() + from, made.end());
    s = std::move(out);
    made = std::move(outMade);
  }
  return s;
}

void checkScrubText(const plugin& p, std::string_view text,
                    const std::vector<std::string>& secrets) {
  const std::string got = p.scrub(text);
  expect(got == modelScrub(text, secrets),
         "every byte a secret or token covers is gone, one marker per joined stretch");

  // The occurrences of the distinct secrets: do any two overlap?
  std::vector<std::pair<std::size_t, std::size_t>> found;
  std::vector<std::string> distinct;
  for (const auto& s : secrets)
    if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(s);
  for (const auto& s : distinct)
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1))
      found.emplace_back(at, at + s.size());
  std::sort(found.begin(), found.end());
  bool overlap = false;
  for (std::size_t i = 1; i < found.size(); ++i)
    overlap = overlap || found[i].first < found[i - 1].second;
  // Without tokens, and where replacing one after another found nothing in
  // the markers it made, the line is what it was before.
  bool tokens = false;
  for (std::string_view prefix : tokenPrefixes)
    tokens = tokens || text.find(prefix) != std::string_view::npos;
  bool inMarkers = false;
  std::string before = oneAfterAnother(text, secrets, inMarkers);
  if (!overlap && !tokens && !inMarkers)
    expect(got == before, "without overlaps, secrets are replaced as they were one after another");
}

void checkScrubbed(std::string_view line, const member& m,
                   const std::vector<std::string>& secrets) {
  std::string_view escapedValue = line.substr(m.from, m.to - m.from);
  std::vector<bool> boundary = starts(escapedValue);
  for (const auto& secret : secrets) {
    for (std::size_t at = m.value.find(secret); at != std::string::npos;
         at = m.value.find(secret, at + 1)) {
      expect(overlapsMarker(m.value, at, secret.size()), "a hidden secret is left in a line");
    }
    // Invalid bytes in a secret are written as U+FFFD, which the text may
    // hold on its own; only a valid secret has one escaped form.
    if (!isUtf8(secret)) continue;
    std::string escaped;
    json::appendString(escaped, secret);
    escaped = escaped.substr(1, escaped.size() - 2);
    for (std::size_t at = escapedValue.find(escaped); at != std::string_view::npos;
         at = escapedValue.find(escaped, at + 1)) {
      if (!boundary[at] || !boundary[at + escaped.size()]) continue;  // a piece of an escape
      expect(overlapsMarker(escapedValue, at, escaped.size()),
             "a hidden secret is left JSON-escaped in a line");
    }
  }
  for (std::string_view prefix : tokenPrefixes) {
    for (std::size_t at = m.value.find(prefix); at != std::string::npos;
         at = m.value.find(prefix, at + 1)) {
      std::size_t end = at + prefix.size();
      bool boundaryBefore = at == 0 || !wordByte(m.value[at - 1]);
      expect(!boundaryBefore || end >= m.value.size() || !tokenByte(m.value[end]),
             "a Stripe token is left in a line");
    }
  }
}

struct shape {
  std::string_view t;
  std::string_view type;                  // publish lines only
  std::vector<std::string_view> names;    // the line's members, in order
  std::vector<std::string_view> payload;  // the payload's members, in order
};

std::vector<std::string_view> namesOf(const std::vector<member>& ms) {
  std::vector<std::string_view> out;
  for (const auto& m : ms) out.push_back(m.name);
  return out;
}

// Checks the one line a call wrote and gives back its scrubbed text members.
std::vector<const member*> checkLine(const std::vector<std::string>& written, const shape& want,
                                     std::vector<member>& top) {
  expect(written.size() == 1, "one call writes one line in one write");
  std::string_view line = written.front();
  expect(line.size() >= 3 && line.back() == '\n', "a line ends in a line feed");
  std::string_view body = line.substr(0, line.size() - 1);
  for (unsigned char c : body) expect(c >= 0x20, "a line holds no control character");
  expect(json::valid(body), "a line is valid JSON");

  lineReader r{body};
  expect(r.objectBody(top) && r.pos == body.size(), "a line is one compact object");
  expect(json::encode(rebuild(top)) == body, "a line is in the writer's own form");
  expect(namesOf(top) == want.names, "a line has its members in order");

  std::vector<const member*> texts;
  for (const auto& m : top) {
    if (m.name == "t") {
      expect(m.kind == member::text && m.value == want.t, "\"t\" is intact");
    } else if (m.name == "type") {
      expect(m.kind == member::text && m.value == want.type, "\"type\" is intact");
    } else if (m.name == "payload") {
      expect(namesOf(m.inner) == want.payload, "a payload has its members in order");
      for (const auto& inner : m.inner) texts.push_back(&inner);
    } else if (m.kind == member::text) {
      texts.push_back(&m);
    }
  }
  return texts;
}

std::vector<std::string>& written() {
  static std::vector<std::string> lines;
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A new run each time, so that no secret of an earlier input is kept.
  output out([](std::string_view line) { written().emplace_back(line); });
  services svc(options{}, out);
  plugin p(out, svc, settings{}, "test", [] { return std::chrono::system_clock::time_point{}; });

  auto parts = pieces(asText(data, size), mostSecrets + 1);
  std::string_view text = parts.back();
  parts.pop_back();
  std::vector<std::string> secrets;
  for (std::string_view s : parts) {
    p.hide(s);
    if (s.size() >= 4) secrets.emplace_back(s);
  }
  expect(out.secrets().texts() == secrets, "hide keeps the texts of 4 bytes or more, in order");
  checkScrubText(p, text, secrets);

  // Nothing to replace: the text comes out as it went in (invalid bytes
  // aside).
  // The text as written (invalid bytes as U+FFFD) must hold none either.
  const std::string asWritten = validUtf8(text);
  bool untouched = true;
  for (const auto& s : secrets)
    untouched = untouched && text.find(s) == std::string_view::npos &&
                asWritten.find(s) == std::string::npos;
  for (std::string_view prefix : tokenPrefixes)
    untouched = untouched && text.find(prefix) == std::string_view::npos &&
                asWritten.find(prefix) == std::string::npos;

  const std::string t(text);
  const shape result{"result", "", {"error", "ok", "t"}, {}};
  const shape success{"result", "", {"ok", "output", "t"}, {}};
  const shape progress{"progress", "", {"status", "t"}, {}};
  const shape changed{"publish",
                      "changed",
                      {"payload", "t", "type"},
                      {"action", "environment", "id", "lookupKey", "objectType"}};
  const shape refused{"publish", "refused", {"payload", "t", "type"}, {"command", "reason"}};
  std::pair<const shape*, std::function<void()>> calls[] = {
      {&result, [&] { out.failed(t); }},
      {&success, [&] { out.succeeded(t); }},
      {&progress, [&] { p.progress(t); }},
      {&changed, [&] { p.changed("product", t, t, "created"); }},
      {&refused, [&] { p.publishRefusal(t, t); }},
  };
  for (auto& [want, call] : calls) {
    written().clear();
    call();
    std::vector<member> top;
    for (const member* m : checkLine(written(), *want, top)) {
      checkScrubbed(written().front(), *m, secrets);
      if (untouched && (m->name != "objectType" && m->name != "action" && m->name != "environment"))
        expect(m->value == validUtf8(t), "a text with nothing to hide is written unchanged");
    }
  }
  return 0;
}
