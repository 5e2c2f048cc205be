// The registered methods of a Server, looked up by the request's :path.
// Filled before serving, read-only while serving (any thread).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/string_hash.h"
#include "transport/call.h"

namespace morv::transport {

struct Method {
  std::string name;  // "/package.Service/Method"
  HandlerFactory factory;
};

struct MethodTable {
  std::unordered_map<std::string, Method, base::StringHash, std::equal_to<>> methods;
  std::unordered_set<std::string, base::StringHash, std::equal_to<>> services;

  void Add(std::string full_method, HandlerFactory factory);
  // The method, or null with the UNIMPLEMENTED status a gRPC server gives.
  const Method* Find(std::string_view path, Status* unknown) const;
};

}  // namespace morv::transport
