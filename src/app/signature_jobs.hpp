// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The body of a signature job, run on its own thread by the window's services.
#pragma once

#include <functional>
#include <stop_token>

#include "app/app_state.hpp"

namespace halvorne::detail {

// Carries out `request`: sends a SignatureStage as each step starts ("Downloading daily.cvd
// (1 of 3)...", "Preparing signatures (first start only)..."), then one UpdateReport, calling
// `wake` after each. Never throws; every failure is in the report.
void run_signature_job(const SignatureJobRequest& request, Sender<SignatureEvent>& events,
                       const std::function<void()>& wake, std::stop_token stop);

}  // namespace halvorne::detail
