// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "main/flows.hpp"

int main(int argc, char** argv) {
    return halvorne::run_main(argc, argv);
}
