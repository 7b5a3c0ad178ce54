#pragma once
// A three-axis principal-component view of a small cloud of rows (a few dozen rows of model
// width), for chapter 2's 3-D drawing of embedding rows. The eigen-problem is solved on the n x n
// Gram matrix of the centred rows by cyclic Jacobi rotations, so the cost follows the number of
// rows, not their width. Every step has a fixed order, so one input always gives the same bits.
#include <array>
#include <span>
#include <vector>

namespace transformer_kolu::viz::data::pca {

struct View {
    std::vector<double> mean;                 // one value per column of the fitted rows
    std::array<std::vector<double>, 3> axes;  // unit length, or all zeros where undefined
    std::array<double, 3> shares;             // share of the total variance along each axis

    // Coordinates of `row` on the three axes, after taking away the mean (over the shorter of
    // the two lengths).
    std::array<double, 3> project(std::span<const double> row) const;

    // The fraction of the rows' own variance (about their own mean) that the three axes capture;
    // 0 for no rows or no variance.
    double kept(const std::vector<std::vector<double>>& rows) const;
};

// The width is the first row's length: a longer row is read only up to it, a shorter one only
// up to its own length. Never fails; empty or degenerate clouds give zero axes and shares, and
// so does every axis beyond the cloud's rank. The axes carry whatever sign the solver leaves
// them with.
View fit(const std::vector<std::vector<double>>& rows);

}  // namespace transformer_kolu::viz::data::pca
