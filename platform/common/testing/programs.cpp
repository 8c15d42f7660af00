/*
 * Runs test programs as child processes. Command builds the argument and environment vectors
 * before any fork or spawn, taking the environment from EnvironmentWith's edited copy of environ.
 * RunProgram forks and sends the child's output to two files in a folder. It can optionally switch
 * the child to uid and gid 65534, then waits and reads both files back. StartProgram spawns the
 * child with its standard output on a pipe and returns the read end as a FILE*. ReadLine and
 * WaitStatus hold a Clock::IdleScope while they block.
 */
#include "ryx/testing/programs.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ryx/clock.h"

extern char** environ;

namespace ryx::testing {
namespace {

// The pointers point into each string's own buffer, so they stay valid only while `strings` is
// alive and unchanged. The trailing nullptr ends the vector, as execve and posix_spawn require.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// A program's argument and environment vectors, made before the fork or spawn.
struct Command {
  // words and vars are declared before argv and envp, so they are filled first. Copying is deleted
  // because a copy's argv and envp would still point into the source's strings.
  Command(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env)
      : words{program}, vars(EnvironmentWith(env)) {
    words.insert(words.end(), args.begin(), args.end());
    argv = Pointers(words);
    envp = Pointers(vars);
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::vector<std::string> words, vars;
  std::vector<char*> argv, envp;
};

// A normal exit keeps its code, so exit(3) gives 3. A program killed by SIGKILL (9) gives 109.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status); }

}  // namespace

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('='));
    // Every entry with that name is removed first, so "FOO=1" replaces any FOO and a bare "FOO"
    // only removes it.
    std::erase_if(vars, [&](const std::string& v) { return v.rfind(name + "=", 0) == 0; });
    if (change.find('=') != std::string::npos) vars.push_back(change);
  }
  return vars;
}

Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
               const std::vector<std::string>& env, bool as_nobody) {
  Ran ran;
  const std::string out = folder + "/stdout", err = folder + "/stderr";
  Command command(program, args, env);
  // Made before the fork: the child only changes user and runs the program.
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    return ran;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // setgroups and setgid must come before setuid, since an unprivileged process can no longer
    // change its groups. Exit 126 marks a failed user switch and 127 a failed execve.
    if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    execve(program.c_str(), command.argv.data(), command.envp.data());
    _exit(127);
  }
  // The parent's copies are closed whether or not the fork succeeded.
  close(out_fd);
  close(err_fd);
  if (pid < 0) return ran;
  const int status = WaitStatus(pid);
  ran.code = status == -1 ? -1 : ExitCode(status);
  ran.out = Slurp(out);
  ran.err = Slurp(err);
  return ran;
}

Started StartProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  Started started;
  int out[2];
  // Both ends are close-on-exec, so the spawned program keeps only the dup2 copy on descriptor 1.
  if (pipe2(out, O_CLOEXEC) != 0) return started;
  Command command(program, args, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, command.argv.data(), command.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or reads would never see EOF after the child exits.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return started;
  }
  started.pid = pid;
  started.out = fdopen(out[0], "r");
  return started;
}

bool ReadLine(FILE* out, std::string* line) {
  line->clear();
  ryx::Clock::IdleScope idle;
  // Reads one byte at a time up to and including the newline. At EOF a partial last line is still
  // returned.
  for (int c; (c = fgetc(out)) != EOF;) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !line->empty();
}

int WaitStatus(pid_t pid) {
  int status = 0;
  ryx::Clock::IdleScope idle;
  // Any waitpid failure, such as no such child, gives -1.
  return waitpid(pid, &status, 0) == pid ? status : -1;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ryx::testing
