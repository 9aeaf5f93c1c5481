// The program's entry point: everything happens in the shell.
#include "shell/shell.h"

int main(int argc, char** argv) { return shell::Main(argc, argv, shell::EmbeddedAssets()); }
