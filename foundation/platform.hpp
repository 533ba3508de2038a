#pragma once
// The platform an agent serves, taken once at start from its -arch option and passed down:
// every Windows branch asks this record, so that the option's text is read in one place.

#include <string>
#include <string_view>

enum class Platform { Linux, Windows };

// The -arch option as given ("arm", "amd64", "win") and the platform it names: Windows for
// exactly "win" (not "WIN" or "windows"), Linux for any other text, the empty one included.
struct Arch {
    std::string name;
    Platform platform = Platform::Linux;

    Arch() = default;
    Arch(std::string_view text);
    Arch(const char* text) : Arch(std::string_view(text)) {}
    Arch(const std::string& text) : Arch(std::string_view(text)) {}

    bool windows() const { return platform == Platform::Windows; }
};
