// The store as the serve command and the configuration check create it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "credentials/store.h"
#include "log/logger.h"

namespace morv::credentials {

// Reads the configuration file (ReadProcessorConfig: "open config: <error>",
// "parse config: <error>") and creates a store on it with a system clock anchored
// now; NewStore's error is returned unchanged. The root is opened and checked
// but no credential is read. The store's Run re-reads the same file when it
// reloads the configuration. logger may be null (the process default logger)
// or must outlive the store. answer_framing frames the answers the store
// serves (StoreOptions::answer_framing).
base::Error LoadStore(const std::string& config_path, const log::Logger* logger,
                      std::unique_ptr<Store>* out, AnswerFraming answer_framing = nullptr);

}  // namespace morv::credentials
