/*
 * Reads optional counts into caller-held defaults and turns the pipeline's query-bounds refusal
 * into a Python ValueError.
 */
#include "bindings/query_args.hpp"

#include <cstdint>

#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"

namespace korvane::py {

bool read_count(PyObject* object, const char* function, const char* arg, std::size_t& out) {
    if (!object) return true;  // absent: keep the default
    std::uint64_t value = 0;
    if (!to_u64(object, function, arg, value)) return false;
    out = static_cast<std::size_t>(value);
    return true;
}

bool check_bounds(const char* function, const pipeline::PipelineQuery& request, std::size_t items) {
    auto bad = pipeline::check_query_bounds(request, items);
    if (!bad) return true;
    // The raised message is the function name, then "() ", then the pipeline's own reason text.
    raise_value_error(std::string(function) + "() " + *bad);
    return false;
}

}  // namespace korvane::py
