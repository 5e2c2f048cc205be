#include "checkconfig/check_config.h"

#include <memory>

#include "checkconfig/binding_set.h"
#include "checkconfig/gateway_export.h"
#include "config/config_file.h"
#include "credentials/load_store.h"

namespace morv::checkconfig {
namespace {

// Closes the store on every way out of the check; a close failure changes
// nothing about the check's verdict.
struct StoreCloser {
  credentials::Store& store;
  ~StoreCloser() { store.Close(); }
};

}  // namespace

base::Error CheckConfig(const std::string& config_path, const std::string& gateway_path,
                        const std::string& uds_path, const log::Logger& logger) {
  if (!uds_path.starts_with('/')) return base::Error::New("processor uds path must be absolute");

  std::unique_ptr<credentials::Store> store;
  if (base::Error err = credentials::LoadStore(config_path, &logger, &store)) return err;
  const StoreCloser closer{*store};
  if (base::Error err = store->Reload()) {
    logger.Warn("credential_check", {{"outcome", "bindings_unusable"}, {"error", err.text()}});
  }

  GatewayExport gateway;
  if (base::Error err = ReadGatewayConfig(gateway_path, &gateway)) return err;
  // The socket is compared before the export is validated at all.
  if (!gateway.credential_injection || gateway.credential_injection->uds_path != uds_path) {
    return base::Error::New(
        "gateway credential injection UDS path does not match processor socket");
  }
  BindingSet gateway_bindings;
  if (base::Error err = GatewayBindingSet(gateway, &gateway_bindings)) return err;

  // The comparison uses a fresh reading of the configuration.
  config::Config cfg;
  if (base::Error err = config::ReadProcessorConfig(config_path, &cfg)) return err;
  return MatchBindingSets(gateway_bindings, ProcessorBindingSet(cfg));
}

}  // namespace morv::checkconfig
