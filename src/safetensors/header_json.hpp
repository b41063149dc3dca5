// Internal pieces of the checkpoint parser.
#pragma once

#include <string_view>
#include <vector>

#include "safetensors/checkpoint.hpp"

namespace weftpatch {

// Walks the header object into `entries` (name, element type, shape and the
// two data offsets; `data` left empty). Names are decoded into
// `decoded_names`, which must not change afterwards since the entries view
// it. False for anything that is not the header's JSON form.
bool parse_header_json(std::string_view header, std::vector<ParsedCheckpoint::Entry>& entries,
                       std::vector<char>& decoded_names);

}  // namespace weftpatch
