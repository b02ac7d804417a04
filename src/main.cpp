// SPDX-License-Identifier: MIT
#include "lib/run.h"

int main(int argc, char** argv) { lib::run(argc, argv); }
