// What to say of a column that a file lacks, so that the user can tell why.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quenlay {

// 'no column "NAME"', then a hint: that the file looks tab- or
// semicolon-separated when its header holds no comma; otherwise the names
// that it has (the first few) and the nearest one, when one is close.
std::string missing_column(std::string_view name, std::span<const std::string_view> names);

}  // namespace quenlay
