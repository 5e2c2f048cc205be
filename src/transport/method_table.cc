/*
 * Registers handlers under their full "/service/method" path and finds them again by exact match.
 * The set of services matters only when a lookup fails, where it tells an unknown service from an
 * unknown method.
 */
#include "transport/method_table.h"

#include "base/quote.h"

namespace morv::transport {

namespace {

// "/service/method" split at the last slash; false when malformed.
bool SplitPath(std::string_view path, std::string_view* service, std::string_view* method) {
  if (path.size() < 2 || path[0] != '/') return false;
  size_t slash = path.rfind('/');
  // "/pkg.Svc/Get" splits at index 8 into "pkg.Svc" and "Get"; "/Get" has only its leading slash,
  // so it is malformed.
  if (slash == 0) return false;
  *service = path.substr(1, slash - 1);
  *method = path.substr(slash + 1);
  return true;
}

}  // namespace

void MethodTable::Add(std::string full_method, HandlerFactory factory) {
  std::string_view service, method;
  // The views point into full_method, so the service is stored before that string is moved from
  // below.
  if (SplitPath(full_method, &service, &method)) services.emplace(service);
  std::string key = full_method;
  // Registering a name again replaces its earlier factory.
  methods.insert_or_assign(std::move(key), Method{std::move(full_method), std::move(factory)});
}

const Method* MethodTable::Find(std::string_view path, Status* unknown) const {
  if (auto it = methods.find(path); it != methods.end()) return &it->second;
  std::string_view service, method;
  if (!SplitPath(path, &service, &method)) {
    *unknown = {StatusCode::kUnimplemented, "malformed method name: " + base::Quote(path)};
  } else if (services.find(service) == services.end()) {
    *unknown = {StatusCode::kUnimplemented, "unknown service " + std::string(service)};
  } else {
    *unknown = {StatusCode::kUnimplemented,
                "unknown method " + std::string(method) + " for service " + std::string(service)};
  }
  return nullptr;
}

}  // namespace morv::transport
