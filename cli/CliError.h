#pragma once

#include <stdexcept>
#include <string>

namespace halvorn::cli
{
/** Exit statuses of the `halvorn` program. */
enum ExitCode : int
{
    exitOk = 0,
    exitFailure = 1, // input, output, plug-in or model could not be used
    exitUsage = 2,   // the command line itself is wrong (unknown command, option, parameter or value)
};

/** A failure reported as one line on standard error, then the program exits with `code`. */
struct CliError : std::runtime_error
{
    CliError (int exitCode, const std::string& message) : std::runtime_error (message), code (exitCode) {}
    int code;
};

inline CliError usageError (const std::string& message) { return CliError (exitUsage, message); }
inline CliError failure (const std::string& message) { return CliError (exitFailure, message); }
} // namespace halvorn::cli
