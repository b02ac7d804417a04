// SPDX-License-Identifier: MIT
#include "lib/run.h"
#include "shell/shell.h"

// Hands the arguments and the shell's entry to the core's start-up.
int main(int argc, char** argv) { lib::run(argc, argv, shell::run); }
