#include "options.hpp"

#include <algorithm>

#include <fmt/format.h>

std::string_view buildVersion() {
    return EDGE_VERSION;
}

namespace {

// "edge-pulse 1.0.0" also when the program was started by a path.
std::string versionLine(std::string_view program) {
    if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
    return fmt::format("{} {}\n", program, buildVersion());
}

}  // namespace

std::string usageText(std::string_view program, std::initializer_list<OptionSpec> specs) {
    std::vector<const OptionSpec*> sorted;
    for (const OptionSpec& s : specs) sorted.push_back(&s);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
    std::string text = fmt::format("Usage of {}:\n", program);
    for (const OptionSpec* s : sorted) {
        text += fmt::format("  -{} string\n    \t{}", s->name, s->help);
        if (!s->value->empty()) text += fmt::format(" (default \"{}\")", *s->value);
        text += '\n';
    }
    return text;
}

OptionsResult parseOptions(std::string_view program, const std::vector<std::string>& args,
                           std::initializer_list<OptionSpec> specs) {
    const std::string usage = usageText(program, specs);
    auto bad = [&](const std::string& line) { return OptionsResult{OptionsOutcome::Bad, line + "\n" + usage}; };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument ends the options
        std::string_view name = arg.substr(1);
        if (name[0] == '-') {
            name.remove_prefix(1);
            if (name.empty()) break;  // "--"
        }
        if (name.empty() || name[0] == '-' || name[0] == '=') return bad(fmt::format("bad flag syntax: {}", arg));

        std::string_view value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
        if (spec == specs.end()) {
            if (name == "h" || name == "help") return OptionsResult{OptionsOutcome::Help, usage};
            if (name == "version") return OptionsResult{OptionsOutcome::Version, versionLine(program)};
            return bad(fmt::format("flag provided but not defined: -{}", name));
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return bad(fmt::format("flag needs an argument: -{}", name));
            value = args[++i];
        }
        *spec->value = std::string(value);
    }
    return {};
}
