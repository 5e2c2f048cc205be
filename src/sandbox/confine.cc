#include "sandbox/confine.h"

#include <sys/prctl.h>

#include <cerrno>

#include "base/oserror.h"
#include "sandbox/steps.h"

namespace morv::sandbox {

Report Confine(const Grants* grants) {
  Report report;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
    report.no_new_privs = true;
  } else {
    report.missing.push_back("no_new_privs: " + base::ErrnoText(errno));
  }
  if (grants != nullptr) report.landlock_abi = ApplyLandlock(*grants, &report.missing);
  report.seccomp_rules = ApplySeccomp(&report.missing);
  return report;
}

}  // namespace morv::sandbox
