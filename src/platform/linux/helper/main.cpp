// glossweave-accessibility: the accessibility helper the program starts (see accessibility_helper.h).
// Usage: glossweave-accessibility <socket descriptor> <program's process id> [<program's version>]
// (a program too old to speak of versions names none).

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/linux/accessibility_helper.h"

namespace {

bool parse(const char* text, long& value) {
  const char* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, value);
  return error == std::errc() && stop == end;
}

}  // namespace

int main(int argc, char** argv) {
  long fd = -1;
  long parent = -1;
  long version = -1;
  if ((argc != 3 && argc != 4) || !parse(argv[1], fd) || !parse(argv[2], parent) || fd < 0 ||
      (argc == 4 && (!parse(argv[3], version) || version < 0))) {
    std::fputs("glossweave-accessibility is started by Glossweave, not by hand\n", stderr);
    return 2;
  }
  // Ends with the program, also when the program is killed; a program gone before this line is
  // caught by the check after it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(parent)) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  // Ctrl+C in the program's terminal reaches its whole process group: ending the program is the
  // program's to do, and this helper ends when the program closes its end.
  std::signal(SIGINT, SIG_IGN);
  std::optional<std::uint32_t> programVersion;
  if (argc == 4) programVersion = static_cast<std::uint32_t>(version);
  glossweave::linux_desktop::runAccessibilityHelper(static_cast<int>(fd), programVersion);
}
