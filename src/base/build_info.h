// The version of this build and the git commit it was built from.
// Constant for the life of the process; any thread.
#pragma once

#include <string>
#include <string_view>

namespace morv::base {

// The release version ("0.1.0").
std::string_view BuildVersion();
// The full commit hash, or "unknown" for a build outside git.
std::string_view BuildRevision();
// "morv-auth-processor VERSION (REVISION)", as -version prints it.
std::string VersionLine();

}  // namespace morv::base
