// Private mount namespaces for a child process, so a test can give the program a file system
// view of its own (a tiny disk, its own resolver configuration) without touching the machine's.
#pragma once

#include <string>

namespace pf::test {

// Whether a child may make a private mount namespace and mount in it (root with the capability
// to mount); otherwise `why` tells what failed. Tried once, in a child process.
bool privateMountsAllowed(std::string& why);

// The calls below are meant for a forked child before exec: they make system calls only.

// Moves the calling process into a mount namespace of its own whose mounts do not propagate
// back.
bool enterPrivateMounts();

// Mounts `file` over `target`, which must exist.
bool bindFile(const char* file, const char* target);

// Mounts an empty tmpfs of `bytes` (at least one page) on the directory `dir`.
bool mountTmpfs(const char* dir, unsigned long bytes);

}  // namespace pf::test
