// The command line of tesselon-publish: its help texts and the reading of its arguments.
// Usage errors are thrown as Usage and turned into exit status 2 by main.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace publish_cli {

struct Usage {
    std::string message;
};

struct Arguments {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;  // also "help", and "show-version" for a bare --version
};

// Reads argv; throws Usage for an unknown option, a missing value or one given twice.
Arguments parse(int argc, char** argv);
// A whole number of at most `max`, for the option `name`; throws Usage otherwise.
std::uint64_t parseNumber(const std::string& name, const std::string& text, std::uint64_t max);
// The value of a required option (throws Usage when absent or empty), or of an optional one.
std::string required(const Arguments& args, const std::string& name);
std::string optional(const Arguments& args, const std::string& name, const std::string& fallback = {});
// Throws Usage when the command has an option outside the common ones and `allowed`, or
// more than `positional` arguments (`what` names what it takes).
void allowOnly(const Arguments& args, std::initializer_list<const char*> allowed, std::size_t positional,
               const char* what);

void printHelp();
// False when `name` is not a command.
bool printCommandHelp(const std::string& name);
void printVersion();

}  // namespace publish_cli
