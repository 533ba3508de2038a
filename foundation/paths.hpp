#pragma once
// Where things live on the device, and the settings read from the environment.

#include <string>
#include <string_view>

#include "platform.hpp"

// The device's root directory: "C:/ovra" on Windows, else "/etc/ovra"; OVRA_ROOT replaces either.
std::string rootPath(const Arch& arch);
// The application root: "C:/ovra/app" or "/usr/local/ovra/app"; OVRA_APP_DIR replaces either.
std::string appPath(const Arch& arch);
// The inspector directory: "C:/ovra/inspector" or "/etc/ovra/inspector"; OVRA_INSPECTOR_DIR replaces either.
std::string inspectorPath(const Arch& arch);

std::string configPath(std::string_view root);
std::string logPath(std::string_view root, std::string_view logFileName);

struct CertPaths {
    std::string rootCa;       // "%s/cert/AmazonRootCA1.pem"
    std::string privateKey;   // "%s/cert/%s-private.pem"
    std::string certificate;  // "%s/cert/%s-certificate.pem"
};
CertPaths certPaths(std::string_view root, std::string_view projectCode);

// Whether text names exactly one entry of a directory: not empty, not "." or "..", and without
// "/", "\" or NUL, so that no name taken from a command can leave the directory it is put in.
bool isPlainName(std::string_view text);

// An environment variable, or "" when unset.
std::string setting(const char* name);

inline constexpr const char* settingMqttUser = "OVRA_MQTT_USER";
inline constexpr const char* settingMqttPassword = "OVRA_MQTT_PASSWORD";
inline constexpr const char* settingAwsEndpoint = "OVRA_AWS_ENDPOINT";
inline constexpr const char* settingApiUrl = "OVRA_API_URL";
inline constexpr const char* settingRequestMaxKib = "OVRA_REQUEST_MAX_KIB";
inline constexpr const char* settingMqttResolveTimeout = "OVRA_MQTT_RESOLVE_TIMEOUT";
inline constexpr const char* settingMqttPersistent = "OVRA_MQTT_PERSISTENT";
inline constexpr const char* settingMqttMaxPayloadKib = "OVRA_MQTT_MAX_PAYLOAD_KIB";
