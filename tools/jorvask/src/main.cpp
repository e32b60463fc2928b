/*
 * Hands the command line to JorvaskMain and returns its result as exit status.
 */
#include "jorvask.h"

int main(int argc, char **argv) { return JorvaskMain(argc, argv); }
