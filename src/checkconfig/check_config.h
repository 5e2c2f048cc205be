// check-config: cross-checks a processor configuration with a
// terminating-gateway export.
//
// CheckConfig builds the credential store as serving does, loads every
// credential once (failures are only logged: one WARN "credential_check"
// event with outcome "bindings_unusable"), then requires the export's
// credential-injection socket to be uds_path and its injected bindings to be
// exactly the configured ones. The store is closed before it returns. It
// prints nothing; the first failure is returned. Runs on the caller's thread.
#pragma once

#include <string>

#include "base/error.h"
#include "log/logger.h"

namespace morv::checkconfig {

base::Error CheckConfig(const std::string& config_path, const std::string& gateway_path,
                        const std::string& uds_path, const log::Logger& logger);

}  // namespace morv::checkconfig
