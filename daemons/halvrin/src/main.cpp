// Program entry of the device log and maintenance daemon.
int HalvrinMain(int argc, char **argv);
int main(int argc, char **argv) { return HalvrinMain(argc, argv) == 0 ? 0 : 255; }
