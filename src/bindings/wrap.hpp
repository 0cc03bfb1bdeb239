// Every conversion of a core record into its Python object.
#pragma once

#include "bindings/category_results.hpp"
#include "bindings/core_types.hpp"
#include "bindings/navigator.hpp"
#include "bindings/pyutil/ref.hpp"
#include "bindings/query_results.hpp"
