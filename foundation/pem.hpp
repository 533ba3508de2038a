#pragma once
// Checks of downloaded keys and certificates before they are installed: a file the MQTT agents
// cannot load cuts the device off at their next start.

#include <string_view>

#include "error.hpp"

namespace pem {

// The text holds at least one certificate (PEM) and every certificate in it parses.
Error checkCertificates(std::string_view text);

// keyText holds a private key (PEM, not encrypted), certText a certificate (PEM, the first one
// being the device's own), and the key belongs to that certificate.
Error checkKeyPair(std::string_view keyText, std::string_view certText);

}  // namespace pem
