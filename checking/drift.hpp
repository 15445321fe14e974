#pragma once
// What the vertical disparity of a run's matches says about the calibration:
// a fitted drift model, and a refined calibration that removes the drift.

#include <functional>
#include <vector>

#include "checking/vertical_disparity.hpp"
#include "core/rectifier.hpp"
#include "geometry/stereo_calibration.hpp"

namespace rectify {

// dy = offset + per_x (x - cx) + per_y (y - cy) over the outputs (cx, cy
// their centre, x, y each match's left position), fitted by Huber-weighted
// least squares on the residuals' scaled MAD to every kept match, pairs
// weighted equally; and the correction of the right camera each term asks
// for, in refine_calibration's convention (what it would return, to first
// order; the true right camera relative to the calibration's):
//     pitch_degrees = -atan(offset' / f), offset' = the fitted dy at the
//                     outputs' principal point (planar) or at theta = phi = 0
//                     (spherical);
//     roll_degrees  =  atan(per_x);
//     focal_ratio   =  1 + per_y;
// f the outputs' focal length in rows (cameras().K1(1, 1); 1 / step for
// spherical outputs). So a calibration whose right camera is pitched by
// +a against the truth (R' = Rx(a) R) shows dy = +f tan(a), and a pitch
// of -a; one rolled by +b (Rz(b)) shows dy falling by b per pixel of x and
// a roll of -b; right focal lengths s times too long show dy falling by
// (s - 1) per row and a ratio of about 1 / s.
struct DriftModel {
    bool fitted = false;  // some pair had enough matches
    double offset = 0.0, per_x = 0.0, per_y = 0.0;
    double pitch_degrees = 0.0, roll_degrees = 0.0, focal_ratio = 1.0;
};

DriftModel fit_drift(const Rectifier& rectifier, const std::vector<PairCheck>& pairs);

// A correction of the right camera against the left that minimises the
// vertical disparity of every kept match (pairs weighted equally), by
// robust least squares on the matches' rays re-rectified with each
// candidate: R' = dR R, T' = dR T with dR = Rz(roll) Ry(yaw) Rx(pitch) (the
// yaw, which vertical disparity barely observes, kept near zero), and the
// right camera's focal lengths times focal_ratio. The left camera and the
// baseline's length are never changed.
struct Refinement {
    StereoCalibration calibration;
    double pitch_degrees = 0.0, yaw_degrees = 0.0, roll_degrees = 0.0;
    double focal_ratio = 1.0;
};

Refinement refine_calibration(const Rectifier& rectifier, const std::vector<PairCheck>& pairs);

// The pairs' checks (those with enough matches) through another rectifier.
using MeasurePairs = std::function<std::vector<PairCheck>(const Rectifier&)>;

// refine_calibration, then again on the matches measured through the
// refined calibration's own outputs, until a round changes less than
// 0.001 degrees and 0.001 % or `rounds` are done: the matches of a badly
// rectified pair are fewer and less sure, and the refinement ends where the
// calibration explains the matches it rectifies itself, wherever it began.
// The numbers are the whole correction against start's calibration.
Refinement refine_until_settled(const Rectifier& start, const std::vector<PairCheck>& first,
                                const MeasurePairs& measure, int rounds = 4);

}  // namespace rectify
