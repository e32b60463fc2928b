// A reference held on an open file, as a system call in progress holds it:
// the file's release runs at the last of sim_close and sim_file_put.
#pragma once

struct file;

void sim_file_get(struct file *file);
void sim_file_put(struct file *file);
