// Attribute tables of TensorDiff and TensorDelta. Both classes exist before
// their attributes do; until the accessors are written the tables are empty.
#include "python/classes.hpp"

namespace weftpatch::py {

PyGetSetDef tensor_diff_getset[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef tensor_delta_getset[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace weftpatch::py
