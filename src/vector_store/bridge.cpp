/*
 * Connects a vector store to a pipeline. load pages records out of the store, takes each record's
 * category from its metadata, rejects unusable vectors and flattens the rest into one row-major
 * buffer. build_pipeline and build_pipeline_with_config fit a pipeline on that data, and install
 * swaps it into state_ only if every record lands at a finite position. The other methods need an
 * installed state and otherwise return PipelineNotBuilt. sync_projections writes each record's
 * spherical position back as payload, query translates ids between store and pipeline in both
 * directions, and hybrid_search re-ranks a store recall by exact cosine similarity.
 */
#include "vector_store/bridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "category/float_order.hpp"
#include "common/log.hpp"
#include "common/norm.hpp"
#include "common/parallel.hpp"
#include "common/quoted.hpp"
#include "geometry/distance.hpp"
#include "projection/pca.hpp"

namespace korvane::vector_store {
namespace {

using pipeline::KorvanePipeline;

// load rejects any record whose vector length falls below this.
constexpr double kNearZeroMagnitude = 1e-9;
constexpr std::size_t kProjectGrain = 64;  // records per pool chunk when projecting for a sync

// Scientific notation with two decimals and a bare exponent: 0.00e0, 1.50e-10, 3.00e2.
std::string scientific_2(double value) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.2e", value);
    // A failed snprintf (n <= 0) leaves an empty text.
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto e = text.find('e');
    if (e == std::string::npos) return text;  // inf, nan
    // snprintf gives for example "3.00e+02": the sign is dropped (a minus is put back) and leading
    // zeros are stripped, giving "3.00e2"; an all-zero exponent such as "+00" becomes "0".
    std::string exponent = text.substr(e + 1);
    const bool negative = !exponent.empty() && exponent.front() == '-';
    if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.erase(0, 1);
    const auto digit = exponent.find_first_not_of('0');
    exponent = digit == std::string::npos ? "0" : exponent.substr(digit);
    return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

// Accumulates the sum of squares and hands it to norm_from with the vector. load compares the
// result with kNearZeroMagnitude and tests it for infinity.
double magnitude(std::span<const double> v) {
    double sum = 0.0;
    for (const double x : v) sum += x * x;
    return norm_from(v.data(), v.size(), sum);
}

// Both wrap InvalidConfig. invalid_argument also sets its second field to true, and install uses
// it only for a pipeline's UnusableConfig error.
VectorStoreError invalid(std::string message) { return InvalidConfig{std::move(message)}; }
VectorStoreError invalid_argument(std::string message) { return InvalidConfig{std::move(message), true}; }

// A query vector that would score every candidate NaN.
std::optional<VectorStoreError> non_finite_query(std::span<const double> query) {
    const auto bad = first_non_finite(query);
    if (!bad) return std::nullopt;
    return invalid("query vector has a non-finite value (" + non_finite_detail(query, *bad) + ")");
}

}  // namespace

// A batch size of 0 is refused because load pages and sync_projections writes in batches of that
// size.
StoreResult<VectorStoreBridge> VectorStoreBridge::create(std::shared_ptr<VectorStore> store, BridgeConfig config) {
    if (config.batch_size == 0) return Err{invalid("batch_size must be at least 1")};
    return VectorStoreBridge(std::move(store), std::move(config));
}

asio::awaitable<StoreResult<VectorStoreBridge::Loaded>> VectorStoreBridge::load(std::string_view category_key) {
    // Fetch page by page. An identifier listed again keeps its first position and takes the later
    // record, as upserting the listing into an InMemoryStore would: a listing that repeats
    // records (offsets shifting under a concurrent writer, a table without a key) loads each once.
    std::vector<std::string> ids, categories;
    std::vector<std::vector<double>> vectors;
    IndexMap positions;
    std::optional<std::string> cursor;
    std::unordered_set<std::string> seen;
    const std::uint64_t cap = config_.max_records;
    // The loop ends when max_records ids are held, a page comes back empty, or no next cursor is
    // given. A max_records of 0 loads nothing and then fails the three-record check.
    while (true) {
        auto page = co_await store_->list_keyed(cursor, config_.batch_size, std::string(category_key));
        if (!page) co_return Err{std::move(page).error()};
        for (auto& record : page->records) {
            // Stops mid-page once the cap is reached; later records on that page are ignored, even
            // repeats of ids already held.
            if (ids.size() == cap) break;
            const json::Value* label = find_entry(record.metadata, category_key);
            const std::string* text = label ? label->as_string() : nullptr;
            // A record whose metadata lacks category_key, or holds a non-string value there, is
            // filed under "unknown".
            std::string category = text ? *text : std::string("unknown");
            if (const auto known = positions.find(record.id); known != positions.end()) {
                vectors[known->second] = std::move(record.vector);
                categories[known->second] = std::move(category);
                continue;
            }
            positions.emplace(record.id, ids.size());
            categories.push_back(std::move(category));
            ids.push_back(std::move(record.id));
            vectors.push_back(std::move(record.vector));
        }
        if (ids.size() >= cap || page->records.empty() || !page->next_cursor) break;
        // A cursor handed out twice would page in a circle, loading copies until max_records.
        if (!seen.insert(*page->next_cursor).second)
            co_return Err{VectorStoreError{Backend{"list returned the cursor " + debug_quoted(*page->next_cursor) +
                                                   " a second time; its pages would never end"}}};
        cursor = std::move(page->next_cursor);
    }

    const std::size_t n = ids.size();
    // Counts distinct ids, so a listing of A, B, A loads two records and fails here.
    if (n < 3) co_return Err{VectorStoreError{InsufficientData{"need at least 3 records, got " + std::to_string(n)}}};
    // The first record fixes the dimension that every other record must match.
    const std::size_t dimension = vectors[0].size();
    Loaded loaded;
    loaded.vectors.reserve(n * dimension);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double>& vector = vectors[i];
        if (vector.size() != dimension) co_return Err{VectorStoreError{DimensionMismatch{dimension, vector.size()}}};
        if (const auto bad = first_non_finite(vector))
            co_return Err{invalid("record '" + ids[i] + "' (index " + std::to_string(i) +
                                  ") has a non-finite value (" + non_finite_detail(vector, *bad) + ")")};
        const double m = magnitude(vector);
        // A dimension of 0 is caught here too, since an empty vector has no usable length.
        if (dimension == 0 || m < kNearZeroMagnitude)
            co_return Err{invalid("record '" + ids[i] + "' (index " + std::to_string(i) +
                                  ") is a near-zero vector (magnitude " + scientific_2(m) + ")")};
        // Reached only when every component passed the finiteness check but the computed length
        // did not, as when components near 1e200 are squared.
        if (std::isinf(m))
            co_return Err{invalid("record '" + ids[i] + "' (index " + std::to_string(i) +
                                  ") is too long: its Euclidean length is beyond the largest 64-bit float")};
        // Record i occupies loaded.vectors[i*dimension, (i+1)*dimension), in load order. The swap
        // frees each record's own vector right after copying it, so the two copies are never held
        // in full at once.
        loaded.vectors.insert(loaded.vectors.end(), vector.begin(), vector.end());
        std::vector<double>().swap(vector);  // the flat copy replaces it
    }
    loaded.ids = std::move(ids);
    loaded.categories = std::move(categories);
    loaded.dimension = dimension;
    co_return loaded;
}

StoreResult<VectorStoreBridge::PipelineRef> VectorStoreBridge::install(Loaded loaded, KorvanePipeline::Built built) {
    if (!built) {
        // The store error says "invalid configuration: " itself; the pipeline's text says it too.
        if (const auto* knob = std::get_if<pipeline::UnusableConfig>(&built.error()))
            return Err{invalid_argument(knob->message)};
        // Any other build error becomes a plain invalid-config error carrying the pipeline's
        // display text.
        return Err{invalid(pipeline::display(built.error()))};
    }
    State next;
    next.pipeline = std::make_shared<const KorvanePipeline>(std::move(built).value());
    // Positions are what sync_projections writes into the store: a build that cannot place every
    // record keeps the previous state rather than hand out, or later write, a NaN.
    const auto points = next.pipeline->projected_points();
    // Index i of projected_points is reported against loaded.ids[i], so the pipeline's point order
    // is read as the load order.
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y) || !std::isfinite(points[i].z))
            return Err{invalid("record '" + loaded.ids[i] + "' (index " + std::to_string(i) +
                               ") projects to a non-finite position")};
    }
    next.store_ids = std::move(loaded.ids);
    next.embeddings = std::move(loaded.vectors);
    next.dimension = loaded.dimension;
    next.pipeline_ids = next.pipeline->ids();
    next.store_to_index.reserve(next.store_ids.size());
    // store_ids[i] and pipeline_ids[i] name the same record, so each map gives the position that
    // store_id_for and pipeline_id_for use to translate an id.
    for (std::size_t i = 0; i < next.store_ids.size(); ++i) next.store_to_index.insert_or_assign(next.store_ids[i], i);
    next.pipeline_to_index.reserve(next.pipeline_ids.size());
    for (std::size_t i = 0; i < next.pipeline_ids.size(); ++i)
        next.pipeline_to_index.insert_or_assign(next.pipeline_ids[i], i);
    state_ = std::move(next);
    // The pointer refers to the pipeline owned by the new state_.
    return state_.pipeline.get();
}

asio::awaitable<StoreResult<VectorStoreBridge::PipelineRef>> VectorStoreBridge::build_pipeline(std::string category_key) {
    auto loaded = co_await load(category_key);
    if (!loaded) co_return Err{std::move(loaded).error()};
    // This path fits PCA with the bridge's radial and volumetric settings rather than a
    // PipelineConfig. The categories are moved into the pipeline, while the ids and vectors go on
    // to install.
    auto fitted = projection::PcaProjection::fit(loaded->rows(), config_.radial);
    if (!fitted) co_return Err{invalid(projection::display(fitted.error()))};
    fitted->set_volumetric(config_.volumetric);
    auto built = KorvanePipeline::with_projection(std::move(loaded->categories), loaded->rows(), std::move(fitted).value());
    co_return install(std::move(loaded).value(), std::move(built));
}

asio::awaitable<StoreResult<VectorStoreBridge::PipelineRef>> VectorStoreBridge::build_pipeline_with_config(
    std::string category_key, config::PipelineConfig config) {
    auto loaded = co_await load(category_key);
    if (!loaded) co_return Err{std::move(loaded).error()};
    // The config chooses and fits the projection inside new_with_config. Its errors reach install,
    // which reports an UnusableConfig as an invalid argument.
    auto built = KorvanePipeline::new_with_config(std::move(loaded->categories), loaded->rows(), config);
    co_return install(std::move(loaded).value(), std::move(built));
}

asio::awaitable<StoreResult<std::uint64_t>> VectorStoreBridge::sync_projections() {
    const KorvanePipeline* built = state_.pipeline.get();
    if (!built) co_return Err{VectorStoreError{PipelineNotBuilt{}}};
    const std::size_t d = state_.dimension;
    // Only records that have both a store id and a full embedding row are written. A dimension of
    // 0 gives n = 0, and nothing is written.
    const std::size_t n = std::min(state_.store_ids.size(), d == 0 ? 0 : state_.embeddings.size() / d);
    // Kept at least 1 here as well, even though create already refuses 0.
    const std::size_t batch = static_cast<std::size_t>(std::max<std::uint64_t>(config_.batch_size, 1));
    const auto& projection = built->projection();

    // Every position first: a record that cannot be placed stops the sync before anything is
    // written, so no stored position is ever overwritten with a null.
    std::vector<geometry::SphericalPoint> placed(n);
    // Each chunk covers up to kProjectGrain records and writes only its own slots of placed, so
    // chunks share no output.
    parallel::for_each_chunk(n, kProjectGrain, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) placed[i] = projection.project({state_.embeddings.data() + i * d, d});
    });
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(placed[i].r) || !std::isfinite(placed[i].theta) || !std::isfinite(placed[i].phi))
            co_return Err{invalid("record '" + state_.store_ids[i] + "' (index " + std::to_string(i) +
                                  ") projects to a non-finite position; nothing was written")};
    }

    std::uint64_t updated = 0;
    // For example, 250 records with batch_size 100 are written as 100, 100 and 50. If set_payload
    // fails, its error is returned, and earlier batches stay written although their count is not
    // returned.
    for (std::size_t begin = 0; begin < n; begin += batch) {
        const std::size_t end = begin + std::min(batch, n - begin);  // no overflow for any batch size
        std::vector<PayloadUpdate> updates(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            updates[i - begin].id = state_.store_ids[i];
            updates[i - begin].payload = Metadata{{kRadiusKey, json::Value(placed[i].r)},
                                                  {kThetaKey, json::Value(placed[i].theta)},
                                                  {kPhiKey, json::Value(placed[i].phi)}};
        }
        auto written = co_await store_->set_payload(std::move(updates));
        if (!written) co_return Err{std::move(written).error()};
        updated += end - begin;
    }
    co_return updated;
}

// An id with no matching store position comes back unchanged.
std::string VectorStoreBridge::store_id_for(std::string_view pipeline_id) const {
    const auto it = state_.pipeline_to_index.find(pipeline_id);
    if (it == state_.pipeline_to_index.end() || it->second >= state_.store_ids.size()) return std::string(pipeline_id);
    return state_.store_ids[it->second];
}

// Unlike store_id_for, an unknown store id is an error, so a ConceptPath with an unknown endpoint
// fails before the pipeline is asked.
StoreResult<std::string> VectorStoreBridge::pipeline_id_for(std::string_view store_id) const {
    const auto it = state_.store_to_index.find(store_id);
    if (it == state_.store_to_index.end() || it->second >= state_.pipeline_ids.size())
        return Err{invalid("unknown id: " + debug_quoted(store_id))};
    return state_.pipeline_ids[it->second];
}

StoreResult<pipeline::KorvaneOutput> VectorStoreBridge::query(const pipeline::PipelineQuery& request,
                                                             std::span<const double> embedding) const {
    const KorvanePipeline* built = state_.pipeline.get();
    if (!built) return Err{VectorStoreError{PipelineNotBuilt{}}};
    if (auto bad = non_finite_query(embedding)) return Err{std::move(*bad)};
    // Only a ConceptPath request carries store ids; every other request goes to the pipeline as
    // given.
    std::optional<pipeline::PipelineQuery> translated;
    if (const auto* path = std::get_if<pipeline::request::ConceptPath>(&request)) {
        auto source = pipeline_id_for(path->source_id);
        if (!source) return Err{std::move(source).error()};
        auto target = pipeline_id_for(path->target_id);
        if (!target) return Err{std::move(target).error()};
        translated = pipeline::request::ConceptPath{std::move(source).value(), std::move(target).value(), path->graph_k};
    }
    auto answered = built->query(translated ? *translated : request, embedding);
    if (!answered) return Err{invalid(pipeline::display(answered.error()))};
    auto output = std::move(answered).value();
    // Ids in Nearest and SimilarAbove hits and in ConceptPath steps are mapped back to store ids;
    // other output kinds are returned untouched.
    const auto rename = [&](std::string& id) { id = store_id_for(id); };
    std::visit(
        [&](auto& out) {
            using Out = std::decay_t<decltype(out)>;
            if constexpr (std::is_same_v<Out, pipeline::output::Nearest> ||
                          std::is_same_v<Out, pipeline::output::SimilarAbove>) {
                for (auto& hit : out.results) rename(hit.id);
            } else if constexpr (std::is_same_v<Out, pipeline::output::ConceptPath>) {
                if (out.path)
                    for (auto& step : out.path->steps) rename(step.id);
            }
        },
        output);
    return output;
}

// Recalls recall_k candidates from the store, then reorders them by exact cosine similarity to the
// query. The installed pipeline is checked for presence but not otherwise used.
asio::awaitable<StoreResult<std::vector<SearchResult>>> VectorStoreBridge::hybrid_search(std::vector<double> vector,
                                                                                        std::uint64_t final_k,
                                                                                        std::uint64_t recall_k) {
    if (!state_.pipeline) co_return Err{VectorStoreError{PipelineNotBuilt{}}};
    if (auto bad = non_finite_query(vector)) co_return Err{std::move(*bad)};
    auto recalled = co_await store_->search(vector, recall_k);
    if (!recalled) co_return Err{std::move(recalled).error()};
    auto& candidates = recalled.value();
    // A NaN score or vector would sort first under the total order and be handed back as a hit.
    for (const auto& candidate : candidates) {
        if (!std::isfinite(candidate.score) || (candidate.vector && first_non_finite(*candidate.vector)))
            co_return Err{VectorStoreError{Backend{"search returned a non-finite score or vector for record " +
                                                   debug_quoted(candidate.id)}}};
    }

    struct Kept {
        double key;
        std::size_t position;
    };
    std::vector<Kept> kept;
    kept.reserve(candidates.size());
    std::uint64_t dropped_no_vector = 0, dropped_dim_mismatch = 0;
    // Candidates returned without a vector are dropped, as are those whose cosine cannot be
    // computed; the latter are counted as dimension mismatches.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!candidates[i].vector) {
            ++dropped_no_vector;
            continue;
        }
        const auto cosine = geometry::cosine_similarity(vector, *candidates[i].vector);
        if (!cosine) {
            ++dropped_dim_mismatch;
            continue;
        }
        kept.push_back({*cosine, i});
    }
    // Sorts in descending order of similarity. The sort is stable, so equal scores keep the
    // store's recall order.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        return category::total_order_key(a.key) > category::total_order_key(b.key);
    });

    // For example, recall_k 50 with 3 candidates lacking vectors keeps 47. A final_k of 10
    // truncates to 10 and logs the drops at debug level; a final_k of 60 keeps all 47 and warns.
    if (kept.size() >= final_k) {
        kept.resize(static_cast<std::size_t>(final_k));
        if (dropped_no_vector + dropped_dim_mismatch > 0)
            log::emit(log::Event{kBridgeLogTarget,
                                 log::Level::Debug,
                                 {{"dropped_no_vector", dropped_no_vector}, {"dropped_dim_mismatch", dropped_dim_mismatch}},
                                 "hybrid_search dropped candidates missing `vector` or with mismatched dimensions; "
                                 "re-rank couldn't score them"});
    } else {
        log::emit(log::Event{kBridgeLogTarget,
                             log::Level::Warn,
                             {{"recalled", std::uint64_t{candidates.size()}},
                              {"dropped_no_vector", dropped_no_vector},
                              {"dropped_dim_mismatch", dropped_dim_mismatch},
                              {"final_k", final_k},
                              {"recall_k", recall_k}},
                             "hybrid_search returned fewer results than requested; consider raising recall_k or "
                             "enabling vector storage on the backend"});
    }

    std::vector<SearchResult> results;
    results.reserve(kept.size());
    // Every kept position is distinct, so each candidate is moved out of candidates at most once.
    for (const auto& k : kept) results.push_back(std::move(candidates[k.position]));
    co_return results;
}

}  // namespace korvane::vector_store
