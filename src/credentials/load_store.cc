#include "credentials/load_store.h"

#include "config/config_file.h"
#include "credentials/system_clock.h"

namespace morv {

Error loadStore(const std::string& configPath, const Logger* logger, std::unique_ptr<Store>* out) {
  Config config;
  if (Error err = readProcessorConfig(configPath, &config)) return err;
  return NewStore(std::move(config), std::make_shared<systemClock>(), logger, out);
}

}  // namespace morv
