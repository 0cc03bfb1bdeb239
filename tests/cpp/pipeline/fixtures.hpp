// Configurations shared by the pipeline tests.
#pragma once

#include "config/pipeline_config.hpp"

namespace korvane::pipeline::testing {

// The default configuration with a small spatial index, so small corpora build quickly.
inline config::PipelineConfig fast_config() {
    config::PipelineConfig c;
    c.spatial = {2000, 1000, 2000};
    return c;
}

}  // namespace korvane::pipeline::testing
