#pragma once

#include <string>
#include <vector>

// The subcommands of `halvorn`. Each takes the arguments after its name, writes its report
// to standard output and returns the exit status; failures throw CliError.
namespace halvorn::cli
{
using Arguments = std::vector<std::string>;

int renderCommand (const Arguments& args);
int profilesCommand (const Arguments& args);
int inspectCommand (const Arguments& args);
int benchCommand (const Arguments& args);

/** Loads a model file with the runtime and checks it is mono-in/mono-out, as a pedal needs;
    CliError with the runtime's own message otherwise. */
void checkPedalModelFile (const std::string& path);

/** Parses a whole decimal integer in [minValue, maxValue]; throws a usage error naming `what`. */
int parseIntOption (const std::string& text, const std::string& what, int minValue, int maxValue);
/** Parses a finite decimal number; false when the whole text is not one. */
bool parseNumber (const std::string& text, double& value);
} // namespace halvorn::cli
