// Program entry of the system log daemon.
int OvrapinMain(int argc, char **argv);
int main(int argc, char **argv) { return OvrapinMain(argc, argv) == 0 ? 0 : 255; }
