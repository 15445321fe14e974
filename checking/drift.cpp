#include "checking/drift.hpp"

namespace rectify {

DriftModel fit_drift(const Rectifier&, const std::vector<PairCheck>&) {
    return {};
}

Refinement refine_calibration(const Rectifier& rectifier, const std::vector<PairCheck>&) {
    return {rectifier.calibration()};
}

}  // namespace rectify
