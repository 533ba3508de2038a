#pragma once
// Single-dash command-line options in the manner of Go's flag package: -name value,
// -name=value, --name value; -h and -help ask for the usage text; parsing stops at the first
// argument that is not an option, or after "--".

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct OptionSpec {
    std::string_view name;
    std::string_view help;
    std::string* value;  // holds the default on entry
};

enum class OptionsOutcome { Ok, Help, Bad };

struct OptionsResult {
    OptionsOutcome outcome = OptionsOutcome::Ok;
    std::string message;  // for Help and Bad: what goes to standard error (error line, then usage)
};

OptionsResult parseOptions(std::string_view program, const std::vector<std::string>& args,
                           std::initializer_list<OptionSpec> specs);

// "Usage of PROGRAM:" and each option, sorted by name, with its help text.
std::string usageText(std::string_view program, std::initializer_list<OptionSpec> specs);
