#include "credentials/load_store.h"

#include "config/config_file.h"
#include "credentials/system_clock.h"

namespace morv::credentials {

base::Error LoadStore(const std::string& config_path, const log::Logger* logger,
                      std::unique_ptr<Store>* out, AnswerFraming answer_framing) {
  config::Config config;
  if (base::Error err = config::ReadProcessorConfig(config_path, &config)) return err;
  return NewStore(std::move(config), std::make_shared<SystemClock>(), logger, out,
                  {.config_path = config_path, .answer_framing = std::move(answer_framing)});
}

}  // namespace morv::credentials
