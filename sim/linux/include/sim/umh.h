#pragma once
// Test side of the user-mode helpers: the calls made, in order.
#include <string>
#include <vector>

struct sim_umh_call {
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    int wait;
    int result;
};
std::vector<sim_umh_call> sim_umh_calls();
void sim_umh_clear();
