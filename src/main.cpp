/*
 * Hands the command line to vel::runMain and returns its result as the exit status.
 */
#include "startup.h"

int main(int argc, char** argv) {
  return vel::runMain(argc, argv);
}
