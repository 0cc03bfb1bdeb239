/*
 * Exposes three Python functions that turn embeddings or a built pipeline into an interactive HTML
 * page. visualize converts and validates its arguments, projects the corpus, and passes the result
 * to write_and_open. visualize_pipeline takes its points straight from the pipeline and uses the
 * same write_and_open path. Both read output, title and open_browser through read_options into
 * PageOptions; write_and_open renders and writes the page, resolves its path and may open a
 * browser. _map_page only renders the map page and returns its text; inside guarded, any failure
 * returns nullptr with a Python exception set.
 */
#include "bindings/viz.hpp"

#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/embedding_args.hpp"
#include "bindings/pipeline.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "projection/error.hpp"
#include "config/pipeline_config.hpp"
#include "viz/data.hpp"
#include "viz/map_data.hpp"
#include "viz/page.hpp"
#include "viz/page_file.hpp"

namespace korvane::py {
namespace {

// Defaults used when an argument is not passed; read_options overwrites only the fields whose
// argument was given.
struct PageOptions {
    std::string output = "sphere_viz.html";
    std::string title = std::string(viz::kDefaultTitle);
    bool open_browser = true;
};

// An argument pointer is null when it was not passed, and a title of None keeps the default title.
// Returns false when a converter fails, and that converter has already set the Python exception.
bool read_options(const char* function, PyObject* output, PyObject* title, PyObject* open_browser, PageOptions& out) {
    if (output && !to_path(output, function, "output", out.output)) return false;
    if (title && title != Py_None && !to_string(title, function, "title", out.title)) return false;
    if (open_browser && !to_bool(open_browser, function, "open_browser", out.open_browser)) return false;
    return true;
}

// webbrowser.open, looked up at call time so that a replaced `open` is the one used.
bool open_in_browser(const std::string& url) {
    // Ref::steal takes ownership of each new reference. Any null result returns false with the
    // Python exception left set, and write_and_open turns that into a nullptr return.
    Ref module = Ref::steal(PyImport_ImportModule("webbrowser"));
    if (!module) return false;
    Ref open = Ref::steal(PyObject_GetAttrString(module.get(), "open"));
    if (!open) return false;
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(url.data(), static_cast<Py_ssize_t>(url.size())));
    if (!text) return false;
    Ref result = Ref::steal(PyObject_CallOneArg(open.get(), text.get()));
    // The value returned by open is ignored; the call succeeds unless it raised.
    return static_cast<bool>(result);
}

// Render, write, resolve, open; the resolved path is the result.
PyObject* write_and_open(const viz::VizData& data, const PageOptions& options) {
    // A write failure becomes a ValueError before the path is resolved or a browser is opened. The
    // resolved path feeds both the file URL and the returned string.
    const std::string html = viz::render_html(viz::build_data_json(data), options.title);
    if (auto written = viz::write_page(options.output, html); !written) return raise_value_error(written.error());
    auto resolved = viz::resolve_path(options.output);
    if (!resolved) return raise_value_error(resolved.error());
    // A failed browser open fails the whole call, even though the page has already been written.
    if (options.open_browser && !open_in_browser(viz::file_url(resolved.value()))) return nullptr;
    return to_python(std::string_view(resolved.value()));
}

PyObject* visualize_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // The parameter order sets the positional order and the slots of a: 0 categories, 1
        // embeddings, 2 output, 3 labels, 4 title, 5 open_browser.
        static constexpr std::array<Param, 6> kParams{required("categories"), required("embeddings"),
                                                      optional("output"),     optional("labels"),
                                                      optional("title"),      optional("open_browser")};
        Args<6> a;
        if (!parse_args("visualize", kParams, args, nargs, kwnames, a)) return nullptr;
        std::vector<std::string> categories;
        if (!to_string_list(a[0], "visualize", "categories", categories)) return nullptr;
        EmbeddingMatrix matrix;
        // Finiteness is left to the loop below. That loop runs after the length and size checks
        // and names the first bad cell.
        if (!extract_embeddings_2d(a[1], "visualize", "embeddings", matrix, FiniteCheck::ByCaller)) return nullptr;
        std::vector<std::string> labels;
        // Labels are converted only when given; otherwise project_corpus receives an empty list.
        if (a.given(3) && !to_string_list(a[3], "visualize", "labels", labels)) return nullptr;
        PageOptions options;
        if (!read_options("visualize", a[2], a[4], a[5], options)) return nullptr;

        // Length mismatches are reported before the minimum-size and finiteness errors.
        if (!check_lengths(categories.size(), matrix)) return nullptr;
        // Fewer than 3 embedding rows are rejected before any projection is attempted.
        if (matrix.size() < 3) return raise_value_error("need at least 3 embeddings");
        // Rows are scanned in order, so a NaN at row 2, column 5 raises "embeddings[2][5] must be
        // finite (no NaN or Inf)" before later cells are checked.
        for (std::size_t i = 0; i < matrix.size(); ++i) {
            const auto row = matrix[i];
            for (std::size_t j = 0; j < row.size(); ++j)
                if (!std::isfinite(row[j]))
                    return raise_value_error("embeddings[" + std::to_string(i) + "][" + std::to_string(j) +
                                             "] must be finite (no NaN or Inf)");
        }
        // A projection error is raised as ValueError, prefixed "PCA fit failed: " and followed by
        // its display text.
        auto data = viz::project_corpus(categories, matrix.rows(), labels);
        if (!data) return raise_value_error("PCA fit failed: " + projection::display(data.error()));
        return write_and_open(data.value(), options);
    });
}

PyObject* visualize_pipeline_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 4> kParams{required("pipeline"), optional("output"), optional("title"),
                                                      optional("open_browser")};
        Args<4> a;
        if (!parse_args("visualize_pipeline", kParams, args, nargs, kwnames, a)) return nullptr;
        // as_pipeline returns null for an object that is not a Pipeline, and the TypeError then
        // names the object's actual type.
        const pipeline::KorvanePipeline* built = as_pipeline(a[0]);
        if (!built)
            return raise_type_error("visualize_pipeline() argument 'pipeline' must be Pipeline, not " +
                                    type_name(a[0]));
        PageOptions options;
        if (!read_options("visualize_pipeline", a[1], a[2], a[3], options)) return nullptr;
        // The points come from the already-built pipeline, so nothing is refitted here.
        return write_and_open(viz::pipeline_points(*built), options);
    });
}

// The standalone map page as text, for korvane.maps (which checks texts and metadata and writes
// the file): no browser, no file, so a notebook can show it inline.
PyObject* map_page_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // All three arguments are required; unlike the other functions, nothing has a default.
        static constexpr std::array<Param, 3> kParams{required("pipeline"), required("title"), required("extras_json")};
        Args<3> a;
        if (!parse_args("_map_page", kParams, args, nargs, kwnames, a)) return nullptr;
        const pipeline::KorvanePipeline* built = as_pipeline(a[0]);
        if (!built)
            return raise_type_error("_map_page() argument 'pipeline' must be Pipeline, not " + type_name(a[0]));
        std::string title;
        std::string extras;
        if (!to_string(a[1], "_map_page", "title", title)) return nullptr;
        if (!to_string(a[2], "_map_page", "extras_json", extras)) return nullptr;
        // The pipeline's configured projection kind is serialized by name into the map JSON,
        // together with the caller's extras_json text.
        const std::string_view kind = config::serialized_name(built->config().projection_kind);
        const std::string html =
            viz::render_template(viz::map_template(), viz::build_map_json(viz::pipeline_points(*built), kind, extras),
                                 title);
        return to_python(std::string_view(html));
    });
}

// The array has no sentinel entry because add_viz_functions walks it with a range-for. In CPython,
// a docstring that opens with a signature line followed by "--" and a blank line supplies
// __text_signature__.
PyMethodDef kFunctions[] = {
    {"visualize", as_method<visualize_fn>(), kFastcall,
     "visualize(categories, embeddings, output=\"sphere_viz.html\", labels=None, title=None, open_browser=True)\n"
     "--\n\n"
     "Generate an interactive 3D sphere visualization from embeddings.\n"
     "\n"
     "Fits a PCA projection, projects embeddings to 3D spherical coordinates,\n"
     "and writes a self-contained HTML file with a Three.js scene.\n"
     "\n"
     "Args:\n"
     "    categories: Category label for each embedding.\n"
     "    embeddings: List of embedding vectors (list[list[float]]).\n"
     "    output: Output HTML file path. Default \"sphere_viz.html\".\n"
     "    labels: Optional labels for each point (shown on hover).\n"
     "    title: Title shown in the visualization.\n"
     "    open_browser: Whether to open the result in a browser. Default True.\n"
     "\n"
     "Returns:\n"
     "    Absolute path of the generated HTML file."},
    {"visualize_pipeline", as_method<visualize_pipeline_fn>(), kFastcall,
     "visualize_pipeline(pipeline, output=\"sphere_viz.html\", title=None, open_browser=True)\n"
     "--\n\n"
     "Generate a visualization from an already-built Pipeline.\n"
     "\n"
     "Reuses the PCA projection fitted inside the pipeline, avoiding\n"
     "re-fitting. The pipeline's internal IDs (s-0000, s-0001, ...) are\n"
     "used as labels unless the pipeline items have associated text.\n"
     "\n"
     "Args:\n"
     "    pipeline: A built korvane.Pipeline instance.\n"
     "    output: Output HTML file path. Default \"sphere_viz.html\".\n"
     "    title: Title shown in the visualization.\n"
     "    open_browser: Whether to open the result in a browser. Default True.\n"
     "\n"
     "Returns:\n"
     "    Absolute path of the generated HTML file."},
    {"_map_page", as_method<map_page_fn>(), kFastcall,
     "_map_page(pipeline, title, extras_json)\n--\n\nThe standalone map page's HTML; use korvane.maps."},
};

}  // namespace

// Functions are added in table order. The first failure returns false, and functions already added
// are not removed.
bool add_viz_functions(PyObject* module) {
    for (PyMethodDef& def : kFunctions)
        if (!add_function(module, def)) return false;
    return true;
}

}  // namespace korvane::py
