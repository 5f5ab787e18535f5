#include "http/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "row_names.h"

using namespace tavrin;
using testing_support::rowsNamedBy;

namespace {

const std::string kInvalid = "proxy URL is invalid";
const std::string kScheme = "proxy URL must use http, https, or socks5";

// ---- parseProxyURL: rejected texts --------------------------------------------

struct RejectCase {
  std::string text;
  std::string error;
};

const std::vector<RejectCase> kRejected = {
    // Line breaks and NUL anywhere inside (after trimming).
    {"http://pro\rxy:3128", kInvalid},
    {"http://pro\nxy:3128", kInvalid},
    {std::string("http://proxy:3128\0", 18), kInvalid},
    {std::string("http://pro\0xy", 13), kInvalid},
    {"http://proxy:3128#\nx", kInvalid},
    // Other control characters and inner spaces do not parse.
    {"http://pro xy:3128", kInvalid},
    {"http://pro\txy:3128", kInvalid},
    {"http://pro\x7fxy:3128", kInvalid},
    {"http://us er@proxy:3128", kInvalid},
    // Schemes outside the three, once the structure is sound.
    {"ftp://proxy.example:21", kScheme},
    {"ftp://proxy.example", kScheme},
    {"ftp://proxy.example:21/", kScheme},
    {"FTP://proxy.example:21?", kScheme},
    {"ws://proxy.example#", kScheme},
    {"//proxy.example:8080", kScheme},
    // ... but structure is checked first.
    {"ftp://proxy.example:21/pub", kInvalid},
    {"ftp://proxy.example:21?x=1", kInvalid},
    {"ftp://proxy.example:21#top", kInvalid},
    {"//proxy.example:8080/x", kInvalid},
    // No authority, or no host in it.
    {"proxy.example:8080", kInvalid},
    {"localhost:3128", kInvalid},
    {"1.2.3.4:8080", kInvalid},
    {":8080", kInvalid},
    {"://proxy", kInvalid},
    {"proxy.example", kInvalid},
    {"http:proxy.example:8080", kInvalid},
    {"http:/proxy.example:8080", kInvalid},
    {"http:///proxy.example", kInvalid},
    {"///proxy.example", kInvalid},
    {"http://", kInvalid},
    {"http://:3128", kInvalid},
    {"http://user:pw@", kInvalid},
    {"http://user@:3128", kInvalid},
    {"http://[]:3128", kInvalid},
    {"mailto:ops@example.com", kInvalid},
    // Ports: digits only.
    {"http://proxy:80a", kInvalid},
    {"http://proxy:-1", kInvalid},
    {"http://proxy:3128:1", kInvalid},
    {"http://[::1]x", kInvalid},
    {"http://[::1]:x", kInvalid},
    // Bracketed hosts must be IPv6 addresses and be closed.
    {"http://[::1", kInvalid},
    {"http://[proxy]:3128", kInvalid},
    {"http://[1.2.3.4]:3128", kInvalid},
    {"http://[fe80::1%eth0]:3128", kInvalid},
    {"http://[fe80::1%25]:3128", kInvalid},
    {"http://::1:3128", kInvalid},
    // Characters a host or user information may not hold.
    {"http://pro<xy", kInvalid},
    {"http://pro\"xy", kInvalid},
    {"http://pro]xy", kInvalid},
    {"http://pr\xc3\xb6xy:3128", kInvalid},
    {"http://pr%41xy:3128", kInvalid},
    {"http://pr%zzxy:3128", kInvalid},
    {"http://user%@proxy", kInvalid},
    {"http://us%4@proxy", kInvalid},
    {"http://us%zzer@proxy", kInvalid},
    {"http://us\"er@proxy", kInvalid},
    {"http://us[er@proxy", kInvalid},
    // Path, query and fragment.
    {"http://proxy.example:3128/path", kInvalid},
    {"http://proxy.example:3128//", kInvalid},
    {"http://proxy.example:3128/%", kInvalid},
    {"http://proxy.example:3128?x", kInvalid},
    {"http://proxy.example:3128??", kInvalid},
    {"http://proxy.example:3128/??", kInvalid},
    {"http://proxy.example:3128#frag", kInvalid},
    {"http://proxy.example:3128#?", kInvalid},
    {"http://user?x@proxy.example", kInvalid},
};

class ParseProxyURLRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ParseProxyURLRejects, RejectedTexts) {
  const RejectCase& c = GetParam();
  auto r = parseProxyURL(c.text);
  ASSERT_FALSE(r.has_value()) << "accepted: " << c.text;
  EXPECT_EQ(r.error().message(), c.error) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseProxyURLRejects, ::testing::ValuesIn(kRejected),
                         rowsNamedBy([](const RejectCase& c) { return c.text; }));

const std::string kBlankTexts[] = {"", " ", "\t\n \r", "\xe3\x80\x80", "\xc2\xa0 \xc2\x85"};

class ParseProxyURLBlank : public ::testing::TestWithParam<std::string> {};

TEST_P(ParseProxyURLBlank, EmptyOrWhiteSpaceMeansNoProxy) {
  const std::string& text = GetParam();
  auto r = parseProxyURL(text);
  ASSERT_TRUE(r.has_value()) << text;
  EXPECT_FALSE(r->has_value()) << text;
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseProxyURLBlank, ::testing::ValuesIn(kBlankTexts),
                         rowsNamedBy([](const std::string& text) { return text; }));

TEST(ParseProxyURL, LengthLimitIs2048Bytes) {
  const std::string head = "http://";
  const std::string tail = ".example:3128";
  auto ofLength = [&](size_t n) { return head + std::string(n - head.size() - tail.size(), 'a') + tail; };

  const std::string exact = ofLength(2048);
  ASSERT_EQ(exact.size(), 2048u);
  auto ok = parseProxyURL(exact);
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->hostPort, exact.substr(head.size()));

  // The limit applies after trimming: surrounding white space does not count.
  auto padded = parseProxyURL("  " + exact + "\n");
  ASSERT_TRUE(padded.has_value());
  EXPECT_TRUE(padded->has_value());

  const std::string over = ofLength(2049);
  ASSERT_EQ(over.size(), 2049u);
  auto bad = parseProxyURL(over);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), kInvalid);
}

// ---- parseProxyURL: accepted texts ----------------------------------------------

struct AcceptCase {
  std::string text;
  ParsedURL want;
  std::string serialised;
};

ParsedURL url(ProxyKind kind, std::string hostPort, std::string host, std::string port,
              std::string path = "", bool forceQuery = false) {
  ParsedURL u;
  u.kind = kind;
  u.hostPort = std::move(hostPort);
  u.host = std::move(host);
  u.port = std::move(port);
  u.path = std::move(path);
  u.forceQuery = forceQuery;
  return u;
}

ParsedURL withUser(ParsedURL u, std::string user) {
  u.hasUserinfo = true;
  u.username = std::move(user);
  return u;
}

ParsedURL withUser(ParsedURL u, std::string user, std::string password) {
  u = withUser(std::move(u), std::move(user));
  u.hasPassword = true;
  u.password = std::move(password);
  return u;
}

const std::vector<AcceptCase> kAccepted = {
    {"http://proxy.example:3128", url(ProxyKind::http, "proxy.example:3128", "proxy.example", "3128"),
     "http://proxy.example:3128"},
    {"  https://proxy.example\n", url(ProxyKind::https, "proxy.example", "proxy.example", ""), "https://proxy.example"},
    {"socks5://10.0.0.1:1080", url(ProxyKind::socks5, "10.0.0.1:1080", "10.0.0.1", "1080"), "socks5://10.0.0.1:1080"},
    // Capital scheme is stored in lower case; the host stays as written.
    {"HTTP://Proxy.Example:8080", url(ProxyKind::http, "Proxy.Example:8080", "Proxy.Example", "8080"),
     "http://Proxy.Example:8080"},
    {"SoCkS5://h:1", url(ProxyKind::socks5, "h:1", "h", "1"), "socks5://h:1"},
    // User information, port and "/" all kept.
    {"http://user:secret@proxy.example:3128/",
     withUser(url(ProxyKind::http, "proxy.example:3128", "proxy.example", "3128", "/"), "user", "secret"),
     "http://user:secret@proxy.example:3128/"},
    {"http://user@proxy.example", withUser(url(ProxyKind::http, "proxy.example", "proxy.example", ""), "user"),
     "http://user@proxy.example"},
    {"http://user:@proxy", withUser(url(ProxyKind::http, "proxy", "proxy", ""), "user", ""), "http://user:@proxy"},
    {"http://:pw@proxy", withUser(url(ProxyKind::http, "proxy", "proxy", ""), "", "pw"), "http://:pw@proxy"},
    {"http://@proxy", withUser(url(ProxyKind::http, "proxy", "proxy", ""), ""), "http://@proxy"},
    // Percent-encoded user information is decoded, then encoded again.
    {"http://us%3Aer:p%40ss:w%2fd@proxy:3128",
     withUser(url(ProxyKind::http, "proxy:3128", "proxy", "3128"), "us:er", "p@ss:w/d"),
     "http://us%3Aer:p%40ss%3Aw%2Fd@proxy:3128"},
    {"http://a@b.example:pw@proxy", withUser(url(ProxyKind::http, "proxy", "proxy", ""), "a@b.example", "pw"),
     "http://a%40b.example:pw@proxy"},
    {"http://u!$&'()*+,;=~:p@proxy", withUser(url(ProxyKind::http, "proxy", "proxy", ""), "u!$&'()*+,;=~", "p"),
     "http://u%21$&%27%28%29%2A+,;=~:p@proxy"},
    // Ports: digits only, range not checked, may be empty.
    {"http://proxy:", url(ProxyKind::http, "proxy:", "proxy", ""), "http://proxy:"},
    {"http://proxy:99999", url(ProxyKind::http, "proxy:99999", "proxy", "99999"), "http://proxy:99999"},
    {"http://proxy:08080", url(ProxyKind::http, "proxy:08080", "proxy", "08080"), "http://proxy:08080"},
    // A lone "?" or "#" leaves query and fragment empty.
    {"http://proxy:3128?", url(ProxyKind::http, "proxy:3128", "proxy", "3128", "", true), "http://proxy:3128?"},
    {"http://proxy:3128#", url(ProxyKind::http, "proxy:3128", "proxy", "3128"), "http://proxy:3128"},
    {"http://proxy:3128/?#", url(ProxyKind::http, "proxy:3128", "proxy", "3128", "/", true), "http://proxy:3128/?"},
    // IPv6 hosts.
    {"http://[::1]:3128", url(ProxyKind::http, "[::1]:3128", "::1", "3128"), "http://[::1]:3128"},
    {"https://[2001:DB8::1]", url(ProxyKind::https, "[2001:DB8::1]", "2001:DB8::1", ""), "https://[2001:DB8::1]"},
    {"socks5://[::ffff:10.0.0.1]:", url(ProxyKind::socks5, "[::ffff:10.0.0.1]:", "::ffff:10.0.0.1", ""),
     "socks5://[::ffff:10.0.0.1]:"},
    {"http://[fe80::1%25eth0]:3128", url(ProxyKind::http, "[fe80::1%25eth0]:3128", "fe80::1%eth0", "3128"),
     "http://[fe80::1%25eth0]:3128"},
    // Names with the characters a host may hold.
    {"http://pro_xy-1.example~:1", url(ProxyKind::http, "pro_xy-1.example~:1", "pro_xy-1.example~", "1"),
     "http://pro_xy-1.example~:1"},
    {"http://a!$&'()*+,;=b", url(ProxyKind::http, "a!$&'()*+,;=b", "a!$&'()*+,;=b", ""), "http://a!$&'()*+,;=b"},
    {"http://pr%C3%B6xy:3128", url(ProxyKind::http, "pr%C3%B6xy:3128", "pr\xc3\xb6xy", "3128"),
     "http://pr%C3%B6xy:3128"},
};

class ParseProxyURLAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ParseProxyURLAccepts, AcceptedTexts) {
  const AcceptCase& c = GetParam();
  auto r = parseProxyURL(c.text);
  ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
  ASSERT_TRUE(r->has_value()) << c.text;
  const ParsedURL& got = **r;
  EXPECT_EQ(got.kind, c.want.kind) << c.text;
  EXPECT_EQ(got.hasUserinfo, c.want.hasUserinfo) << c.text;
  EXPECT_EQ(got.username, c.want.username) << c.text;
  EXPECT_EQ(got.hasPassword, c.want.hasPassword) << c.text;
  EXPECT_EQ(got.password, c.want.password) << c.text;
  EXPECT_EQ(got.hostPort, c.want.hostPort) << c.text;
  EXPECT_EQ(got.host, c.want.host) << c.text;
  EXPECT_EQ(got.port, c.want.port) << c.text;
  EXPECT_EQ(got.path, c.want.path) << c.text;
  EXPECT_EQ(got.forceQuery, c.want.forceQuery) << c.text;
  EXPECT_EQ(got.toString(), c.serialised) << c.text;

  // The text form reads back as the same URL.
  auto again = parseProxyURL(got.toString());
  ASSERT_TRUE(again.has_value() && again->has_value()) << got.toString();
  EXPECT_EQ(**again, got) << got.toString();
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseProxyURLAccepts, ::testing::ValuesIn(kAccepted),
                         rowsNamedBy([](const AcceptCase& c) { return c.text; }));

struct EscCase {
  std::string in;
  std::string out;
};

const std::vector<EscCase> kEscapes = {
    {"AZaz09-._~", "AZaz09-._~"},
    {"$&+,;=", "$&+,;="},
    {"!'()*", "%21%27%28%29%2A"},
    {"@/?:#[]", "%40%2F%3F%3A%23%5B%5D"},
    {"a b%\"<>\\^`{|}", "a%20b%25%22%3C%3E%5C%5E%60%7B%7C%7D"},
    {"\xc3\xa9\x01\x7f\xff", "%C3%A9%01%7F%FF"},
};

class ParsedURLEscapes : public ::testing::TestWithParam<EscCase> {};

TEST_P(ParsedURLEscapes, UserinfoEscaping) {
  const EscCase& c = GetParam();
  ParsedURL u = withUser(url(ProxyKind::http, "proxy:1", "proxy", "1"), c.in, c.in);
  EXPECT_EQ(u.toString(), "http://" + c.out + ":" + c.out + "@proxy:1") << c.in;
}

INSTANTIATE_TEST_SUITE_P(Rows, ParsedURLEscapes, ::testing::ValuesIn(kEscapes),
                         rowsNamedBy([](const EscCase& c) { return c.out; }));

struct PortCase {
  std::string text;
  std::string port;
};

const std::vector<PortCase> kDefaultPorts = {
    {"http://proxy", "80"},          {"https://proxy", "443"},      {"socks5://proxy", "1080"},
    {"http://proxy:", "80"},         {"https://[::1]:", "443"},     {"http://proxy:3128", "3128"},
    {"socks5://proxy:9050", "9050"}, {"https://proxy:08080", "08080"},
};

class ParsedURLPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(ParsedURLPorts, PortOrDefault) {
  const PortCase& c = GetParam();
  auto r = parseProxyURL(c.text);
  ASSERT_TRUE(r.has_value() && r->has_value()) << c.text;
  EXPECT_EQ((*r)->portOrDefault(), c.port) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, ParsedURLPorts, ::testing::ValuesIn(kDefaultPorts),
                         rowsNamedBy([](const PortCase& c) { return c.text; }));

// ---- splitHostPort ------------------------------------------------------------

struct SplitCase {
  std::string in;
  std::string host;
  std::string port;
};

const std::vector<SplitCase> kSplits = {
    {"example.com:443", "example.com", "443"},
    {"example.com", "example.com", ""},
    {"  example.com:443 \t", "example.com", "443"},
    {"[::1]:8080", "::1", "8080"},
    {"[2001:db8::1]:443", "2001:db8::1", "443"},
    {"::1", "::1", ""},
    {"2001:db8::1", "2001:db8::1", ""},
    {"[::1]", "::1", ""},
    {"[2001:db8::1]", "2001:db8::1", ""},
    {"example.com:", "example.com", ""},
    {"example.com:http", "example.com", "http"},
    {"example.com:99999", "example.com", "99999"},
    {"[::1]:", "::1", ""},
    {":80", "", "80"},
    {"", "", ""},
    {":", "", ""},
    // The strict split fails; one colon and a port number: both as written.
    {"[example.com:80", "[example.com", "80"},
    {"example.com]:80", "example.com]", "80"},
    {"[a]b:80", "[a]b", "80"},
    {"[a]b:65535", "[a]b", "65535"},
    // ... otherwise the whole text without surrounding brackets.
    {"[a]b:65536", "a]b:65536", ""},
    {"[a]b:http", "a]b:http", ""},
    {"[a]b:+80", "a]b:+80", ""},
    {"[a]b:", "a]b:", ""},
    {"[::1]80", "::1]80", ""},
    {"[[::1]]:80", "::1]]:80", ""},
    {"[example.com]]", "example.com", ""},
    {"[]", "", ""},
};

class SplitHostPort : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPort, Cases) {
  const SplitCase& c = GetParam();
  auto [host, port] = splitHostPort(c.in);
  EXPECT_EQ(host, c.host) << c.in;
  EXPECT_EQ(port, c.port) << c.in;
}

INSTANTIATE_TEST_SUITE_P(Rows, SplitHostPort, ::testing::ValuesIn(kSplits),
                         rowsNamedBy([](const SplitCase& c) { return c.in; }));

// ---- matchesNoProxy -------------------------------------------------------------

struct BypassCase {
  std::string destination;
  std::string list;
  bool want;
};

class MatchesNoProxy : public ::testing::TestWithParam<BypassCase> {};

TEST_P(MatchesNoProxy, Row) {
  const BypassCase& c = GetParam();
  EXPECT_EQ(matchesNoProxy(c.destination, c.list), c.want)
      << "destination \"" << c.destination << "\" list \"" << c.list << "\"";
}

const auto byDestinationAndList =
    rowsNamedBy([](const BypassCase& c) { return c.destination + " in " + c.list; });


const std::vector<BypassCase> kStar = {
    {"example.com", "*", true},
    {"example.com:443", "*", true},
    {"[::1]:80", "*", true},
    {"10.0.0.1", " * ", true},
    {"example.com", "a.example,*", true},
    {"", "*", false},
    {".", "*", false},
    {":80", "*", false},
    {"[]:80", "*", false},
    {"example.com", "", false},
    {"example.com", ",, ,", false},
    // "*" with a port is a name, not the wildcard.
    {"example.com:443", "*:443", false},
};
INSTANTIATE_TEST_SUITE_P(Star, MatchesNoProxy, ::testing::ValuesIn(kStar), byDestinationAndList);

const std::vector<BypassCase> kNames = {
    {"example.com", "example.com", true},
    {"api.example.com", "example.com", true},
    {"a.b.example.com:443", "example.com", true},
    {"api.example.com", ".example.com", true},
    {"api.example.com", "*.example.com", true},
    {"api.example.com", "example.com.", true},
    {"example.com", ".example.com", true},
    {"example.com", "*.example.com", true},
    {"example.com", "*.example.com.", true},
    // A suffix without the dot is not a match.
    {"badexample.com", "example.com", false},
    {"badexample.com", ".example.com", false},
    {"badexample.com", "*.example.com", false},
    {"example.com.evil", "example.com", false},
    {"example.com", "api.example.com", false},
    // Letter case never matters.
    {"API.Example.COM", "example.com", true},
    {"api.example.com", "*.EXAMPLE.Com", true},
    {"bücher.de", "BÜCHER.de", true},
    {"ΑΘΗΝΑ.gr:443", ".αθηνα.GR", true},
    // One trailing dot on either side is dropped, not two.
    {"api.example.com.", "example.com", true},
    {"example.com.:443", "example.com", true},
    {"example.com..", "example.com", false},
    {"example.com", "example.com..", false},
    // Entries that are nothing once "*." and "." are gone.
    {"example.com", ".", false},
    {"example.com", "*.", false},
    {"example.com", "*..", false},
    {"com", ".com", true},
    // Single addresses are names, compared as text.
    {"192.168.1.1", "192.168.1.1", true},
    {"10.0.2.3", "2.3", true},
    {"10.0.2.3:80", "0.2.3", true},
    {"10.0.12.3", "2.3", false},
    {"[::1]:8080", "::1", true},
    {"[2001:DB8::1]", "2001:db8::1", true},
    {"[2001:db8::1]", "[2001:db8::1]", true},
    {"[::1]:8080", "0:0:0:0:0:0:0:1", false},
    {"[2001:db8::1]", "2001:0db8::1", false},
};
INSTANTIATE_TEST_SUITE_P(Names, MatchesNoProxy, ::testing::ValuesIn(kNames), byDestinationAndList);

const std::vector<BypassCase> kRanges = {
    {"10.1.2.3", "10.0.0.0/8", true},
    {"10.1.2.3:443", "10.0.0.0/8", true},
    {"10.0.0.0", "10.0.0.0/8", true},
    {"10.255.255.255", "10.0.0.0/8", true},
    {"11.1.2.3", "10.0.0.0/8", false},
    {"9.255.255.255", "10.0.0.0/8", false},
    {"10.9.9.9", "10.1.2.3/8", true},
    {"10.1.2.3", "10.1.2.3/32", true},
    {"10.1.2.4", "10.1.2.3/32", false},
    {"172.16.5.4", "172.16.0.0/12", true},
    {"172.32.0.1", "172.16.0.0/12", false},
    {"10.1.2.3", "0.0.0.0/0", true},
    {"10.1.2.3.", "10.0.0.0/8", true},
    // Host names never lie in a range, whatever they look like.
    {"host10.example", "10.0.0.0/8", false},
    {"10.example", "10.0.0.0/8", false},
    {"localhost", "127.0.0.0/8", false},
    // IPv6 ranges.
    {"[2001:db8::1]:443", "2001:db8::/32", true},
    {"2001:db8:ffff::1", "2001:db8::/32", true},
    {"[2001:db9::1]", "2001:db8::/32", false},
    {"[2001:DB8::1]", "2001:db8::/32", true},
    {"[2001:db8::1]", "[2001:db8::/32]", true},
    {"[fe80::1]:80", "fe80::/10", true},
    {"[febf::1]:80", "fe80::/10", true},
    {"[fec0::1]:80", "fe80::/10", false},
    {"[fe80::1%eth0]:80", "fe80::/10", false},
    {"[::1]", "::/0", true},
    {"[2001:db8::1]", "0.0.0.0/0", false},
    // An IPv4 address and its mapped IPv6 form are one address.
    {"[::ffff:10.1.2.3]", "10.0.0.0/8", true},
    {"::ffff:a01:203", "10.0.0.0/8", true},
    {"[::ffff:11.1.2.3]", "10.0.0.0/8", false},
    {"10.1.2.3", "::ffff:10.0.0.0/104", true},
    {"[::ffff:10.1.2.3]", "::ffff:10.0.0.0/104", true},
    {"11.1.2.3", "::ffff:10.0.0.0/104", false},
    {"10.1.2.3", "::ffff:0:0/96", true},
    {"10.1.2.3:443", "[::ffff:10.0.0.0/104]:443", true},
    // An IPv6 range holds no IPv4 host, not even ::/0.
    {"10.1.2.3", "::/0", false},
    {"[::ffff:10.1.2.3]", "::/0", false},
    {"10.1.2.3", "::ffff:0:0/95", false},
    {"10.1.2.3", "::a01:203/128", false},
    // Malformed ranges are names: they match nothing.
    {"10.1.2.3", "10.0.0.0/33", false},
    {"10.1.2.3", "10.0.0.0/", false},
    {"10.1.2.3", "10.0.0/8", false},
    {"10.1.2.3", "10.0.0.0/+8", false},
    {"10.1.2.3", "010.0.0.0/8", false},
    {"[::1]", "::1/129", false},
    {"[fe80::1]", "fe80::%eth0/10", false},
};
INSTANTIATE_TEST_SUITE_P(Ranges, MatchesNoProxy, ::testing::ValuesIn(kRanges), byDestinationAndList);

const std::vector<BypassCase> kPorts = {
    {"example.com:443", "example.com:443", true},
    {"example.com:443", "example.com:8443", false},
    {"example.com:443", "example.com", true},
    {"example.com", "example.com:443", true},
    {"example.com:", "example.com:443", true},
    // Compared as text: a leading zero is a different port.
    {"example.com:80", "example.com:080", false},
    {"example.com:080", "example.com:080", true},
    {"10.1.2.3:443", "10.0.0.0/8:80", false},
    {"10.1.2.3:80", "10.0.0.0/8:80", true},
    {"10.1.2.3", "10.0.0.0/8:80", true},
    {"[2001:db8::1]:443", "[2001:db8::/32]:8443", false},
    {"[2001:db8::1]:443", "[2001:db8::/32]:443", true},
    {"[::1]:8080", "[::1]:8080", true},
    {"[::1]:8080", "[::1]:80", false},
    // A later entry still matches after one was skipped for its port.
    {"example.com:443", "example.com:80,example.com:443", true},
};
INSTANTIATE_TEST_SUITE_P(Ports, MatchesNoProxy, ::testing::ValuesIn(kPorts), byDestinationAndList);

const std::vector<BypassCase> kListSyntax = {
    {"b.example", "a.example,,b.example,", true},
    {"b.example", " , a.example , b.example ", true},
    {"b.example", "\ta.example,\nb.example\r\n", true},
    {"b.example", "a.example,\xc2\xa0"
                  "b.example",
     true},
    {"c.example", "a.example,,b.example,", false},
    {"b.example", ",,", false},
    // White space does not separate entries.
    {"b.example", "a.example b.example", false},
    {"a.example", "a.example b.example", false},
    {"a.example", "a.example;b.example", false},
};
INSTANTIATE_TEST_SUITE_P(ListSyntax, MatchesNoProxy, ::testing::ValuesIn(kListSyntax), byDestinationAndList);

// Address syntax, seen through the bypass matcher: a text is an address
// exactly when one of the two whole-family ranges holds it, and two
// spellings are the same address when a single-address range of one holds
// the other.
const std::string kAnyAddress = "::/0,0.0.0.0/0";

const std::vector<std::string> kAddresses = {
    "0.0.0.0", "255.255.255.255", "1.2.3.4", "1.2.3.4.",
    "::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "::1.2.3.4", "1::1.2.3.4",
    "FFFF::abcd", "0000:0:0:0:0:0:0:1", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "[::ffff:1.2.3.4]",
};

class IsAnAddress : public ::testing::TestWithParam<std::string> {};

TEST_P(IsAnAddress, AddressSyntax) { EXPECT_TRUE(matchesNoProxy(GetParam(), kAnyAddress)) << GetParam(); }

const auto byText = rowsNamedBy([](const std::string& text) { return text; });
INSTANTIATE_TEST_SUITE_P(Rows, IsAnAddress, ::testing::ValuesIn(kAddresses), byText);

const std::vector<std::string> kNotAddresses = {
    "01.2.3.4", "1.2.3.256", "1.2.3", "1.2.3.4.5", "1.2.3.4..", "1..3.4", "1.2.3.-4", "1234.1.1.1",
    ":::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "12345::", "1::2::3", "1:2:3:4:5:6:7:8::",
    "1:2:3:4:5:6::1.2.3.4", "1:2:3:4:5:1.2.3.4", "::1.2.3.04", "::1.2.3", "1:", ":1", "g::",
    "::1%eth0", "[::1%25eth0]", "1:2:3:4:5:6:7:8:1.2.3.4", "::ffff:1.2.3.4.5", "localhost",
};

class IsNotAnAddress : public ::testing::TestWithParam<std::string> {};

TEST_P(IsNotAnAddress, AddressSyntax) { EXPECT_FALSE(matchesNoProxy(GetParam(), kAnyAddress)) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(Rows, IsNotAnAddress, ::testing::ValuesIn(kNotAddresses), byText);

// Two spellings of one address.
const std::vector<BypassCase> kAddressSyntax = {
    {"[0:0:0:0:0:0:0:1]", "::1/128", true},
    {"[::1]", "0::0:1/128", true},
    {"[::ffff:1.2.3.4]", "1.2.3.4/32", true},
    {"1.2.3.4", "::ffff:102:304/128", true},
    {"[1::2:3]", "1:0:0:0:0:0:2:3/128", true},
    {"[1:2:3:4:5:6:7::]", "1:2:3:4:5:6:7:0/128", true},
    {"[::1.2.3.4]", "::102:304/128", true},
    {"[::1.2.3.4]", "1.2.3.4/32", false},
    {"[1::]", "::1/128", false},
};
INSTANTIATE_TEST_SUITE_P(AddressSyntax, MatchesNoProxy, ::testing::ValuesIn(kAddressSyntax), byDestinationAndList);

}  // namespace
