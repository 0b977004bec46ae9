#pragma once

namespace qor {

// a * b + c rounded once (IEEE fusedMultiplyAdd), with the results of
// std::fma in round-to-nearest, but without the maths library: the CPU's FMA
// instruction where it has one, an exact software path otherwise.
double FusedMultiplyAdd(double a, double b, double c);

namespace internal {

// The software path of FusedMultiplyAdd, exposed for tests.
double SoftFusedMultiplyAdd(double a, double b, double c);

// True when FusedMultiplyAdd uses the CPU's instruction.
bool HardwareFusedMultiplyAdd();

}  // namespace internal
}  // namespace qor
