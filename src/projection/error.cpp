/*
 * Turns projection errors into one-line English messages: display() visits the ProjectionError
 * variant with a Displayer that has one overload per error kind, and WrongInputDimension formats
 * its own message from the same integer helper.
 */
#include "projection/error.hpp"

#include "common/number_format.hpp"

namespace korvane::projection {
namespace {

// Each count is widened to 64 bits and written in plain decimal.
std::string n(std::uint64_t value) { return std::to_string(value); }

struct Displayer {
    std::string operator()(const EmptyInput&) const { return "need at least one embedding to fit a projection"; }
    std::string operator()(const DimensionTooLow& e) const {
        return "embedding dimension " + n(e.dimension) + " is below the minimum " + n(e.minimum) +
               " for this projection";
    }
    std::string operator()(const InconsistentDimension& e) const {
        return "embedding " + n(e.index) + " has dimension " + n(e.actual) + ", expected " + n(e.expected);
    }
    std::string operator()(const TooFewEmbeddings& e) const {
        return "need at least " + n(e.required) + " embeddings, got " + n(e.actual);
    }
    std::string operator()(const InvalidBandwidth& e) const {
        // A positive σ that was rejected can only have been infinite. Zero, negative values and
        // NaN, which fails the comparison, all get the "must be positive" message.
        if (e.sigma > 0.0) return "kernel bandwidth σ must be finite, got " + format_display(e.sigma);
        return "kernel bandwidth σ must be positive, got " + format_display(e.sigma);
    }
    std::string operator()(const LengthMismatch& e) const {
        return "auxiliary slice has length " + n(e.actual) + ", expected " + n(e.expected);
    }
};

}  // namespace

// std::visit calls the overload matching the alternative held, so adding an alternative to
// ProjectionError requires adding an overload here for this to compile.
std::string display(const ProjectionError& error) { return std::visit(Displayer{}, error); }

std::string WrongInputDimension::display() const {
    return "expected dimension " + n(expected) + ", got " + n(actual);
}

}  // namespace korvane::projection
