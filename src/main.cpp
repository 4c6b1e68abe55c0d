/*
 * Entry point that hands argc and argv to Program::Main and returns its result.
 */
#include "worker/host/program.h"

int main(int argc, char** argv) {
  return tallwick::worker::host::Program::Main(argc, argv);
}
