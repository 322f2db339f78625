#pragma once

// Starting another program (a browser opener, the desktop's settings) that may outlive the request
// and this process.

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace glossweave {

// Starts `program` with `arguments` (argv[1] onwards) directly, never through a shell; a program
// name without a slash is looked up in PATH. The child inherits standard input, output and error and
// no other descriptor of this process, whatever a library left open without close-on-exec (a
// listening socket, a connection, a pipe would otherwise live on in the child and everything it
// starts). It is reaped in the background; this does not wait for it. Answers why it could not be
// started. `onExit`, when given, is called with the child's wait status once it has ended, on the
// thread that reaps it.
std::expected<void, std::string> spawnDetached(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               std::function<void(int waitStatus)> onExit = {});

}  // namespace glossweave
