#include "platform.hpp"

Arch::Arch(std::string_view text) : name(text), platform(text == "win" ? Platform::Windows : Platform::Linux) {}
