// The loader's arguments. It takes none to run; the few it knows only print
// and end the process, before anything is read or connected to. Called
// first thing in main.
#ifndef SURICATA_UTIL_COMMAND_LINE_H_
#define SURICATA_UTIL_COMMAND_LINE_H_

#include <span>
#include <string>
#include <string_view>

namespace quorvane {

// The loader's version, the one the build was made from, e.g. "0.1.0".
std::string_view LoaderVersion();

// What the arguments after the program name ask for.
struct CommandLineAnswer {
  std::string out;    // for standard output
  std::string err;    // for standard error
  int exit_code = 0;  // 0, or 64 (EX_USAGE) for arguments it does not know
};

// The answer to `args` (argv without argv[0]), which must not be empty:
// "--version"/"-V", "--help"/"-h", or anything else (a usage line).
CommandLineAnswer AnswerArguments(std::span<const char* const> args);

// Writes the answer to argv's arguments and returns its exit code. Only for
// argc > 1: without arguments the loader runs.
int AnswerCommandLine(int argc, const char* const* argv);

}  // namespace quorvane

#endif  // SURICATA_UTIL_COMMAND_LINE_H_
