// The loader's arguments: --version and --help print and end, anything else
// is a usage error; none of them reads the credentials file or connects.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

// Runs the loader binary as a child process with a given argument list and checks its exit status,
// standard output and standard error together. Each run sends both streams to files in the test's
// folder, waits for the child to end, then reads the files back into one result that the test
// compares. Runs go one after another, as they share the same two file names.
extern char** environ;

namespace e2e {
namespace {

struct Answer {
  // Stays -1 when the spawn fails, which matches no status the test expects.
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class CommandLineTest : public LoaderTest {
 protected:
  Answer RunLoader(std::vector<std::string> args) {
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC matters because later runs reuse these files: a shorter output would otherwise keep
    // the tail of a longer one.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv = {const_cast<char*>(LOADER_BINARY)};
    // The pointers lead into `args`, which must stay unchanged until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Answer r;
    pid_t pid;
    if (posix_spawn(&pid, LOADER_BINARY, &fa, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "spawn failed";
      return r;
    }
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by a signal maps above 128, so SIGSEGV (11) gives 139 and cannot pass for 0 or 64.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }
};

TEST_F(CommandLineTest, ArgumentsPrintAndStartNothing) {
  const std::regex version(R"(quorvane-eve-loader \d+\.\d+\.\d+\n)");
  for (const char* flag : {"--version", "-V"}) {
    Answer r = RunLoader({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_TRUE(std::regex_match(r.out, version)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  for (const char* flag : {"--help", "-h"}) {
    Answer r = RunLoader({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_NE(r.out.find("/var/www/html/quorvane/.env"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/usr/share/doc/quorvane-eve-loader/README.md"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  // A valid flag is refused too when a second one follows it, and an empty argument still counts
  // as an argument.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, {"-v"}, {"--version", "--help"}, {""}}) {
    Answer r = RunLoader(args);
    EXPECT_EQ(r.status, 64) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: quorvane-eve-loader [--help | --version]\n");
  }
  // A loader that had started would have registered its source.
  EXPECT_EQ(admin_->Count("suricata_json"), 0);
}

}  // namespace
}  // namespace e2e
