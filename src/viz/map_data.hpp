// The data object of the standalone map page. Positions and category numbers travel as base64
// little-endian arrays and names as string tables, so that a million points stay near 30 bytes
// each (the sphere page's JSON objects take about 190).
#pragma once

#include <string>
#include <string_view>

#include "viz/data.hpp"

namespace korvane::viz {

// {"kind":…,"quality":…,"count":n,"xyz":base64 float32 x,y,z per point,"category_bytes":2 or 4,
//  "category":base64 uint16/uint32 index into "categories","categories":[sorted names],
//  "labels":[one per point],"extras":extras_json}
// `kind` names the layout whose quality figure `data.evr` is. `extras_json` is a JSON value the
// caller wrote (texts, metadata columns); it and every string are made safe for a <script>.
std::string build_map_json(const VizData& data, std::string_view kind, std::string_view extras_json);

}  // namespace korvane::viz
