#include "quesmir.h"

int main(int argc, char **argv) { return QuesmirMain(argc, argv); }
