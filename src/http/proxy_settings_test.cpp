/*
 * Tests the two halves of the proxy policy separately. The first table feeds made-up environments
 * through FromMap and checks the three settings read from them. The second fills in the settings
 * directly and checks which proxy ProxyFor returns, so a failure there can't come from reading
 * variables. The real process environment is not consulted in either.
 */
#include "http/proxy_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace whk {
namespace {

// Stands in for getenv with a map. A missing name gives a null pointer, as getenv does, while an
// empty value gives an empty string, so both cases can be tested. The returned pointers belong to
// the map, which outlives the call, and FromEnvironment copies the text.
ProxySettings FromMap(const std::map<std::string, std::string>& env) {
  return ProxySettings::FromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxySettingsTest, ReadsTheListedVariables) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    // Values are in the order http_proxy, https_proxy, no_proxy.
    ProxySettings want;
  } cases[] = {
      {"none", {}, {"", "", ""}},
      {"upper case first",
       {{"HTTP_PROXY", "hu"},
        {"http_proxy", "hl"},
        {"HTTPS_PROXY", "su"},
        {"https_proxy", "sl"},
        {"NO_PROXY", "nu"},
        {"no_proxy", "nl"}},
       {"hu", "su", "nu"}},
      {"lower case alone",
       {{"http_proxy", "hl"}, {"https_proxy", "sl"}, {"no_proxy", "nl"}},
       {"hl", "sl", "nl"}},
      {"empty upper case falls back", {{"HTTP_PROXY", ""}, {"http_proxy", "hl"}}, {"hl", "", ""}},
      {"HTTP_PROXY ignored under REQUEST_METHOD",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil"}, {"HTTPS_PROXY", "su"}},
       {"", "su", ""}},
      {"http_proxy still read under REQUEST_METHOD",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil"}, {"http_proxy", "hl"}},
       {"hl", "", ""}},
      {"ALL_PROXY is not a source", {{"ALL_PROXY", "a"}, {"all_proxy", "a"}}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    const ProxySettings got = FromMap(c.env);
    EXPECT_EQ(got.http_proxy, c.want.http_proxy) << c.name;
    EXPECT_EQ(got.https_proxy, c.want.https_proxy) << c.name;
    EXPECT_EQ(got.no_proxy, c.want.no_proxy) << c.name;
  }
}

TEST(ProxySettingsTest, ChoosesProxyPerRequest) {
  const struct {
    const char* no_proxy;
    const char* scheme;
    const char* host;
    int port;
    bool proxied;
  } cases[] = {
      {"", "http", "example.com", 80, true},
      {"", "https", "example.com", 443, true},
      {"", "http", "localhost", 80, false},
      {"", "http", "LOCALHOST", 80, false},
      {"", "http", "127.0.0.1", 80, false},
      {"", "http", "127.9.9.9", 80, false},
      {"", "http", "::1", 80, false},
      {"", "http", "[::1]", 80, false},
      {"*", "http", "example.com", 80, false},
      {"example.com", "http", "example.com", 80, false},
      {"example.com", "http", "api.example.com", 80, false},
      {"example.com", "http", "badexample.com", 80, true},
      {".example.com", "http", "example.com", 80, true},
      {".example.com", "http", "api.example.com", 80, false},
      {"*.example.com", "http", "api.example.com", 80, false},
      {"EXAMPLE.com", "http", "Example.COM", 80, false},
      {" other.org , example.com ", "http", "example.com", 80, false},
      {"example.com:8080", "http", "example.com", 80, true},
      {"example.com:8080", "http", "example.com", 8080, false},
      {"10.0.0.0/8", "http", "10.1.2.3", 80, false},
      {"10.0.0.0/8", "http", "11.1.2.3", 80, true},
      {"10.1.2.3", "http", "10.1.2.3", 80, false},
      {"fd00::/8", "http", "fd12::1", 80, false},
      {"[fd00::1]:81", "http", "fd00::1", 81, false},
      {"example.com", "http", "10.1.2.3", 80, true},
  };
  for (const auto& c : cases) {
    // The two proxies have different addresses, so choosing by the wrong scheme would show up as a
    // mismatch.
    ProxySettings settings{"http://proxy:3128", "http://tls-proxy:3128", c.no_proxy};
    const std::string want = !c.proxied                        ? ""
                             : std::string(c.scheme) == "http" ? "http://proxy:3128"
                                                               : "http://tls-proxy:3128";
    EXPECT_EQ(settings.ProxyFor(c.scheme, c.host, c.port), want)
        << c.no_proxy << " " << c.scheme << "://" << c.host << ":" << c.port;
  }
  // Without an https proxy the request goes direct; the http proxy is no substitute.
  ProxySettings only_http{"http://proxy:3128", "", ""};
  EXPECT_EQ(only_http.ProxyFor("https", "example.com", 443), "");
}

}  // namespace
}  // namespace whk
