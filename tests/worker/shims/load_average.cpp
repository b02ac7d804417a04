// SPDX-License-Identifier: MIT
// Preloaded into a test's worker: the machine's load average (all three
// figures) is TRAKO_LOAD_AVERAGE, whatever it is, for whatever reads it
// through getloadavg (OpenMP does, to size its teams when it may).
#include <stdlib.h>

extern "C" int getloadavg(double loadavg[], int nelem) {
  const char* text = getenv("TRAKO_LOAD_AVERAGE");
  const double load = text != nullptr ? atof(text) : 0.0;
  int i = 0;
  for (; i < nelem && i < 3; ++i) loadavg[i] = load;
  return i;
}
