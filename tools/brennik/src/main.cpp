/*
 * Passes the process arguments to brennik_main and returns its status.
 */
#include "brennik_tool.h"

int main(int argc, char **argv) { return brennik_main(argc, argv); }
