// What the gated-delta-rule harnesses share: the launch steps' refusal, the head size and the FP64
// step of the recurrence that their references walk.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gdn_launch.h"

// The launch steps refuse K or V other than 128 through this; here a refusal ends the run.
[[noreturn]] void quessel::refuse_launch(const char* message) {
    std::printf("harness: launch refused: %s\n", message);
    std::exit(1);
}

namespace gdn_harness {

constexpr int kHead = 128;

// One token of the gated delta rule in FP64 on S [K][V] (key index first): kS = S^T k,
// u = beta (v - decay kS), S <- decay S + k u^T, o = scale S^T q.
inline void delta_rule_step(std::vector<double>& S, const double* k, const double* q, const double* v, double decay,
                            double beta, double scale, double* o) {
    std::vector<double> kS(kHead, 0.0), u(kHead);
    for (int i = 0; i < kHead; ++i)
        for (int j = 0; j < kHead; ++j) kS[j] += k[i] * S[i * kHead + j];
    for (int j = 0; j < kHead; ++j) u[j] = beta * (v[j] - decay * kS[j]);
    for (int i = 0; i < kHead; ++i)
        for (int j = 0; j < kHead; ++j) S[i * kHead + j] = decay * S[i * kHead + j] + k[i] * u[j];
    for (int j = 0; j < kHead; ++j) o[j] = 0.0;
    for (int i = 0; i < kHead; ++i)
        for (int j = 0; j < kHead; ++j) o[j] += q[i] * S[i * kHead + j];
    for (int j = 0; j < kHead; ++j) o[j] *= scale;
}

}  // namespace gdn_harness
