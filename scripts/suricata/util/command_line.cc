/*
 * Answers a command line that carries arguments, with the version, the help text or a usage line.
 * AnswerArguments decides the texts and the exit code without doing any output, and
 * AnswerCommandLine writes them to the two standard streams and hands the code back to its caller.
 */
#include "util/command_line.h"

#include <unistd.h>

namespace quorvane {

namespace {

constexpr char kProgram[] = "quorvane-eve-loader";

constexpr char kAbout[] =
    "Follows the sensor's EVE log and stores each of its lines in the database\n"
    "quorvane on 127.0.0.1:3306, alerts also as counts per signature. It reads\n"
    "the database account from /var/www/html/quorvane/.env (DB_USERNAME and\n"
    "DB_PASSWORD; the process environment wins), then its settings (the EVE\n"
    "log's path, the batch size, the alert flush period) from the database, and\n"
    "then follows the EVE log until SIGINT or SIGTERM. It takes no options\n"
    "besides --help and --version, and writes its log lines to standard error.\n"
    "Documentation: /usr/share/doc/quorvane-eve-loader/README.md\n";

// write may take only part of the bytes, so the rest is offered again until none is left. Empty
// text makes no call at all.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // nothing to be done about an output that is gone
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view LoaderVersion() { return LOADER_VERSION; }

CommandLineAnswer AnswerArguments(std::span<const char* const> args) {
  CommandLineAnswer a;
  const std::string version_line =
      std::string(kProgram) + " " + std::string(LoaderVersion()) + "\n";
  // Only a lone argument is looked at. None, or two and more such as "--help --version", become
  // the empty text, which matches no option and so ends in the usage line.
  const std::string_view arg = args.size() == 1 ? args[0] : "";
  if (arg == "--version" || arg == "-V") {
    a.out = version_line;
  } else if (arg == "--help" || arg == "-h") {
    a.out = version_line + "\n" + kAbout;
  } else {
    a.err = std::string("usage: ") + kProgram + " [--help | --version]\n";
    a.exit_code = 64;
  }
  return a;
}

int AnswerCommandLine(int argc, const char* const* argv) {
  // Skips the program name in argv[0]. argc must be at least 1, since argc - 1 is converted to an
  // unsigned size.
  CommandLineAnswer a =
      AnswerArguments(std::span<const char* const>(argv + 1, static_cast<size_t>(argc - 1)));
  WriteAll(STDOUT_FILENO, a.out);
  WriteAll(STDERR_FILENO, a.err);
  return a.exit_code;
}

}  // namespace quorvane
