// One reader per input format (throw InputError or IoError).
#pragma once

#include <string>
#include <vector>

#include "model.h"

namespace nvx {

Model read_fre(const std::string &path);
Model read_aster(const std::string &path);
Thermal read_thf(const std::string &path, const Model &model,
                 std::vector<std::string> &warnings);

}  // namespace nvx
