#pragma once
// What sets one agent apart from the others in start-up and in its broker session: one record
// per agent, filled in its main.cpp and read by the foundation.

#include <string_view>

// Keys of the device configuration that an agent decodes.
enum ConfigKeys : unsigned {
    keyAssetCode = 1u << 0,
    keyDeviceType = 1u << 1,
    keyMqttUrl = 1u << 2,
    keyProjectCode = 1u << 3,
    keyReboot = 1u << 4,
    keyRequestId = 1u << 5,
};

struct AgentProfile {
    std::string_view program;    // name in the usage text
    std::string_view logFile;    // file name in the log directory
    std::string_view archHelp;   // help text of -arch
    std::string_view configTag;  // tag of the configuration error lines, e.g. "[HEARTBEAT]"
    bool configErrorsFatal;      // abandon start-up when the configuration cannot be read or decoded
    unsigned configKeys;         // ConfigKeys decoded by this agent

    std::string_view connectLine;       // Info line on entering the self-hosted connect
    std::string_view mosqClientId;      // format with the asset code; "" lets the broker assign one
    std::string_view awsClientId;       // format with the asset code
    std::string_view connectErrorLine;  // Error line when the self-hosted connect fails
    std::string_view encodeErrorLine;   // Error line when a payload cannot be encoded
    std::string_view publishErrorLine;  // Error line when a publish fails
    bool awsChecksToLog;                // write the certificate check failures to the log, not standard error,
                                        // and go on after an unreadable CA file or leaf (see session.cpp)
    // Non-empty for the agents that take requests: with OVRA_MQTT_PERSISTENT=1 their session is
    // persistent under this client identifier (formatted with the asset code; "aws" keeps
    // awsClientId) and their request topics are subscribed at QoS 1.
    std::string_view persistentClientId = {};
};

inline constexpr std::string_view archHelpLinux = "Please input architecture type(amd? or arm?)";
inline constexpr std::string_view archHelpWin = "Please input architecture type(amd? or arm? or win?)";
inline constexpr std::string_view mqttHelp = "Please input mqtt type(mosq? or aws? or exmq?)";
