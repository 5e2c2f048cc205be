// The two confinement steps behind Confine, each on its own: what it put in
// force, or why not.
#pragma once

#include <cstddef>
#include <string>

#include "sandbox/confine.h"

namespace morv::sandbox {

// The Landlock ABI now in force for the calling thread (0: none); *missing
// says what was not applied and why.
int ApplyLandlock(const Grants& grants, std::vector<std::string>* missing);

// The number of calls now refused (0: no filter); *missing says why not.
size_t ApplySeccomp(std::vector<std::string>* missing);

}  // namespace morv::sandbox
