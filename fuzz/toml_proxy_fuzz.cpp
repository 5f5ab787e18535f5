// The proxy line in a relay's TOML text: withTransportProxy and
// quoteTOMLString (src/tunnel/config_files.h).
//
// Input: a proxy URL text, then the TOML text (FuzzedDataProvider split).
// Properties:
//  - the line written is "transport.proxyURL = " and a TOML 1.0 basic string
//    whose value is the proxy's toString text;
//  - every input line that sets transport.proxyURL becomes that line; every
//    other line, line feeds included, is kept byte for byte; with no such
//    line the proxy line comes first and the text follows unchanged; so the
//    output holds exactly one proxy line when the input holds at most one;
//  - with no such line but a [transport] table header, the key proxyURL of
//    that table (up to the next table header) gets the value instead: its
//    lines replaced, or one added right after the header; nothing else
//    changes;
//  - quoteTOMLString of any text is printable ASCII in double quotes, and for
//    valid UTF-8 without control characters a TOML 1.0 basic string holding
//    that text.
#include <fuzzer/FuzzedDataProvider.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "http/proxy.h"
#include "tunnel/config_files.h"
#include "fuzz_common.h"

using namespace tavrin;

namespace {

// A TOML 1.0 basic string ("..." with its escapes) that is the whole of `s`;
// nullopt when it is not one.
std::optional<std::string> tomlBasicString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return std::nullopt;
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    if (c != '\\') {
      const size_t n = fuzzref::utf8Length(s, i);
      if (n == 0 || i + n > s.size() - 1) return std::nullopt;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        const size_t n = e == 'u' ? 4 : 8;
        if (i + n > s.size() - 1) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          const char h = s[i + k];
          v <<= 4;
          if (h >= '0' && h <= '9') {
            v |= static_cast<uint32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            v |= static_cast<uint32_t>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            v |= static_cast<uint32_t>(h - 'A' + 10);
          } else {
            return std::nullopt;
          }
        }
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        fuzzref::appendUTF8(out, v);
        i += n;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t lf = s.find('\n');
    out.push_back(s.substr(0, lf));
    if (lf == std::string_view::npos) return out;
    s.remove_prefix(lf + 1);
  }
}

std::string_view skipBlanks(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// Blanks, the key, blanks, "=".
bool setsKey(std::string_view line, std::string_view key) {
  line = skipBlanks(line);
  if (!line.starts_with(key)) return false;
  return skipBlanks(line.substr(key.size())).starts_with('=');
}

bool setsProxy(std::string_view line) { return setsKey(line, "transport.proxyURL"); }

bool isTableHeader(std::string_view line) { return skipBlanks(line).starts_with('['); }

// "[", blanks, "transport", blanks, "]", blanks, then a comment or at most a
// carriage return.
bool isTransportHeader(std::string_view line) {
  line = skipBlanks(line);
  if (!line.starts_with('[') || line.starts_with("[[")) return false;
  line = skipBlanks(line.substr(1));
  if (!line.starts_with("transport")) return false;
  line = skipBlanks(line.substr(9));
  if (!line.starts_with(']')) return false;
  line = skipBlanks(line.substr(1));
  return line.empty() || line == "\r" || line.starts_with('#');
}

bool plainText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t c = 0;
    const size_t n = fuzzref::utf8Length(s, i, &c);
    if (n == 0 || c < 0x20 || c == 0x7f) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string proxyText = fdp.ConsumeRandomLengthString(256);
  const std::string toml = fdp.ConsumeRemainingBytesAsString();

  static const char* const fallbacks[] = {"http://proxy.example:3128", "socks5://u:p%22w@[::1]:1080/",
                                          "https://a%5Cb@proxy:8443?"};
  auto parsed = parseProxyURL(proxyText);
  const ParsedURL proxy =
      parsed && *parsed ? **parsed : **parseProxyURL(fallbacks[proxyText.size() % std::size(fallbacks)]);

  // The quoted form of any text.
  const std::string quoted = quoteTOMLString(toml);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "text", toml);
  for (unsigned char c : quoted) FUZZ_CHECK(c >= 0x20 && c < 0x7f, "text", toml, "quoted", quoted);
  if (plainText(toml)) {
    const auto back = tomlBasicString(quoted);
    FUZZ_CHECK(back.has_value() && *back == toml, "text", toml, "quoted", quoted);
  }

  // The proxy line.
  const std::string out = withTransportProxy(toml, proxy);
  const std::vector<std::string_view> in = lines(toml);
  const std::vector<std::string_view> got = lines(out);
  size_t setting = 0;
  for (auto l : in) setting += setsProxy(l) ? 1 : 0;

  size_t header = 0;
  while (header < in.size() && !isTransportHeader(in[header])) ++header;
  if (setting == 0 && header < in.size()) {
    const std::string keyLine = "proxyURL = " + quoteTOMLString(proxy.toString());
    const auto value = tomlBasicString(std::string_view(keyLine).substr(11));
    FUZZ_CHECK(value.has_value() && *value == proxy.toString(), "line", keyLine, "proxy", proxy.toString());
    size_t end = header + 1;
    while (end < in.size() && !isTableHeader(in[end])) ++end;
    size_t inTable = 0;
    for (size_t i = header + 1; i < end; ++i) inTable += setsKey(in[i], "proxyURL") ? 1 : 0;
    if (inTable > 0) {
      FUZZ_CHECK(got.size() == in.size(), "toml", toml, "out", out);
      for (size_t i = 0; i < in.size(); ++i) {
        const bool replaced = i > header && i < end && setsKey(in[i], "proxyURL");
        FUZZ_CHECK(got[i] == (replaced ? std::string_view(keyLine) : in[i]), "toml", toml, "out", out);
      }
    } else {
      FUZZ_CHECK(got.size() == in.size() + 1, "toml", toml, "out", out);
      for (size_t i = 0; i < got.size(); ++i) {
        const std::string_view want = i <= header ? in[i] : i == header + 1 ? keyLine : in[i - 1];
        FUZZ_CHECK(got[i] == want, "toml", toml, "out", out);
      }
    }
    return 0;
  }

  const std::string_view first = got.front();
  FUZZ_CHECK(first.starts_with("transport.proxyURL = ") || setting > 0, "toml", toml, "out", out);
  std::string_view proxyLine;
  for (auto l : got) {
    if (setsProxy(l)) {
      if (proxyLine.empty()) proxyLine = l;
      FUZZ_CHECK(l == proxyLine, "toml", toml, "out", out);
    }
  }
  FUZZ_CHECK(proxyLine.starts_with("transport.proxyURL = "), "toml", toml, "out", out);
  const auto value = tomlBasicString(proxyLine.substr(21));
  FUZZ_CHECK(value.has_value() && *value == proxy.toString(), "line", proxyLine, "proxy", proxy.toString());

  if (setting == 0) {
    FUZZ_CHECK(out == std::string(proxyLine) + "\n" + toml, "toml", toml, "out", out);
  } else {
    FUZZ_CHECK(got.size() == in.size(), "toml", toml, "out", out);
    for (size_t i = 0; i < in.size(); ++i) {
      FUZZ_CHECK(got[i] == (setsProxy(in[i]) ? proxyLine : in[i]), "toml", toml, "out", out);
    }
  }
  size_t written = 0;
  for (auto l : got) written += setsProxy(l) ? 1 : 0;
  FUZZ_CHECK(written == (setting == 0 ? 1 : setting), "toml", toml, "out", out);
  return 0;
}
