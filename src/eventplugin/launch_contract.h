// The launch contract's pieces that both sides share and that are pure text: the plugin's name,
// the cookie, the environment variables, the version negotiation and the handshake line
// (written by the plugin, read by the host). This is their one home.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "eventplugin/event_plugin.h"

namespace whk {

// The name under which the event operations are dispensed.
inline constexpr std::string_view kEventPluginName = "eventos";
// The environment variable that carries the cookie, and the value this build agrees on with
// its host (the build setting WEBHOOKS_COOKIE).
inline constexpr std::string_view kCookieKey = "EVENT_PLUGIN";
std::string_view CookieValue();
// The launch contract's other environment variables.
inline constexpr const char* kEnvProtocolVersions = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr const char* kEnvClientCert = "PLUGIN_CLIENT_CERT";
inline constexpr const char* kEnvTempDir = "TMPDIR";

// What the entry hands to the plugin server about the launch contract.
struct HandshakeSettings {
  unsigned protocol_version = 0;  // the application protocol version this plugin serves
  std::string cookie_key;         // environment variable the host sets
  std::string cookie_value;       // the value it must hold
};

// Plugins served on every host connection, by name.
using PluginSet = std::map<std::string, std::shared_ptr<EventPlugin>>;

// Written to standard error when the cookie does not match.
inline constexpr std::string_view kNotLaunchedByHostText =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr std::string_view kNetworkUnix = "unix";
inline constexpr std::string_view kTransportNetRpc = "netrpc";

// True when `actual` (null: the variable is unset, which counts as empty) equals `expected` in
// every byte and in length.
bool CookieMatches(const char* actual, std::string_view expected);

// The outcome of reading the host's accepted versions.
struct VersionChoice {
  unsigned version = 0;
  // One "server sent invalid plugin version %q" text per piece that is not a decimal integer.
  std::vector<std::string> warnings;
};

// Chooses the application protocol version: the highest served version the host lists, else
// the lowest served one. `host_versions` is PLUGIN_PROTOCOL_VERSIONS (null or empty: no list).
VersionChoice NegotiateVersion(const char* host_versions, const std::vector<unsigned>& served);

// The six fields of the handshake line.
struct HandshakeLine {
  int core_version = kCoreProtocolVersion;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string server_cert;  // base64 without padding; empty without automatic TLS

  bool operator==(const HandshakeLine&) const = default;
};

// "1|2|unix|/tmp/plugin1840675312|netrpc|\n"
std::string FormatHandshakeLine(const HandshakeLine& line);
// Reads a line as FormatHandshakeLine writes it (the line feed is optional).
Result<HandshakeLine> ParseHandshakeLine(std::string_view text);

// The 4-byte little-endian broker id at the head of every broker stream, and back.
std::string EncodeBrokerId(uint32_t id);
uint32_t DecodeBrokerId(const char bytes[4]);

}  // namespace whk
