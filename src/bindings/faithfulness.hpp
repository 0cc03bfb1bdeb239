// Pipeline.faithfulness: how well a built layout keeps its corpus's input-space neighbourhoods.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include "pipeline/pipeline.hpp"

namespace korvane::py {

// faithfulness(embeddings, *, k=10) on `pipeline`, which a Pipeline method passes in.
PyObject* pipeline_faithfulness(const pipeline::KorvanePipeline& pipeline, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);

inline constexpr const char* kFaithfulnessDoc =
    "faithfulness($self, embeddings, *, k=10)\n--\n\n"
    "How faithfully the layout keeps the neighbourhoods of the embeddings it was built from.\n"
    "\n"
    "The exact k nearest neighbours by cosine of a deterministic sample of items (at most\n"
    "2,000) are compared with their k nearest on the sphere by angle.\n"
    "\n"
    "Returns:\n"
    "    A dict with `k`, `sample_size`, `neighbor_recall` (share of the input\n"
    "    neighbours kept), `trustworthiness` (Venna and Kaski), `label_agreement`\n"
    "    (share of the sphere's neighbours with the item's own category) and\n"
    "    `input_label_agreement` (the same share among the input neighbours).";

}  // namespace korvane::py
