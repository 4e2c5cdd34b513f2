/*
 * Hands the command line to the publisher and returns its exit status.
 */
#include "libs/virodada-publisher/publisher.hpp"

int main(int argc, char** argv) { return virodada_publisher::main(argc, argv); }
