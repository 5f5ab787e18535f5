#include "tunnel/config_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tunnel/group.h"

using namespace tavrin;

namespace {

// ---- relay paths ----------------------------------------------------------------

TEST(RelayConfigPath, Cases) {
  struct PathCase {
    std::string configPath;
    std::string relay;
    size_t count;
    std::string want;
  };
  const std::vector<PathCase> cases = {
      // One relay: the configured path itself, whatever the relay is called.
      {"/var/etc/tavrin/frpc.toml", "relay-a", 1, "/var/etc/tavrin/frpc.toml"},
      {"/var/etc/tavrin/frpc.toml", "legacy", 1, "/var/etc/tavrin/frpc.toml"},
      {"/var/etc/tavrin/frpc", "relay-a", 1, "/var/etc/tavrin/frpc"},
      // Several relays: the relay name goes before the extension.
      {"/var/etc/tavrin/frpc.toml", "relay-a", 2, "/var/etc/tavrin/frpc.relay-a.toml"},
      {"/var/etc/tavrin/frpc", "relay-a", 2, "/var/etc/tavrin/frpc.relay-a.toml"},
      {"/var/etc/tavrin/frpc.conf", "relay-a", 3, "/var/etc/tavrin/frpc.relay-a.conf"},
      {"/var/etc/tavrin.d/frpc", "relay-a", 2, "/var/etc/tavrin.d/frpc.relay-a.toml"},
      {"/var/etc/tavrin/frpc.", "relay-a", 2, "/var/etc/tavrin/frpc.relay-a."},
      {"/var/etc/tavrin/.toml", "relay-a", 2, "/var/etc/tavrin/.relay-a.toml"},
      {"C:\\ProgramData\\Tavrin\\frpc.toml", "relay-a", 2, "C:\\ProgramData\\Tavrin\\frpc.relay-a.toml"},
      {"C:\\Tavrin.d\\frpc", "relay-a", 2, "C:\\Tavrin.d\\frpc.relay-a.toml"},
      {"/var/etc/tavrin.d\\frpc", "relay-a", 2, "/var/etc/tavrin.d\\frpc.relay-a.toml"},
      {"C:\\tavrin.d/frpc", "relay-a", 2, "C:\\tavrin.d/frpc.relay-a.toml"},
      {"/var/etc/frpc.tar.toml", "relay-a", 2, "/var/etc/frpc.tar.relay-a.toml"},
      {"frpc", "relay-a", 8, "frpc.relay-a.toml"},
      {"frpc.toml", "relay-a", 8, "frpc.relay-a.toml"},
      {".toml", "relay-a", 2, ".relay-a.toml"},
      {"", "relay-a", 2, ".relay-a.toml"},
      {"/", "relay-a", 2, "/.relay-a.toml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayConfigPathFor(c.configPath, c.relay, c.count), c.want)
        << c.configPath << " " << c.relay << " " << c.count;
  }
}

TEST(RelayConfigPath, LauncherUsesItsConfigPath) {
  const TunnelLauncher a("frpc", "/var/etc/tavrin/frpc");
  EXPECT_EQ(a.relayConfigPath("relay-a", 1), "/var/etc/tavrin/frpc");
  const std::string first = a.relayConfigPath("relay-a", 2);
  const std::string second = a.relayConfigPath("relay-b", 2);
  EXPECT_EQ(first, "/var/etc/tavrin/frpc.relay-a.toml");
  EXPECT_EQ(second, "/var/etc/tavrin/frpc.relay-b.toml");
}

// ---- the proxy line -------------------------------------------------------------

ParsedURL proxyOf(const std::string& text) {
  auto r = parseProxyURL(text);
  EXPECT_TRUE(r.has_value() && r->has_value()) << text;
  return r.has_value() && r->has_value() ? **r : ParsedURL{};
}

const std::string kLine = "transport.proxyURL = \"http://proxy.example:3128\"";

// Only names the agent itself gives a relay's file count as its own: the
// stale-file clean-up removes nothing else from the folder.
TEST(RelayFileName, Cases) {
  struct NameCase {
    std::string configPath;
    std::string name;
    bool ours;
  };
  const std::string longName(48, 'r');
  const std::vector<NameCase> cases = {
      {"/var/lib/tavrin/frpc.toml", "frpc.toml", true},
      {"/var/lib/tavrin/frpc.toml", "frpc.relay-a_1.toml", true},
      {"/var/lib/tavrin/frpc.toml", "frpc." + longName + ".toml", true},
      {"/var/lib/tavrin/frpc.toml", "frpc." + longName + "r.toml", false},  // 49 characters
      {"/var/lib/tavrin/frpc.toml", "frpc..toml", false},
      {"/var/lib/tavrin/frpc.toml", "frpc.a.b.toml", false},
      {"/var/lib/tavrin/frpc.toml", "frpc.a.conf", false},
      {"/var/lib/tavrin/frpc.toml", "frpc.toml.bak", false},
      {"/var/lib/tavrin/frpc.toml", "frpcx.a.toml", false},
      {"/var/lib/tavrin/frpc.toml", "status.json", false},
      {"/var/lib/tavrin/frpc.toml", "diagnostic.json", false},
      {"/var/lib/tavrin/frpc.toml", ".frpc-123.toml", false},
      {"/var/lib/tavrin/frpc.toml", "", false},
      {"D/frpc", "frpc", true},
      {"D/frpc", "frpc.a.toml", true},
      {"D/frpc", "frpc.a", false},
      {"D/frpc.conf", "frpc.a.conf", true},
      {"D/frpc.conf", "frpc.a.toml", false},
      {"D.d/frpc", "frpc.a.toml", true},
      {"D/frpc.", "frpc.a.", true},
      {"D\\frpc.toml", "frpc.a.toml", true},
      {"frpc.toml", "frpc.a.toml", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRelayFileName(c.configPath, c.name), c.ours) << c.configPath << " " << c.name;
    // Every path relayConfigPathFor gives is recognised.
    if (c.ours && c.name.find(".a") != std::string::npos) {
      const std::string made = relayConfigPathFor(c.configPath, "a", 2);
      EXPECT_TRUE(made.ends_with(c.name)) << made;
    }
  }
}

TEST(WithTransportProxy, Cases) {
  struct TomlCase {
    std::string name;
    std::string toml;
    std::string want;
  };
  const std::string L = kLine;
  const std::string T = "proxyURL = \"http://proxy.example:3128\"";
  const std::vector<TomlCase> cases = {
      {"no line: prepended ahead of everything",
       "serverAddr = \"relay-a.example.net\"\nserverPort = 7000\n\n[[proxies]]\nname = \"ssh\"\n",
       L + "\nserverAddr = \"relay-a.example.net\"\nserverPort = 7000\n\n[[proxies]]\nname = \"ssh\"\n"},
      {"empty text", "", L + "\n"},
      {"text without final line feed", "a = 1", L + "\na = 1"},
      {"two lines both replaced",
       "transport.proxyURL = \"http://old:1\"\nserverAddr = \"x\"\ntransport.proxyURL=\"socks5://old:2\"",
       L + "\nserverAddr = \"x\"\n" + L},
      {"indented with spaces and tabs", "a = 1\n  \t transport.proxyURL \t= \"x\"\nb = 2\n", "a = 1\n" + L + "\nb = 2\n"},
      {"comment tail is lost", "transport.proxyURL = \"x\" # the old proxy\nb = 2\n", L + "\nb = 2\n"},
      {"empty value", "transport.proxyURL=\n", L + "\n"},
      {"CRLF: replaced line loses its CR, others keep theirs",
       "a = 1\r\ntransport.proxyURL = \"x\"\r\nb = 2\r\n", "a = 1\r\n" + L + "\nb = 2\r\n"},
      {"last line without line feed", "a = 1\ntransport.proxyURL = \"x\"", "a = 1\n" + L},
      {"blank lines kept", "\ntransport.proxyURL = 1\n\n", "\n" + L + "\n\n"},
      {"bytes that are not UTF-8 in the old value", "transport.proxyURL = \"\xff\xfe\"\n", L + "\n"},
      {"commented-out line stays, line prepended", "# transport.proxyURL = \"x\"\na = 1\n",
       L + "\n# transport.proxyURL = \"x\"\na = 1\n"},
      // A dotted key in front would define the table a second time: the
      // key goes into the table instead.
      {"key inside a [transport] table is replaced there", "[transport]\nproxyURL = \"x\"\n",
       "[transport]\n" + T + "\n"},
      {"a [transport] table without the key gets it first", "a = 1\n[transport]\ntls.enable = true\n[[proxies]]\n",
       "a = 1\n[transport]\n" + T + "\ntls.enable = true\n[[proxies]]\n"},
      {"a header on the last line", "[transport]", "[transport]\n" + T},
      {"the key in a later table is not the table's", "[transport]\n[other]\nproxyURL = 1\n",
       "[transport]\n" + T + "\n[other]\nproxyURL = 1\n"},
      {"blanks and a comment on the header, CR LF", " [ transport ]\t# t\r\n\tproxyURL=1 # c\r\nx = 2\r\n",
       " [ transport ]\t# t\r\n" + T + "\nx = 2\r\n"},
      {"a dotted line wins over the table", "transport.proxyURL = 1\n[transport]\nproxyURL = 2\n",
       L + "\n[transport]\nproxyURL = 2\n"},
      {"a sub-table is no [transport] table", "[transport.tls]\nenable = true\n", L + "\n[transport.tls]\nenable = true\n"},
      {"nor is an array of tables", "[[transport]]\nproxyURL = 1\n", L + "\n[[transport]]\nproxyURL = 1\n"},
      {"longer key does not count", "transport.proxyURLs = \"x\"\ntransport.proxyURL2=1\n",
       L + "\ntransport.proxyURLs = \"x\"\ntransport.proxyURL2=1\n"},
      {"letter case counts", "Transport.proxyURL = 1\ntransport.proxyurl = 1\n",
       L + "\nTransport.proxyURL = 1\ntransport.proxyurl = 1\n"},
      {"key not at line start", "x transport.proxyURL = 1\n", L + "\nx transport.proxyURL = 1\n"},
      {"spaced key", "transport. proxyURL = 1\n", L + "\ntransport. proxyURL = 1\n"},
      {"no equals sign", "transport.proxyURL\n", L + "\ntransport.proxyURL\n"},
      {"other white space before the key", "\vtransport.proxyURL = 1\n", L + "\n\vtransport.proxyURL = 1\n"},
      {"CR before the key is not a blank", "\rtransport.proxyURL = 1\n", L + "\n\rtransport.proxyURL = 1\n"},
  };
  const ParsedURL proxy = proxyOf("http://proxy.example:3128");
  for (const auto& c : cases) EXPECT_EQ(withTransportProxy(c.toml, proxy), c.want) << c.name;
}

TEST(WithTransportProxy, ProxyTextForms) {
  struct FormCase {
    std::string proxy;
    std::string line;
  };
  const std::vector<FormCase> cases = {
      {"HTTPS://Proxy.Example:8443/", "transport.proxyURL = \"https://Proxy.Example:8443/\""},
      {"http://us%20er:p%40ss:w@proxy:3128", "transport.proxyURL = \"http://us%20er:p%40ss%3Aw@proxy:3128\""},
      {"http://a@b.example:%22q%5C@proxy", "transport.proxyURL = \"http://a%40b.example:%22q%5C@proxy\""},
      {"socks5://u:pa$$$1@h:1080", "transport.proxyURL = \"socks5://u:pa$$$1@h:1080\""},
      {"http://[::1]:3128?", "transport.proxyURL = \"http://[::1]:3128?\""},
      {"socks5://user@[2001:db8::1]:", "transport.proxyURL = \"socks5://user@[2001:db8::1]:\""},
  };
  for (const auto& c : cases) {
    const ParsedURL proxy = proxyOf(c.proxy);
    EXPECT_EQ(withTransportProxy("a = 1\n", proxy), c.line + "\na = 1\n") << c.proxy;
    // Replacement inserts the text literally ("$" is not special).
    EXPECT_EQ(withTransportProxy("transport.proxyURL = 1\r\n", proxy), c.line + "\n") << c.proxy;
  }
}

// The hand-written line matcher against the regular expression it stands for.
// std::regex's ECMAScript grammar treats "\r" as a line end as well, which the
// matcher (by design) does not: the reference sees "\x01" in its place.
// A text with no such line but a [transport] table header gets the key
// proxyURL in that table: every line of the table that sets it replaced, or
// one line added right after the header.
std::optional<std::string> tableReference(const std::string& t, const std::string& keyLine) {
  static const std::regex header("[\t ]*\\[[\t ]*transport[\t ]*\\][\t ]*(#.*|\x01?)");
  static const std::regex anyHeader("[\t ]*\\[.*");
  static const std::regex key("[\t ]*proxyURL[\t ]*=.*");
  std::vector<std::string> lines;
  for (size_t pos = 0;;) {
    const size_t lf = t.find('\n', pos);
    lines.push_back(t.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos));
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  size_t h = 0;
  while (h < lines.size() && !std::regex_match(lines[h], header)) ++h;
  if (h == lines.size()) return std::nullopt;
  size_t end = h + 1;
  while (end < lines.size() && !std::regex_match(lines[end], anyHeader)) ++end;
  bool replaced = false;
  for (size_t i = h + 1; i < end; ++i) {
    if (std::regex_match(lines[i], key)) {
      lines[i] = keyLine;
      replaced = true;
    }
  }
  if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(h) + 1, keyLine);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  for (char& c : out) {
    if (c == '\x01') c = '\r';
  }
  return out;
}

std::string reference(const std::string& toml, const std::string& newLine) {
  static const std::regex linePattern("^[\t ]*transport\\.proxyURL[\t ]*=.*$",
                                      std::regex::ECMAScript | std::regex::multiline);
  std::string t = toml;
  for (char& c : t) {
    if (c == '\r') c = '\x01';
  }
  if (!std::regex_search(t, linePattern)) {
    const std::string keyLine = "proxyURL" + newLine.substr(std::string("transport.proxyURL").size());
    if (auto inTable = tableReference(t, keyLine)) return *inTable;
    return newLine + "\n" + toml;
  }
  std::string fmt;
  for (char c : newLine) {
    if (c == '$') fmt += '$';
    fmt += c;
  }
  std::string out = std::regex_replace(t, linePattern, fmt);
  for (char& c : out) {
    if (c == '\x01') c = '\r';
  }
  return out;
}

TEST(WithTransportProxy, MatchesTheLinePatternOnShortTexts) {
  const std::vector<std::string> tokens = {
      "transport.proxyURL", "=", " ", "\t", "\n", "\r", "x", "#", "transport.proxyURLx", "[transport]",
  };
  const ParsedURL proxy = proxyOf("http://u:p$1@proxy.example:3128");
  const std::string newLine = "transport.proxyURL = \"" + proxy.toString() + "\"";
  ASSERT_EQ(withTransportProxy("", proxy), newLine + "\n");

  // Every sequence of up to four tokens, and some longer ones built from it.
  std::vector<size_t> idx;
  size_t checked = 0, replacedSeen = 0;
  std::function<void(size_t)> walk = [&](size_t depth) {
    std::string text;
    for (size_t i : idx) text += tokens[i];
    const std::string want = reference(text, newLine);
    if (want != newLine + "\n" + text) ++replacedSeen;
    EXPECT_EQ(withTransportProxy(text, proxy), want) << "text: \"" << text << "\"";
    std::string doubled = text + "\n" + text + "\r\n  " + text;
    EXPECT_EQ(withTransportProxy(doubled, proxy), reference(doubled, newLine)) << "text: \"" << doubled << "\"";
    ++checked;
    if (depth == 4) return;
    for (size_t i = 0; i < tokens.size(); ++i) {
      idx.push_back(i);
      walk(depth + 1);
      idx.pop_back();
    }
  };
  walk(0);
  EXPECT_GT(checked, 10000u);
  // The table must exercise both outcomes, not only prepending.
  EXPECT_GT(replacedSeen, 100u);
}

// ---- quoting ------------------------------------------------------------------

TEST(QuoteTOMLString, Cases) {
  struct QuoteCase {
    std::string in;
    std::string want;
  };
  const std::vector<QuoteCase> cases = {
      {"", "\"\""},
      {"http://proxy:3128", "\"http://proxy:3128\""},
      {" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~", "\" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), "\"\\x00\\x01\\x1b\\x1f\\x7f\""},
      {"\xc2\x80", "\"\\u0080\""},
      {"\xc3\xa9", "\"\\u00e9\""},
      {"\xe2\x82\xac", "\"\\u20ac\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbf\xbd", "\"\\ufffd\""},
      {"\xef\xbf\xbf", "\"\\uffff\""},
      {"\xf0\x90\x80\x80", "\"\\U00010000\""},
      {"\xf0\x9f\x98\x80", "\"\\U0001f600\""},
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      // Bytes that are not part of valid UTF-8, one escape each.
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},
      {"\xc3(", "\"\\xc3(\""},
      {"\xc0\x80", "\"\\xc0\\x80\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\x80\xc3\xa9", "\"\\x80\\u00e9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteTOMLString(c.in), c.want) << c.want;
}

}  // namespace
