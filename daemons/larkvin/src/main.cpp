// Program entry of the kernel log forwarder.
#include "kmsg_forward.h"

int main(int argc, char **argv) { return LarkvinMain(argc, argv); }
