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
struct storeCloser {
  Store& store;
  ~storeCloser() { store.Close(); }
};

}  // namespace

Error checkConfig(const std::string& configPath, const std::string& gatewayPath,
                  const std::string& udsPath, const Logger& logger) {
  if (!udsPath.starts_with('/')) return Error::New("processor uds path must be absolute");

  std::unique_ptr<Store> store;
  if (Error err = loadStore(configPath, &logger, &store)) return err;
  const storeCloser closer{*store};
  if (Error err = store->Reload()) {
    logger.Warn("credential_check", {{"outcome", "bindings_unusable"}, {"error", err.text()}});
  }

  gatewayExport gateway;
  if (Error err = readGatewayConfig(gatewayPath, &gateway)) return err;
  // The socket is compared before the export is validated at all.
  if (!gateway.CredentialInjection || gateway.CredentialInjection->UDSPath != udsPath) {
    return Error::New("gateway credential injection UDS path does not match processor socket");
  }
  bindingSet gatewayBindings;
  if (Error err = gatewayBindingSet(gateway, &gatewayBindings)) return err;

  // The comparison uses a fresh reading of the configuration.
  Config cfg;
  if (Error err = readProcessorConfig(configPath, &cfg)) return err;
  return matchBindingSets(gatewayBindings, processorBindingSet(cfg));
}

}  // namespace morv::checkconfig
