// StringHash: the hash for string-keyed unordered containers that are looked
// up by std::string_view without building a std::string (declare them with
// std::equal_to<> as the key comparison).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace morv::base {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace morv::base
