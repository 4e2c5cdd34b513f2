#pragma once
// The process shell of virodada-publisher: command line, key intake, the
// checks made before any network activity, start-up order and exit status.

namespace virodada_publisher {

int main(int argc, char** argv);

}  // namespace virodada_publisher
