// A failed property ends the run as a finding, with the reason on standard error.
#pragma once

#include <cstdio>
#include <cstdlib>

#define PF_CHECK(cond)                                                                 \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
