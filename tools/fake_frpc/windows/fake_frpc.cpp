// A stand-in for frpc on Windows, for the Wine end-to-end tests:
// `fake_frpc.exe -c PATH`. It behaves as tools/fake_frpc/fake_frpc does.
//
// It reads the configuration file, records what it was started with and what
// happened to it as JSON lines appended to %FAKE_FRPC_LOG% (no record when
// unset), and behaves as FAKE_FRPC_MODE tells:
//
//   run         run until a console stop event (Ctrl-C, Ctrl-Break, close),
//               then exit 0 (default)
//   ignore-int  ignore those events (each is recorded); only termination ends it
//   exit0       exit 0 after FAKE_FRPC_DELAY seconds (default 0)
//   exit1       exit 1 after FAKE_FRPC_DELAY seconds
//   crash       end at once as a failed process does (status 0xC0000409)
//
// A line "# fake_frpc: mode=<mode>" in the configuration file overrides the
// environment for that process, "# fake_frpc: delay=<seconds>" the delay and
// "# fake_frpc: log=<path>" the log (a service's children see no test
// environment), so one relay of a group can misbehave on its own.
//
// At start it writes "fake_frpc: started <config path>" to standard error.
// With "# fake_frpc: say=<word>" it also writes "fake_frpc stdout: <word>" to
// standard output and "fake_frpc stderr: <word>" to standard error, each in
// text mode (the line ends in "\r\n") and flushed at once; with "# fake_frpc:
// tail=<word>" it then writes "<word>" to standard output with no line end.
//
// Records: {"event": "start", "pid", "argv", "config_path", "config" (text,
// invalid UTF-8 replaced), "config_b64" (exact bytes), "mode", "env" (the
// names of the inherited environment variables), "cwd" (the working
// directory)}; then one of {"event":
// "stop", "signal"}, {"event": "signal", "signal", "action": "ignored"},
// {"event": "exit", "code"}, {"event": "crash"}; each carries "pid".
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Invalid UTF-8 bytes become U+FFFD, one per byte.
std::string validUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) ok = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data() + i, static_cast<int>(len),
                                                nullptr, 0) > 0;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + jsonString(items[i]);
  return out + "]";
}

std::string base64(std::string_view data) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  if (i + 1 == data.size()) {
    const uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

std::string envVar(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? narrow(std::wstring_view(buf, n)) : std::string();
}

std::wstring gLogPath;  // set once before any record; empty: no records

// One append per record: lines of many processes never mix.
void record(std::string_view event, const std::string& fields = {}) {
  if (gLogPath.empty()) return;
  std::string line = "{\"event\": " + jsonString(event) + ", \"pid\": " + std::to_string(GetCurrentProcessId());
  if (!fields.empty()) line += ", " + fields;
  line += "}\n";
  HANDLE h = CreateFileW(gLogPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

std::map<std::string, std::string> overrides(std::string_view config) {
  std::map<std::string, std::string> found;
  size_t pos = 0;
  while (pos <= config.size()) {
    size_t lf = config.find('\n', pos);
    std::string_view line = config.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? config.size() + 1 : lf + 1;
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
      return v;
    };
    line = trim(line);
    if (!line.starts_with('#')) continue;
    line = trim(line.substr(1));
    if (!line.starts_with("fake_frpc:")) continue;
    line.remove_prefix(10);
    while (!(line = trim(line)).empty()) {
      const size_t end = line.find_first_of(" \t");
      const std::string_view item = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view() : line.substr(end);
      const size_t eq = item.find('=');
      found[std::string(item.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
    }
  }
  return found;
}

std::string workingDirectory() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  const DWORD got = GetCurrentDirectoryW(n, dir.data());
  dir.resize(got < n ? got : 0);
  return narrow(dir);
}

std::vector<std::string> environmentNames() {
  std::vector<std::string> names;
  LPWCH env = GetEnvironmentStringsW();
  for (const wchar_t* e = env; e && *e; e += wcslen(e) + 1) {
    const std::wstring_view entry(e);
    if (entry.front() == L'=') continue;  // per-drive directories, not variables
    names.push_back(narrow(entry.substr(0, entry.find(L'='))));
  }
  if (env) FreeEnvironmentStringsW(env);
  return names;
}

const char* eventName(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT: return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT: return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT: return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT: return "CTRL_SHUTDOWN_EVENT";
    default: return "unknown";
  }
}

BOOL WINAPI stopHandler(DWORD type) {
  record("stop", "\"signal\": " + jsonString(eventName(type)));
  ExitProcess(0);
}

BOOL WINAPI ignoreHandler(DWORD type) {
  record("signal", "\"signal\": " + jsonString(eventName(type)) + ", \"action\": \"ignored\"");
  return TRUE;
}

}  // namespace

int main() {
  std::vector<std::string> argv;
  {
    int n = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 0; wargv && i < n; ++i) argv.push_back(narrow(wargv[i]));
    if (wargv) LocalFree(wargv);
  }
  if (argv.size() != 3 || argv[1] != "-c") {
    std::fputs("usage: fake_frpc -c PATH\n", stderr);
    return 2;
  }
  const std::string& configPath = argv[2];
  gLogPath = widen(envVar(L"FAKE_FRPC_LOG"));

  std::string config;
  DWORD readError = 0;
  HANDLE f = CreateFileW(widen(configPath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    readError = GetLastError();
  } else {
    char buf[16384];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) config.append(buf, got);
    CloseHandle(f);
  }
  if (readError != 0) {
    const std::string error = "cannot read " + configPath + ": Windows error " + std::to_string(readError);
    record("start", "\"argv\": " + jsonList(argv) + ", \"config_path\": " + jsonString(configPath) +
                        ", \"config\": null, \"config_b64\": null, \"mode\": null, \"error\": " + jsonString(error));
    std::fprintf(stderr, "fake_frpc: %s\n", error.c_str());
    record("exit", "\"code\": 1");
    return 1;
  }

  auto told = overrides(config);
  if (!told["log"].empty()) gLogPath = widen(told["log"]);
  std::string mode = told["mode"];
  if (mode.empty()) mode = envVar(L"FAKE_FRPC_MODE");
  if (mode.empty()) mode = "run";
  if (mode != "run" && mode != "ignore-int" && mode != "exit0" && mode != "exit1" && mode != "crash") {
    std::fprintf(stderr, "fake_frpc: unknown mode '%s'\n", mode.c_str());
    return 2;
  }
  std::string delayText = told["delay"];
  if (delayText.empty()) delayText = envVar(L"FAKE_FRPC_DELAY");
  const double delay = delayText.empty() ? 0.0 : std::strtod(delayText.c_str(), nullptr);

  // Handler first, record after: whoever sees the start record may stop it.
  SetConsoleCtrlHandler(mode == "ignore-int" ? ignoreHandler : stopHandler, TRUE);

  record("start", "\"argv\": " + jsonList(argv) + ", \"config_path\": " + jsonString(configPath) +
                      ", \"config\": " + jsonString(validUTF8(config)) + ", \"config_b64\": " +
                      jsonString(base64(config)) + ", \"mode\": " + jsonString(mode) +
                      ", \"env\": " + jsonList(environmentNames()) + ", \"cwd\": " + jsonString(workingDirectory()));
  std::fprintf(stderr, "fake_frpc: started %s\n", configPath.c_str());
  std::fflush(stderr);
  if (const std::string& say = told["say"]; !say.empty()) {
    std::fprintf(stdout, "fake_frpc stdout: %s\n", say.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "fake_frpc stderr: %s\n", say.c_str());
    std::fflush(stderr);
  }
  if (const std::string& tail = told["tail"]; !tail.empty()) {
    std::fputs(tail.c_str(), stdout);
    std::fflush(stdout);
  }

  if (mode == "crash") {
    record("crash");
    TerminateProcess(GetCurrentProcess(), 0xC0000409);  // as a fail-fast abort ends
  }
  if (mode == "exit0" || mode == "exit1") {
    if (delay > 0) Sleep(static_cast<DWORD>(delay * 1000));
    const int code = mode == "exit0" ? 0 : 1;
    record("exit", "\"code\": " + std::to_string(code));
    return code;
  }
  for (;;) Sleep(INFINITE);
}
