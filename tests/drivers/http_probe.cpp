// Sends control-plane style requests with the agent's HTTP client and prints
// one JSON line per request:
//   {"status":200,"body_len":17,"error":"","kind":"none"}
// Options:
//   --url URL            the request URL (used as the agent's base URL)
//   --method M           GET (default) or POST, ...
//   --body TEXT          a JSON body (adds Content-Type)
//   --token T            device token (default "probe-token")
//   --device-id ID       device id (default none)
//   --proxy URL          outbound proxy (validated like the agent's setting)
//   --no-proxy LIST      bypass list
//   --limit N            body limit for every status (default 4096)
//   --first-json         stop reading once the body's first JSON value is complete
//   --count N            send the request N times on one client (default 1)
//   --cancel-after-ms M  cancel the context M ms after the start
//   --print-body         add "body" (the text read) to each line
//   --own-resolver       look names up on the client's own thread, whatever
//                        resolver libcurl has
//   --step               before each request after the first, wait for a line
//                        on standard input (the test changes something between)
// Exits 0 when every request was made (whatever its outcome), 2 on bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/cancel.h"
#include "base/json_writer.h"
#include "controlplane/control_plane.h"
#include "http/client.h"
#include "http/proxy.h"
#include "state/device_identity.h"

using namespace tavrin;

namespace {

const char* kindName(NetKind k) {
  switch (k) {
    case NetKind::none: return "none";
    case NetKind::dns: return "dns";
    case NetKind::tlsVerify: return "tls";
    case NetKind::network: return "network";
  }
  return "none";
}

int usage(const std::string& why) {
  std::fprintf(stderr, "http_probe: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  std::string token = "probe-token";
  std::string deviceID;
  std::string noProxy;
  std::string method = "GET";
  std::optional<std::string> body;
  std::string proxyText;
  size_t limit = 4096;
  int count = 1;
  long cancelAfterMs = -1;
  bool printBody = false;
  bool firstJson = false;
  bool step = false;
  HttpClientOptions options;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--print-body") {
      printBody = true;
      continue;
    }
    if (arg == "--first-json") {
      firstJson = true;
      continue;
    }
    if (arg == "--step") {
      step = true;
      continue;
    }
    if (arg == "--own-resolver") {
      options.ownResolver = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value for " + std::string(arg));
    std::string value = argv[++i];
    if (arg == "--url") url = value;
    else if (arg == "--method") method = value;
    else if (arg == "--body") body = value;
    else if (arg == "--token") token = value;
    else if (arg == "--device-id") deviceID = value;
    else if (arg == "--proxy") proxyText = value;
    else if (arg == "--no-proxy") noProxy = value;
    else if (arg == "--limit") limit = std::stoul(value);
    else if (arg == "--count") count = std::stoi(value);
    else if (arg == "--cancel-after-ms") cancelAfterMs = std::stol(value);
    else return usage("unknown option " + std::string(arg));
  }

  auto proxy = parseProxyURL(proxyText);
  if (!proxy) return usage(proxy.error().message());
  auto client = newHttpClient(*proxy, noProxy, options);
  DeviceIdentity device(deviceID, "");
  ControlPlane controlPlane(url, token, device, *client);

  CancelContext ctx;
  std::thread canceller;
  if (cancelAfterMs >= 0) {
    canceller = std::thread([&ctx, cancelAfterMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
      ctx.cancel();
    });
  }

  const HttpRequest req = controlPlane.newControlPlaneRequest(method, "", body);
  for (int n = 0; n < count; ++n) {
    if (step && n > 0) {
      for (int c = std::getchar(); c != '\n'; c = std::getchar()) {
        if (c == EOF) return 0;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    auto resp = client->send(ctx, req, [limit, firstJson](int) { return BodyRule{limit, firstJson}; });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start).count();
    std::string out = "{\"status\":" + std::to_string(resp ? resp->status : 0);
    out += ",\"body_len\":" + std::to_string(resp ? resp->body.size() : 0);
    out += ",\"error\":";
    appendJSONString(out, resp ? std::string_view() : std::string_view(resp.error().message()));
    out += ",\"kind\":";
    appendJSONString(out, resp ? "none" : kindName(resp.error().netKind()));
    // A failed read after the status: the response stands, its body was cut.
    const bool cut = resp && resp->bodyError;
    out += ",\"body_error\":";
    appendJSONString(out, cut ? std::string_view(resp->bodyError->message()) : std::string_view());
    out += ",\"body_error_kind\":";
    appendJSONString(out, cut ? kindName(resp->bodyError->netKind()) : "none");
    out += ",\"elapsed_ms\":" + std::to_string(ms);
    if (printBody) {
      out += ",\"body\":";
      appendJSONString(out, resp ? std::string_view(resp->body) : std::string_view());
    }
    out += "}\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }
  if (canceller.joinable()) canceller.join();
  return 0;
}
