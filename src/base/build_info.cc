#include "base/build_info.h"

#include "build_revision.h"

namespace morv::base {

std::string_view BuildVersion() { return MORV_VERSION; }
std::string_view BuildRevision() { return MORV_REVISION; }

std::string VersionLine() {
  return "morv-auth-processor " + std::string(BuildVersion()) + " (" +
         std::string(BuildRevision()) + ")";
}

}  // namespace morv::base
