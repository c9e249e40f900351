/*
 * Passes the arguments to run_main and returns its result as exit status.
 */
#include "main/flows.hpp"

int main(int argc, char** argv) {
    return halvorne::run_main(argc, argv);
}
