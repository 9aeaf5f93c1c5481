// The application shell: the program's entry point. It opens the library, watches volumes, binds
// the application's operations to the loopback bridge and shows them in a window (GTK 3 with
// WebKitGTK) or, in serve mode, to a browser on the same machine.
#pragma once

#include <span>
#include <string_view>

namespace shell {

// One embedded file of the front end.
struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
  std::string_view content;
};

// The front end built into the program (defined by the build, from the built files).
std::span<const Asset> EmbeddedAssets();

// Runs the program with its command line and returns the process's exit status.
//   quorvel                          the window when a display can be opened, else serve mode on a
//                                    free loopback port
//   quorvel --serve 127.0.0.1:PORT   serve mode (PORT 0 for a free one) until SIGINT or SIGTERM
// Serve mode prints one line "Quorvel is serving http://127.0.0.1:PORT/#<token>" on standard output.
// A fatal start-up error ends the process with status 1 after its dialog.
int Main(int argc, char** argv, std::span<const Asset> assets);

}  // namespace shell
