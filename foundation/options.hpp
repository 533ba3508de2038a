#pragma once
// Single-dash command-line options in the manner of Go's flag package: -name value,
// -name=value, --name value; -h and -help ask for the usage text, -version for the program's name
// and version; parsing stops at the first argument that is not an option, or after "--".

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct OptionSpec {
    std::string_view name;
    std::string_view help;
    std::string* value;  // holds the default on entry
};

enum class OptionsOutcome { Ok, Help, Version, Bad };

struct OptionsResult {
    OptionsOutcome outcome = OptionsOutcome::Ok;
    // Help and Bad: what goes to standard error (error line, then usage); Version: the line for
    // standard output.
    std::string message;
};

OptionsResult parseOptions(std::string_view program, const std::vector<std::string>& args,
                           std::initializer_list<OptionSpec> specs);

// The version the programs were built as, e.g. "1.0.0".
std::string_view buildVersion();

// "Usage of PROGRAM:" and each option, sorted by name, with its help text.
std::string usageText(std::string_view program, std::initializer_list<OptionSpec> specs);
