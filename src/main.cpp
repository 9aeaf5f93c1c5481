// The program's entry point: everything happens in the shell.
#include "base/process.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  base::PrepareProcess();
  return shell::Main(argc, argv, shell::EmbeddedAssets());
}
